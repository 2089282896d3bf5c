// The shell's settings in a real registry store inside a temporary directory.
#include "shell/core/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace lumo::shell {
namespace {

// Each test gets its own store root under the test temp directory, named by process id and test
// name, so separate tests and parallel runs never share registry files; the root is removed before
// and after each test.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = ::testing::TempDir() + "/shell-settings-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Removing it first means files left by an earlier run that died with the same process id
        // and test name cannot turn the empty-store test into a filled one.
        std::filesystem::remove_all(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::string root_;
};

TEST_F(SettingsTest, EmptyStoreGivesDefaultsAndFirstSaveWritesAllSeven) {
    platform::Registry reg(root_);
    ShellSettings s = LoadSettings(reg);
    EXPECT_EQ(s.serverAddr, "");
    EXPECT_EQ(s.serverPort, 11118);  // the server's default port
    EXPECT_EQ(s.nickname, "");
    EXPECT_EQ(s.displayMode, 2u);
    EXPECT_EQ(s.wndWidth, 0u);
    EXPECT_EQ(s.wndHeight, 0u);
    EXPECT_EQ(s.fileDir, DefaultFileDir());
    EXPECT_TRUE(s.fileDir.ends_with("/QuelmoraDUVU"));

    // Saving the untouched defaults writes every value, empty strings included; the third argument
    // of GetString is a size limit in bytes that counts the terminating NUL, as the next test
    // shows with the same limits.
    ASSERT_TRUE(SaveSettings(reg, s));
    EXPECT_EQ(reg.GetDword("software/Lumo", "serverPort"), 11118u);
    EXPECT_EQ(reg.GetString("software/Lumo", "serverAddr", 32), "");
    EXPECT_EQ(reg.GetString("software/Lumo", "nickname", 16), "");
    EXPECT_EQ(reg.GetDword("software/Lumo", "displayMode"), 2u);
    EXPECT_EQ(reg.GetDword("software/Lumo", "wndWidth"), 0u);
    EXPECT_EQ(reg.GetDword("software/Lumo", "wndHeight"), 0u);
    EXPECT_EQ(reg.GetString("software/Lumo", "fileDir", 260), s.fileDir);
}

TEST_F(SettingsTest, ValuesRoundTripThroughAnotherStoreInstance) {
    // Loading through a second Registry on the same root shows the values reached the files under
    // the root, not only the first instance.
    platform::Registry reg(root_);
    ShellSettings s{"198.18.0.1", 11118, "alice", 1, 300, 600, root_ + "/files"};
    ASSERT_TRUE(SaveSettings(reg, s));
    EXPECT_EQ(LoadSettings(platform::Registry(root_)), s);
}

TEST_F(SettingsTest, TooLongOrMistypedValuesTakeTheirDefaults) {
    platform::Registry reg(root_);
    // Each string is exactly one byte too long once its NUL is counted, so the load drops it and
    // keeps the default; a value of the wrong type is dropped the same way, while a DWORD
    // displayMode of 0 is kept as stored.
    reg.SetString("software/Lumo", "nickname", std::string(16, 'n'));    // 17 bytes with its NUL
    reg.SetString("software/Lumo", "serverAddr", std::string(32, 'a'));  // 33 bytes
    reg.SetString("software/Lumo", "fileDir", std::string(260, 'd'));
    reg.SetString("software/Lumo", "serverPort", "12345");                // a string, not a DWORD
    reg.SetDword("software/Lumo", "displayMode", 0);
    ShellSettings s = LoadSettings(reg);
    EXPECT_EQ(s.nickname, "");
    EXPECT_EQ(s.serverAddr, "");
    EXPECT_EQ(s.fileDir, DefaultFileDir());
    EXPECT_EQ(s.serverPort, 11118);
    EXPECT_EQ(s.displayMode, 0u);

    // One byte shorter, each fits its limit with its NUL and loads as written.
    reg.SetString("software/Lumo", "nickname", std::string(15, 'n'));
    reg.SetString("software/Lumo", "serverAddr", std::string(31, 'a'));
    reg.SetDword("software/Lumo", "serverPort", 0x12345);  // the shell holds the low 16 bits
    s = LoadSettings(reg);
    EXPECT_EQ(s.nickname, std::string(15, 'n'));
    EXPECT_EQ(s.serverAddr, std::string(31, 'a'));
    EXPECT_EQ(s.serverPort, 0x2345);
}

TEST_F(SettingsTest, SaveKeepsTheServiceValuesBesideItsOwn) {
    platform::Registry reg(root_);
    // A value under the same key that the shell does not own must survive a save, so SaveSettings
    // writes its own values without clearing the key.
    reg.SetString("software/Lumo", "networks", "lab secret1 1");
    ASSERT_TRUE(SaveSettings(reg, LoadSettings(reg)));
    EXPECT_EQ(reg.GetString("software/Lumo", "networks", 4096), "lab secret1 1");
}

// MakeFileDir creates the missing parents as well, and a second call on a directory that already
// exists still succeeds.
TEST_F(SettingsTest, FileDirIsCreatedAndAnExistingOneIsFine) {
    ShellSettings s;
    s.fileDir = root_ + "/a/b";
    EXPECT_TRUE(MakeFileDir(s));
    EXPECT_TRUE(std::filesystem::is_directory(s.fileDir));
    EXPECT_TRUE(MakeFileDir(s));
}

// With a regular file as the store root there is nowhere to create the key, so the save fails;
// loading from it then gives exactly what a store that does not exist gives, the defaults.
TEST_F(SettingsTest, UnwritableStoreSavesNothing) {
    std::filesystem::create_directories(root_);
    const std::string file = root_ + "/not-a-directory";
    { std::ofstream(file) << "x"; }
    platform::Registry reg(file);
    EXPECT_FALSE(SaveSettings(reg, ShellSettings{}));
    EXPECT_EQ(LoadSettings(reg), LoadSettings(platform::Registry(root_ + "/absent")));
}

}  // namespace
}  // namespace lumo::shell
