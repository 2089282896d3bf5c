// The cipher against vectors from an independent AES implementation, and the
// stored configuration.
#include <gtest/gtest.h>

#include "tests/hex.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "client/cipher.h"
#include "client/config.h"
#include "platform/paths.h"

namespace lumo::client {
namespace {

using lumo::testing::Hex;

// Views the string's characters as bytes without copying; the string must outlive the span.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Short text is padded with 0x0B bytes up to 16; longer text is cut, so 19 characters keep the
// first 16.
TEST(Cipher, KeyIsTheTextOverElevens) {
    CipherKey k = MakeKey("abc");
    EXPECT_EQ(Hex({k.begin(), k.end()}), "6162630b0b0b0b0b0b0b0b0b0b0b0b0b");
    CipherKey full = MakeKey("0123456789abcdefXYZ");
    EXPECT_EQ(std::string(full.begin(), full.end()), "0123456789abcdef");
}

TEST(Cipher, MatchesKnownVectors) {
    // openssl enc -aes-128-cbc with key = iv = the text key over 0x0B bytes.
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"402917", "hello", "73c8664dbf6d1c650f3af27f5deb297e"},
        {"pw", "abcdefghijklmnopqrstuvwxyz", "1f63bbf54801bde84cb1f2da718a3491bcdc01b10f88e125f4484cc176072df4"},
    };
    // Each vector is checked both ways: the ciphertext must match exactly, and decryption must
    // return the plain text.
    for (const auto& c : cases) {
        std::vector<uint8_t> out, back;
        ASSERT_TRUE(EncryptData(c.key, Bytes(c.plain), out));
        EXPECT_EQ(Hex(out), c.cipher);
        ASSERT_TRUE(DecryptData(c.key, out, back));
        EXPECT_EQ(std::string(back.begin(), back.end()), c.plain);
    }
}

TEST(Cipher, LengthsRoundUpWithAFullBlockWhenAligned) {
    // In each case 1 to 16 bytes are added to reach a multiple of 16. For example, 15 becomes 16
    // and 16 becomes 32 with a full block, while 1500 gains 4 to give 1504. CipherLength must give
    // the same size without encrypting.
    for (auto [plain, expected] : {std::pair<size_t, size_t>{0, 16}, {1, 16}, {15, 16}, {16, 32}, {1500, 1504}, {1504, 1520}}) {
        std::vector<uint8_t> in(plain, 0x5A), out;
        ASSERT_TRUE(EncryptData("pw", in, out));
        EXPECT_EQ(out.size(), expected) << plain;
        EXPECT_EQ(CipherLength(plain), expected);
    }
}

TEST(Cipher, WrongKeyOrDamagedTextFails) {
    std::vector<uint8_t> out, back;
    ASSERT_TRUE(EncryptData("right", Bytes("LumoVirtualLanCheckText-26"), out));
    // A wrong key may fail or may yield other bytes; either way the check text must not come back.
    EXPECT_FALSE(DecryptData("wrong", out, back) && std::string(back.begin(), back.end()) == "LumoVirtualLanCheckText-26");
    // Text one byte short of its last block, and empty text, are refused.
    EXPECT_FALSE(DecryptData("right", std::span(out).first(out.size() - 1), back));
    EXPECT_FALSE(DecryptData("right", {}, back));
}

TEST(Networks, TextFormatAndParse) {
    // Entries are keyed by name. FormatNetworks writes them sorted by name, as
    // name:password:number, each ending with a line feed.
    ConfiguredNetworks n{{"b", {"b", "pw2", 0}}, {"a", {"a", "pw1", 1}}};
    EXPECT_EQ(FormatNetworks(n), "a:pw1:1\nb:pw2:0\n");
    EXPECT_EQ(FormatNetworks({}), "");
    struct Case {
        const char* text;
        size_t count;
    } cases[] = {
        {"a:pw1:1\nb:pw2:0\n", 2},
        {"a:pw1:1\nb:pw2:0", 1},  // a last line without its line feed is not read
        {"a:pw1:1\nbroken\nc:x:0\n", 2},  // a damaged line loses no other network
        {"", 0},
        {"a:b\n", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseNetworks(c.text).size(), c.count) << c.text;
    // Parsing the formatted text gives back the same map.
    auto parsed = ParseNetworks("a:pw1:1\nb:pw2:0\n");
    EXPECT_EQ(parsed, n);
    // A password stored before colons were refused keeps its colon.
    EXPECT_EQ(ParseNetworks("pwnet:pass:word:1\n").at("pwnet"), (ConfiguredNetwork{"pwnet", "pass:word", 1}));
}

class ConfigStore : public ::testing::Test {
protected:
    void SetUp() override {
        // Each run gets its own store directory, named by process id, removed before and after
        // each test.
        root_ = ::testing::TempDir() + "/cfg-" + std::to_string(::getpid());
        std::filesystem::remove_all(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::string root_;
};

TEST_F(ConfigStore, DefaultsWhenEmpty) {
    platform::Registry reg(root_);
    // An empty store gives an empty server, port 0, and the computer name cut to 15 characters as
    // the nickname.
    Config c = ReadConfig(reg);
    EXPECT_EQ(c.serverAddr, "");
    EXPECT_EQ(c.serverPort, 0);
    EXPECT_EQ(c.nickname, platform::ComputerName(15));
    EXPECT_LE(c.nickname.size(), 15u);
    EXPECT_TRUE(c.networks.empty());
}

TEST_F(ConfigStore, SavedNetworksDecryptToThePlainText) {
    platform::Registry reg(root_);
    ConfiguredNetworks n{{"lan", {"lan", "secret", 1}}};
    ASSERT_TRUE(SaveNetworks(reg, n));
    auto stored = reg.GetString(kConfigKey, "networks", 4096);
    ASSERT_TRUE(stored);
    // Independently: openssl enc -aes-128-cbc ... | base64 of "lan:secret:1\n".
    EXPECT_EQ(*stored, "0OflHogkLH9V4Az7uRhHeQ==\n");
    std::string plain;
    // DecryptText undoes both the base64 and the cipher in one call.
    ASSERT_TRUE(DecryptText(*stored, plain));
    EXPECT_EQ(plain, "lan:secret:1\n");
    EXPECT_EQ(ReadConfig(reg).networks, n);
}

TEST_F(ConfigStore, LongTextBreaksBase64LinesAt72) {
    ConfiguredNetworks n;
    // Ten networks make the text long enough for more than one base64 line.
    for (char c = 'a'; c <= 'j'; ++c) n[std::string(1, c)] = {std::string(1, c), "password-" + std::string(1, c), 0};
    platform::Registry reg(root_);
    ASSERT_TRUE(SaveNetworks(reg, n));
    std::string stored = *reg.GetString(kConfigKey, "networks", 4096);
    size_t first = stored.find('\n');
    // The first line feed sits at index 72, so each full line holds 72 base64 characters.
    EXPECT_EQ(first, 72u);
    EXPECT_EQ(ReadConfig(reg).networks, n);
}

TEST_F(ConfigStore, EmptyMapSavesEmptyStringAndBadValuesLoadNothing) {
    platform::Registry reg(root_);
    ASSERT_TRUE(SaveNetworks(reg, {}));
    EXPECT_EQ(reg.GetString(kConfigKey, "networks", 4096), "");
    // Text that is not base64, base64 too short for one cipher block, and a value differing from
    // the earlier test's stored text only near its end all load as no networks.
    for (const char* bad : {"!!!not base64!!!", "AAAA", "0OflHogkLH9V4Az7uRhHeA==\n"}) {
        reg.SetString(kConfigKey, "networks", bad);
        EXPECT_TRUE(ReadConfig(reg).networks.empty()) << bad;
    }
}

// A PC in every network the server can hold gets them all back.
TEST_F(ConfigStore, TwoHundredNetworksOfTheLongestTextsLoadAgain) {
    ConfiguredNetworks n;
    for (int i = 0; i < 200; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "network-%07d", i);
        // Names are "network-" plus seven digits, 15 characters. substr(9) keeps the last six
        // digits, so i = 5 gives network-0000005 with password password-000005. The number
        // alternates 0 and 1.
        n[name] = {name, "password-" + std::string(name).substr(9), static_cast<uint32_t>(i % 2)};
    }
    platform::Registry reg(root_);
    ASSERT_TRUE(SaveNetworks(reg, n));
    EXPECT_EQ(ReadConfig(reg).networks, n);
}

TEST_F(ConfigStore, ValuesReadWithTheirLimits) {
    platform::Registry reg(root_);
    reg.SetString(kConfigKey, "serverAddr", "198.18.0.1");
    reg.SetDword(kConfigKey, "serverPort", 0x12345678);  // the low 16 bits count
    reg.SetString(kConfigKey, "nickname", "");
    Config c = ReadConfig(reg);
    EXPECT_EQ(c.serverAddr, "198.18.0.1");
    EXPECT_EQ(c.serverPort, 0x5678);
    EXPECT_EQ(c.nickname, platform::ComputerName(15));
    // 32 characters exceed the address limit, so the empty default is read instead.
    reg.SetString(kConfigKey, "serverAddr", std::string(32, 'x'));  // too long: default
    EXPECT_EQ(ReadConfig(reg).serverAddr, "");
}

// The settings hold the network passwords: never readable by other users.
// Checks the store's root, the key's directories and its files.
void ExpectModes(const std::string& root, mode_t dirMode, mode_t fileMode, std::optional<gid_t> group) {
    auto check = [&](const std::string& path, mode_t mode) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        // The 07777 mask also keeps the setuid, setgid and sticky bits, so these must be clear
        // too.
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
        if (group) {
            EXPECT_EQ(st.st_gid, *group) << path;
        }
    };
    // The three directories from the root down to the key, then the key's two files.
    for (const std::string& dir : {root, root + "/software", root + "/software/lumo"}) check(dir, dirMode);
    for (const char* file : {"values", ".lock"}) check(root + "/software/lumo/" + file, fileMode);
}

TEST_F(ConfigStore, PrivateWhenTheSystemHasNoGroupForIt) {
    // Without that group the store uses owner-only modes, 0700 and 0600.
    platform::Registry reg(root_, "lumo-test-no-such-group");
    ASSERT_TRUE(SaveNetworks(reg, {{"lan", {"lan", "pw", 1}}}));
    ExpectModes(root_, 0700, 0600, std::nullopt);
}

TEST_F(ConfigStore, AStoreLeftOpenIsClosedAtTheNextWrite) {
    platform::Registry reg(root_, "lumo-test-no-such-group");
    ASSERT_TRUE(reg.SetString(kConfigKey, "serverAddr", "198.18.0.1"));
    for (const std::string& dir : {root_, root_ + "/software", root_ + "/software/lumo"})
        ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    for (const char* file : {"values", ".lock"})
        ASSERT_EQ(::chmod((root_ + "/software/lumo/" + file).c_str(), 0666), 0);
    ASSERT_TRUE(SaveNetworks(reg, {{"lan", {"lan", "pw", 1}}}));
    ExpectModes(root_, 0700, 0600, std::nullopt);
    EXPECT_EQ(ReadConfig(reg).serverAddr, "198.18.0.1");
}

TEST_F(ConfigStore, SharedWithTheGroupWhenItExists) {
    // Root may give files to any group; another user to its own.
    std::string name;
    // As root, nogroup is used if it exists; otherwise the process's own group is used, to which
    // any user may give its files.
    if (::geteuid() == 0 && platform::GroupId("nogroup")) {
        name = "nogroup";
    } else if (group* own = ::getgrgid(::getegid())) {
        name = own->gr_name;
    } else {
        GTEST_SKIP() << "no group to share with";
    }
    platform::Registry reg(root_, name);
    ASSERT_TRUE(SaveNetworks(reg, {{"lan", {"lan", "pw", 1}}}));
    // With a group, its members also get read and write: 0770 and 0660, owned by that group.
    ExpectModes(root_, 0770, 0660, platform::GroupId(name));
}

}  // namespace
}  // namespace lumo::client

#include "client/service_main.h"

namespace lumo::client {
namespace {

// Mode words begin with a dash and match in any case, and the last one decides. Other words are
// ignored, and a word without a dash is no mode. Both --help and -H select help.
TEST(CommandLine, LastModeWordWinsInAnyCase) {
    struct Case {
        std::vector<const char*> args;
        Mode mode;
    } cases[] = {
        {{}, Mode::kConsole},
        {{"-SERVICE"}, Mode::kService},
        {{"-install", "-service"}, Mode::kService},
        {{"-service", "-Install"}, Mode::kInstall},
        {{"-remove", "extra", "words"}, Mode::kRemove},
        {{"install"}, Mode::kConsole},
        {{"-install", "--help"}, Mode::kHelp},
        {{"-H"}, Mode::kHelp},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv = {"lumo"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // argv[0] is the program name, as on a real command line.
        EXPECT_EQ(ParseMode(static_cast<int>(argv.size()), argv.data()), c.mode) << argv.size();
    }
}

}  // namespace
}  // namespace lumo::client
