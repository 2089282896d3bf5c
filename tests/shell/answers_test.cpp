// Control replies and join requests put into words.
#include "shell/core/answers.h"

#include <gtest/gtest.h>

#include "fake_service.h"

namespace lumo::shell {
namespace {

using testing::Bytes;

// Each case pairs a reply with its one-line description and the shell's own dialog text. An empty
// dialog string means that case has no dialog text, as for the version mismatch and for kind 0.
// Dialog strings are matched byte for byte, spacing and curly quotes included.
TEST(ControlReplyWords, EveryKindInOneLineAndInTheShellsOwnText) {
    const Ipv4 other = MakeIpv4(10, 0, 0, 4);
    struct Case {
        ControlReply reply;
        const char* line;
        const char* dialog;
    };
    const Case cases[] = {
        {testing::Reply(1, [&](ControlReply& r) { r.userLimit = true; r.serverVersion = 16; }),
         "the server refused to register this PC: it already serves its maximum number of PCs",
         "Fail to login. The users in total have reached the maximum."},
        {testing::Reply(1, [&](ControlReply& r) { r.serverVersion = 21; }),
         "the server refused to register this PC: the server's version is 2.1, this software's is "
         "1.6; ask the administrator for the matching version",
         ""},
        {testing::Reply(2, [&](ControlReply& r) { r.otherIp = other; r.mustLeave = true; r.network = "lab"; }),
         "wrong password for network \"lab\": 10.0.0.4, which holds the verified password, cannot "
         "read your traffic; leave the network and join again with the right password",
         "Incongruous with the password lab : 10.0.0.4 and will exit from the network. "},
        {testing::Reply(2, [&](ControlReply& r) { r.otherIp = other; r.network = "lab"; }),
         "password mismatch in network \"lab\" with 10.0.0.4: the two nodes cannot communicate",
         "Incongruous with the password lab : 10.0.0.4, and cannot communicate normally."},
        {testing::Reply(3, [&](ControlReply& r) { r.network = "lab"; r.limitReached = true; }),
         "cannot create network \"lab\": the server already holds its maximum number of networks",
         "Fail to create the network:\"lab\".\n Networks in total reach the maximum."},
        {testing::Reply(3, [&](ControlReply& r) { r.network = "lab"; }),
         "cannot create network \"lab\": a network of that name already exists",
         "Failed to create the network: \n  \u201clab\u201d has  already existed"},
        {testing::Reply(4, [&](ControlReply& r) { r.network = "lab"; r.limitReached = true; }),
         "cannot join network \"lab\": the network already has its maximum number of members",
         "Fail to join the network:\"lab\".\n  Users of the network in total  reach the maximum."},
        {testing::Reply(4, [&](ControlReply& r) { r.network = "lab"; }), "cannot join network \"lab\": no network of that name exists",
         "Failed to join in the network: \n \u201clab\u201d doesn't existed"},
        {testing::Reply(0), "control reply of unknown kind 0", ""},
    };
    for (const auto& c : cases) {
        // The expected line labels a failing case, since the table has no other name for it.
        SCOPED_TRACE(c.line);
        EXPECT_EQ(DescribeControlReply(c.reply), c.line);
        EXPECT_EQ(ControlReplyDialogText(c.reply), c.dialog);
    }
}

// The byte is read as tens and units: 16 gives 1.6 and 21 gives 2.1. 255 gives 25.5, so the major
// part can run past one digit.
TEST(ControlReplyWords, VersionByteReadsAsMajorDotMinor) {
    EXPECT_EQ(VersionText(16), "1.6");
    EXPECT_EQ(VersionText(21), "2.1");
    EXPECT_EQ(VersionText(255), "25.5");
}

// The limit mark is "0" right after the name's NUL, followed by a NUL.
TEST(ControlReplyParse, LimitMarkNeedsTheExactBytesAfterTheName) {
    struct Case {
        std::vector<uint8_t> datagram;
        bool limit;
        const char* network;
    };
    const Case cases[] = {
        {Bytes().Hex("2500 63 00 03").Zeros(8).Hex("6c616200 3000").Zeros(18), true, "lab"},
        {Bytes().Hex("2500 63 00 03").Zeros(8).Hex("6c616200 3031").Zeros(18), false, "lab"},
        {Bytes().Hex("2500 63 00 03").Zeros(8).Hex("6c616200 0030 00").Zeros(17), false, "lab"},
        // A 15-character name: the mark sits at bytes 29 and 30.
        {Bytes().Hex("2500 63 00 04").Zeros(8).Text("abcdefghijklmno", 16).Hex("3000").Zeros(6), true,
         "abcdefghijklmno"},
        // A name without its NUL is cut to 15 characters and carries no mark.
        {Bytes().Hex("2500 63 00 04").Zeros(8).Hex("61626364656667686970717273747576 3000").Zeros(6), false,
         "abcdefghipqrstu"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::HexOf(c.datagram));
        // Each case is built to exactly 37 bytes, the smallest length the parser accepts.
        ASSERT_EQ(c.datagram.size(), 37u);
        ControlReply r;
        ASSERT_TRUE(ParseControlReply(c.datagram, r));
        EXPECT_EQ(r.limitReached, c.limit);
        EXPECT_EQ(r.network, c.network);
    }
}

TEST(ControlReplyParse, ShortOrForeignDatagramsAreRefused) {
    ControlReply r;
    // 5 + 8 + 16 + 8 gives 37 bytes; the next check cuts one byte and is refused.
    std::vector<uint8_t> full = Bytes().Hex("2500 63 00 03").Zeros(8).Text("lab", 16).Zeros(8);
    EXPECT_TRUE(ParseControlReply(full, r));
    EXPECT_FALSE(ParseControlReply(std::span(full).first(36), r));
    EXPECT_FALSE(ParseControlReply({}, r));
    // Overwriting byte 2 marks the datagram as another kind of message, so it is refused even at
    // full length.
    full[2] = 101;
    EXPECT_FALSE(ParseControlReply(full, r));
    // Longer datagrams are read up to the fields they need.
    std::vector<uint8_t> longer = Bytes().Hex("3000 63 00 04").Zeros(8).Text("lab", 16).Zeros(19);
    // The datagram is 5 + 8 + 16 + 19 = 48 bytes, and the extra bytes change neither the kind nor
    // the name.
    ASSERT_TRUE(ParseControlReply(longer, r));
    EXPECT_EQ(r.kind, 4);
    EXPECT_EQ(r.network, "lab");
}

TEST(JoinRequestWords, ParseKeyAndLines) {
    // 56 bytes: a 4-byte head, six MAC bytes, then the address with its lowest octet first, giving
    // 10.0.0.7. Ten zero bytes follow, then the name field from byte 24. The key joins the name
    // and the dotted address with no separator. A 55-byte copy is refused, and so is a changed
    // byte 2.
    std::vector<uint8_t> d = Bytes().Hex("3800 6c 00 02aabbccdd07 0700000a").Zeros(10).Text("lab", 16).Zeros(16);
    JoinRequest j;
    ASSERT_TRUE(ParseJoinRequest(d, j));
    EXPECT_EQ(j, (JoinRequest{"lab", {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x07}, MakeIpv4(10, 0, 0, 7)}));
    EXPECT_EQ(JoinRequestKey(j), "lab10.0.0.7");
    EXPECT_EQ(DescribeJoinRequest(j), "10.0.0.7 (MAC 02-AA-BB-CC-DD-07) asks to join network \"lab\"");
    EXPECT_EQ(JoinRequestDialogLine(j), "10.0.0.7 Request to join in lab");
    EXPECT_FALSE(ParseJoinRequest(std::span(d).first(55), j));
    d[2] = 105;
    EXPECT_FALSE(ParseJoinRequest(d, j));
}

}  // namespace
}  // namespace lumo::shell
