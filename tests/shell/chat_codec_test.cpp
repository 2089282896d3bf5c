// The chat datagram both ways against bytes checked by hand, what the
// parser refuses, and the names that received files get.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_service.h"
#include "platform/files.h"
#include "shell/core/chat_codec.h"
#include "shell/core/file_transfer.h"

namespace lumo::testing {
namespace {

using namespace shell::chat;

const Ipv4 kN1 = MakeIpv4(10, 0, 0, 2);
const Ipv4 kN2 = MakeIpv4(10, 0, 0, 3);

// The header fields in order are type, kind, the pair, the sender and the members; the type
// defaults to a chat message.
Header OneToOne(uint8_t type = kChat) { return {type, kOneToOne, kN1, kN2, kN1, {kN1, kN2}}; }

// Header of a one-to-one conversation of 10.0.0.2 and 10.0.0.3 sent by
// 10.0.0.2, after its size and type.
const char* kPairHex = "00 0200000a 0300000a 0200000a 0200 0200000a 0300000a";

TEST(ChatCodec, FontTextIsTenPointsAtNinetySixDotsPerInch) {
    // Ten points at 96 dots per inch is 10 × 96 / 72 ≈ 13.3, written as -13. The trailing bytes
    // are compared as given.
    EXPECT_EQ(SenderFontText(), "-13;0;0;0;400;0;0;0;0;0;0;0;0;\xe5\xae\x8b\xe4\xbd\x93");
}

TEST(ChatCodec, HelloIsOneMessageOfTwentyOnePlusMembersTextAndFont) {
    const std::string font = SenderFontText();
    // The fixed 21 is 18 header bytes (size, type, kind, three addresses, member count), one body
    // byte, and the NULs that end the text and the font. CR LF counts among the text's 7 bytes.
    const std::vector<uint8_t> built = BuildMessage(OneToOne(), "hello\r\n", font);
    // 21 + 4 x 2 members + 7 ("hello" and its line break) + 36 font bytes.
    ASSERT_EQ(built.size(), 72u);
    const std::vector<uint8_t> expected =
        Bytes().Hex("4800 c9").Hex(kPairHex).Hex("4d").Text("hello\r\n", 8).Text(font, font.size() + 1);
    EXPECT_EQ(HexOf(built), HexOf(expected));

    Datagram d;
    ASSERT_TRUE(ParseDatagram(built, d));
    EXPECT_EQ(d.header, (Header{kChat, kOneToOne, kN1, kN2, kN1, {kN1, kN2}}));
    EXPECT_EQ(d.body, kMessage);
    EXPECT_EQ(d.text, "hello\r\n");
    EXPECT_EQ(d.font, font);
}

TEST(ChatCodec, InvitationAndQuitHaveTheirSizes) {
    Header group = OneToOne();
    group.kind = kGroup;
    group.members.push_back(MakeIpv4(10, 0, 0, 4));
    // "I": 19 + 4n, no NUL; "Q": 20 + 4n.
    EXPECT_EQ(HexOf(BuildInvitation(group)),
              HexOf(Bytes().Hex("1f00 c9 01 0200000a 0300000a 0200000a 0300 0200000a 0300000a 0400000a 49").get()));
    EXPECT_EQ(HexOf(BuildQuit(group)),
              HexOf(Bytes().Hex("2000 c9 01 0200000a 0300000a 0200000a 0300 0200000a 0300000a 0400000a 51 00").get()));
    Datagram d;
    ASSERT_TRUE(ParseDatagram(BuildQuit(group), d));
    EXPECT_EQ(d.body, kQuit);
    EXPECT_EQ(d.header.members.size(), 3u);
}

TEST(ChatCodec, FileMessageCarriesSixtyFourBitSizesAndThePath) {
    // 5 GiB offered, 4 GiB + 1 received: both above 32 bits.
    const FileFields f{kN1, 0x01020304, 0x140000000ull, 0x100000001ull, 5, "/tmp/x.bin"};
    const std::vector<uint8_t> built = BuildFileMessage(OneToOne(kFileProgress), f);
    // 45 + 4 x 2 + 10 path bytes.
    ASSERT_EQ(built.size(), 63u);
    const std::vector<uint8_t> expected = Bytes()
                                              .Hex("3f00 cd")
                                              .Hex(kPairHex)
                                              .Hex("0200000a 04030201")
                                              .Hex("0000004001000000 0100000001000000 0500")
                                              .Text("/tmp/x.bin", 11);
    EXPECT_EQ(HexOf(built), HexOf(expected));
    Datagram d;
    ASSERT_TRUE(ParseDatagram(built, d));
    EXPECT_EQ(d.header.type, kFileProgress);
    EXPECT_EQ(d.file, f);
}

TEST(ChatCodec, ProgressPutInTheOwnQueueHasNoPathAndParses) {
    // 48 bytes, one member 0, nothing after the base-name offset.
    std::vector<uint8_t> local = Bytes().Hex("3000 cd 00").Zeros(12).Hex("0100").Zeros(4).Hex("0200000a 07000000").Zeros(8).Hex("1000000000000000 0000");
    ASSERT_EQ(local.size(), 48u);
    Datagram d;
    ASSERT_TRUE(ParseDatagram(local, d));
    EXPECT_EQ(d.file.owner, kN1);
    EXPECT_EQ(d.file.fileId, 7u);
    EXPECT_EQ(d.file.progress, 16u);
    EXPECT_EQ(d.file.path, "");
}

TEST(ChatCodec, BuildersRefuseWhatDoesNotFitAReceiveBuffer) {
    // Exactly kMaxMessageText characters still build; one more gives an empty vector, which is how
    // the builders refuse.
    EXPECT_FALSE(BuildMessage(OneToOne(), std::string(kMaxMessageText, 'x'), "f").empty());
    EXPECT_TRUE(BuildMessage(OneToOne(), std::string(kMaxMessageText + 1, 'x'), "f").empty());
    Header many = OneToOne();
    // 2100 members make an invitation of 19 + 8400 = 8419 bytes, which is refused.
    many.members.assign(2100, kN2);
    EXPECT_TRUE(BuildInvitation(many).empty());
    FileFields f{kN1, 1, 1, 0, 0, std::string(kMaxPath + 1, 'p')};
    EXPECT_TRUE(BuildFileMessage(OneToOne(kFileOffer), f).empty());
    f.path.pop_back();
    EXPECT_FALSE(BuildFileMessage(OneToOne(kFileOffer), f).empty());
    // A chat type is refused by the file builder even with a path that fits.
    EXPECT_TRUE(BuildFileMessage(OneToOne(kChat), f).empty());
}

TEST(ChatCodec, ParserReadsOnlyWithinTheSizeFieldAndTheReceivedBytes) {
    const std::vector<uint8_t> hello = BuildMessage(OneToOne(), "hello\r\n", "font");
    const std::vector<uint8_t> offer =
        BuildFileMessage(OneToOne(kFileOffer), {kN1, 9, 100, 0, 0, "a.txt"});
    // Copies d and overwrites bytes from `at` on, keeping its length.
    auto with = [](std::vector<uint8_t> d, size_t at, std::vector<uint8_t> bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) d[at + i] = bytes[i];
        return d;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Case> refused = {
        {"empty", {}},
        {"shorter than the member count", std::vector<uint8_t>(hello.begin(), hello.begin() + 17)},
        {"size field past the received bytes", std::vector<uint8_t>(hello.begin(), hello.end() - 1)},
        {"size field below the header", with(hello, 0, {17, 0})},
        {"member count past the size", with(hello, 16, {0xff, 0xff})},
        {"member count one past the size", with(with(hello, 0, {26, 0}), 16, {3, 0})},
        {"type 200", with(hello, 2, {200})},
        {"type 206", with(hello, 2, {206})},
        {"kind 2", with(hello, 3, {2})},
        {"file message without its base-name offset",
         with(std::vector<uint8_t>(offer.begin(), offer.begin() + 51), 0, {51, 0})},
    };
    for (const Case& c : refused) {
        Datagram d;
        EXPECT_FALSE(ParseDatagram(c.bytes, d)) << c.what;
    }

    // Bytes past the size field are not the datagram's.
    std::vector<uint8_t> longer = hello;
    longer.insert(longer.end(), {'x', 'y', 0});
    Datagram d;
    ASSERT_TRUE(ParseDatagram(longer, d));
    EXPECT_EQ(d.text, "hello\r\n");
    EXPECT_EQ(d.font, "font");
    // A message cut before its NUL ends at the size field.
    std::vector<uint8_t> cut(hello.begin(), hello.begin() + 30);
    cut[0] = 30;
    ASSERT_TRUE(ParseDatagram(cut, d));
    EXPECT_EQ(d.text, "hel");
    EXPECT_EQ(d.font, "");
    // A path without its NUL ends there too; no body at all is no body.
    std::vector<uint8_t> noNul(offer.begin(), offer.end() - 1);
    noNul[0] = static_cast<uint8_t>(noNul.size());
    ASSERT_TRUE(ParseDatagram(noNul, d));
    EXPECT_EQ(d.file.path, "a.txt");
    // 26 bytes are the header with its two members and nothing else, which reads as body 0.
    std::vector<uint8_t> headerOnly(hello.begin(), hello.begin() + 26);
    headerOnly[0] = 26;
    ASSERT_TRUE(ParseDatagram(headerOnly, d));
    EXPECT_EQ(d.body, 0);
}

TEST(ReceivedFileNames, StayInsideTheReceiveFolder) {
    struct Case {
        std::string path;
        size_t offset;
        std::string name;
    };
    // The offset says where the base name starts within the path. An offset past the end (500)
    // still yields the last part. Offset 5 into "/x/report.pdf" lands inside the name and gives
    // "port.pdf". "..", "." and a trailing slash give kUnnamedFile. Control bytes and DEL are
    // dropped. "..." and a leading dot are kept, and names are cut to 200 bytes.
    const std::vector<Case> cases = {
        {"C:\\Users\\a\\report.pdf", 11, "report.pdf"},
        {"/home/a/report.pdf", 8, "report.pdf"},
        {"/home/a/report.pdf", 0, "report.pdf"},
        {"../../etc/passwd", 0, "passwd"},
        {"x/..", 2, kUnnamedFile},
        {"..", 0, kUnnamedFile},
        {".", 0, kUnnamedFile},
        {"dir/", 0, kUnnamedFile},
        {"", 0, kUnnamedFile},
        {"a\\..\\..\\b.txt", 0, "b.txt"},
        {"evil\x01\x1b[31m.txt", 0, "evil[31m.txt"},
        {"\n\t\x7f", 0, kUnnamedFile},
        {"name.txt", 500, "name.txt"},
        {"/x/report.pdf", 5, "port.pdf"},
        {std::string(300, 'a') + ".txt", 0, std::string(200, 'a')},
        {"..." , 0, "..."},
        {".bashrc", 0, ".bashrc"},
    };
    for (const Case& c : cases) EXPECT_EQ(SafeBaseName(c.path, c.offset), c.name) << c.path;
    // A cut never splits a character: 199 bytes and a two-byte one.
    EXPECT_EQ(SafeBaseName(std::string(199, 'a') + "\xc3\xa9", 0), std::string(199, 'a'));
}

TEST(ReceivedFileNames, NumberGoesBeforeTheLastExtension) {
    // The number goes before the last dot. A name whose only dot leads it counts as having no
    // extension.
    EXPECT_EQ(NumberedName("a.txt", 1), "a (1).txt");
    EXPECT_EQ(NumberedName("archive.tar.gz", 2), "archive.tar (2).gz");
    EXPECT_EQ(NumberedName("README", 3), "README (3)");
    EXPECT_EQ(NumberedName(".bashrc", 1), ".bashrc (1)");
}

TEST(ReceivedFileNames, ATakenNameIsNeverReplaced) {
    const std::string dir = ::testing::TempDir() + "/names-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/a.txt") << "keep";
    // A link of the next name is taken too, and not followed.
    std::filesystem::create_symlink(dir + "/elsewhere", dir + "/a (1).txt");
    std::string path;
    int error = 0;
    // a.txt and a (1).txt are both taken, so the file is created as a (2).txt. The call returns an
    // open descriptor and fills the chosen path; error is printed if it fails.
    platform::UniqueFd fd = CreateUniqueFile(dir, "a.txt", &path, &error);
    ASSERT_TRUE(fd.valid()) << error;
    EXPECT_EQ(path, dir + "/a (2).txt");
    std::ifstream in(dir + "/a.txt");
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
    EXPECT_FALSE(platform::PathExists(dir + "/elsewhere"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lumo::testing
