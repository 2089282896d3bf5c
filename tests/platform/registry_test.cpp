/*
 * Exercises Registry, a value store kept under a directory root, only through its public calls.
 * String and dword values written by one instance are read back by a fresh instance on the same
 * root. Key paths may use either slash, and key and value names ignore case. A read yields an
 * empty optional when the value is absent, has the other type or is too long. The values file is
 * line-based text whose bad lines are skipped, and deleting a key also removes its subkeys.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace lumo::platform {
namespace {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test name keep parallel runs and separate tests out of each other's
        // directory, and remove_all clears anything an earlier crashed run left there.
        root_ = ::testing::TempDir() + "/reg-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::string root_;
};

TEST_F(RegistryTest, TypedValuesRoundTripAcrossInstances) {
    Registry reg(root_);
    ASSERT_TRUE(reg.SetString("software\\Lumo", "serverAddr", "198.18.0.1"));
    ASSERT_TRUE(reg.SetDword("software/Lumo", "serverPort", 11118));
    // Newlines, a carriage return, quotes, a backslash and a control byte must all survive being
    // written to the text file and read back unchanged.
    std::string multi = "line1\nline2\r\n\"quoted\" \\ \x01 end";
    ASSERT_TRUE(reg.SetString("software/Lumo", "networks", multi));
    Registry again(root_);
    // The read goes through a second instance with different case in both key and name, so the
    // match comes from what is on disk, not from state held by the writer.
    EXPECT_EQ(again.GetString("SOFTWARE/lumo", "serveraddr", 32), "198.18.0.1");
    EXPECT_EQ(again.GetDword("software/Lumo", "serverPort"), 11118u);
    EXPECT_EQ(again.GetString("software/Lumo", "networks", 4096), multi);
}

TEST_F(RegistryTest, MissingWrongTypeOrTooLongMeansDefault) {
    Registry reg(root_);
    EXPECT_FALSE(reg.GetString("software/Lumo", "nickname", 16).has_value());
    reg.SetDword("software/Lumo", "nickname", 5);
    EXPECT_FALSE(reg.GetString("software/Lumo", "nickname", 16).has_value());
    // The third argument of GetString is a size that counts the terminating NUL, so 15 characters
    // plus the NUL exactly fill 16.
    reg.SetString("software/Lumo", "nickname", std::string(15, 'a'));
    EXPECT_EQ(reg.GetString("software/Lumo", "nickname", 16), std::string(15, 'a'));
    reg.SetString("software/Lumo", "nickname", std::string(16, 'a'));  // 17 bytes with its NUL
    EXPECT_FALSE(reg.GetString("software/Lumo", "nickname", 16).has_value());
    EXPECT_FALSE(reg.GetDword("software/Lumo", "absent").has_value());
}

TEST_F(RegistryTest, FileIsReadableTextAndSurvivesJunkLines) {
    Registry reg(root_);
    reg.SetDword("software/Lumo", "serverPort", 7);
    std::ifstream in(root_ + "/software/lumo/values");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The directory name is lowercased while the value name keeps its case, and a dword is written
    // as decimal text.
    EXPECT_EQ(text, "serverPort = dword:7\n");
    // Appended lines include one with no '=', a dword too large for 32 bits and an unterminated
    // string; the valid z line after them shows that one bad line does not stop later lines from
    // parsing.
    std::ofstream(root_ + "/software/lumo/values", std::ios::app)
        << "garbage\nx = dword:99999999999\ny = sz:\"unterminated\nz = sz:\"ok\"\n";
    EXPECT_EQ(reg.GetDword("software/Lumo", "serverPort"), 7u);
    EXPECT_FALSE(reg.GetDword("software/Lumo", "x").has_value());
    EXPECT_EQ(reg.GetString("software/Lumo", "z", 16), "ok");
}

TEST_F(RegistryTest, DeleteValueAndKeyWithSubkeys) {
    Registry reg(root_);
    reg.SetString("software/Lumo", "a", "1");
    reg.SetString("software/Lumo/sub", "b", "2");
    // Deleting "A" removes the value stored as "a"; the second delete returns false because
    // nothing is left.
    EXPECT_TRUE(reg.DeleteValue("software/Lumo", "A"));
    EXPECT_FALSE(reg.DeleteValue("software/Lumo", "A"));
    EXPECT_FALSE(reg.GetString("software/Lumo", "a", 16).has_value());
    // Deleting the parent key takes the sub key and its values with it.
    EXPECT_TRUE(reg.DeleteKey("software/Lumo"));
    EXPECT_FALSE(reg.KeyExists("software/Lumo/sub"));
    EXPECT_FALSE(reg.GetString("software/Lumo/sub", "b", 16).has_value());
}

}  // namespace
}  // namespace lumo::platform
