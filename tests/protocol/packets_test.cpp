// Wire layouts checked against bytes worked out by hand, both ways.
#include <gtest/gtest.h>

#include "tests/hex.h"

#include <string>

#include "protocol/packets.h"

namespace lumo::proto {
namespace {

using lumo::testing::Hex;

// Turns each pair of hex digits into one byte, so that the hand-written tables can be fed to the
// parsers. A trailing odd digit is dropped, and a pair that is not hex makes std::stoi throw,
// which fails the test.
std::vector<uint8_t> FromHex(const std::string& s) {
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return v;
}

TEST(Wire, Ipv4IsLittleEndianHostOrder) {
    uint8_t buf[4];
    wire::Writer w(buf, 4);
    w.U32(0, MakeIpv4(192, 168, 0, 1));
    EXPECT_EQ(Hex({buf, buf + 4}), "0100a8c0");
    wire::Reader r(buf, 4);
    EXPECT_EQ(IpText(r.U32(0)), "192.168.0.1");
}

// A read that does not fit returns zero and clears ok(). Each case below uses a fresh Reader, so
// that one failure cannot hide the next.
TEST(Wire, ReadsPastTheEndGiveZeroAndClearOk) {
    const uint8_t buf[3] = {1, 2, 3};
    wire::Reader r(buf, 3);
    // U16 at offset 1 takes bytes 2 and 3, low byte first, which gives 0x0302; it fits inside the
    // three bytes.
    EXPECT_EQ(r.U16(1), 0x0302);
    EXPECT_TRUE(r.ok());
    // Four bytes from offset 0 need one byte more than the buffer holds.
    EXPECT_EQ(r.U32(0), 0u);
    EXPECT_FALSE(r.ok());
    wire::Reader r2(buf, 3);
    EXPECT_EQ(r2.Text(0, 16), "");
    EXPECT_FALSE(r2.ok());
    wire::Reader r3(buf, 3);
    // SIZE_MAX + 1 wraps to zero in size_t, so the bound check has to refuse this offset rather
    // than find it in range.
    EXPECT_EQ(r3.U8(SIZE_MAX), 0);
    EXPECT_FALSE(r3.ok());
}

TEST(Wire, WritesPastTheEndWriteNothing) {
    uint8_t buf[4] = {9, 9, 9, 9};
    wire::Writer w(buf, 4);
    // U32 at offset 1 needs bytes 1 to 4 of a 4-byte buffer. Nothing is written, not even the
    // three bytes that would fit.
    w.U32(1, 0xFFFFFFFF);
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(Hex({buf, buf + 4}), "09090909");
}

TEST(Wire, TextFieldsAreCutToFifteenAndZeroFilled) {
    uint8_t buf[16];
    std::memset(buf, 0xAA, sizeof buf);
    wire::Writer w(buf, 16);
    // The 26 letters are cut to 15, and byte 15 receives the terminating NUL.
    w.Text(0, 16, "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(buf[15], 0);
    wire::Reader r(buf, 16);
    EXPECT_EQ(r.Text(0, 16), "abcdefghijklmno");
    // A shorter text zero-fills the rest of the field, which wipes the letters left by the earlier
    // write.
    w.Text(0, 16, "ab");
    EXPECT_EQ(Hex({buf, buf + 16}), "61620000000000000000000000000000");
    // A field without NUL still yields at most 15 characters.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(r.Text(0, 16), std::string(15, 'x'));
}

// Dotted text must be exactly four decimal parts from 0 to 255, with nothing before or after them.
// MAC text is printed in uppercase with dashes, and the parser also takes lowercase.
TEST(Text, AddressAndMacForms) {
    EXPECT_EQ(IpText(MakeIpv4(10, 0, 0, 237)), "10.0.0.237");
    EXPECT_EQ(ParseIpv4("10.0.0.237"), MakeIpv4(10, 0, 0, 237));
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "a.b.c.d", "1..2.3", "1.2.3.4 "})
        EXPECT_FALSE(ParseIpv4(bad).has_value()) << bad;
    Mac mac{0x00, 0xFF, 0x1a, 0x2B, 0x0c, 0xd0};
    EXPECT_EQ(MacText(mac), "00-FF-1A-2B-0C-D0");
    EXPECT_EQ(ParseMac("00-ff-1a-2b-0c-d0"), mac);
    EXPECT_FALSE(ParseMac("00-ff-1a-2b-0c").has_value());
}

// The 46 bytes are 8 leading bytes, a 16-byte nickname, two 6-byte MACs, two 4-byte addresses and
// a 2-byte port. The first two bytes carry 46 low byte first, and the port 10101 (0x2775) is
// written as 75 27.
TEST(Register, FortySixBytesByHand) {
    Register r;
    r.nickname = "alice";
    r.physicalMac = {1, 2, 3, 4, 5, 6};
    r.virtualMac = {0xA, 0xB, 0xC, 0xD, 0xE, 0xF};
    r.virtualIp = MakeIpv4(10, 0, 0, 2);
    r.lanIp = MakeIpv4(192, 168, 0, 1);
    r.port = 10101;
    auto p = BuildRegister(r);
    ASSERT_EQ(p.size(), 46u);
    EXPECT_EQ(Hex(p),
              "2e000110" "00000000"
              "616c6963650000000000000000000000"
              "010203040506" "0a0b0c0d0e0f"
              "0200000a" "0100a8c0" "7527");
    Register back;
    ASSERT_TRUE(ParseRegister(p, back));
    EXPECT_EQ(back.nickname, "alice");
    EXPECT_EQ(back.virtualIp, r.virtualIp);
    EXPECT_EQ(back.port, 10101);
    // At 45 bytes the whole parse fails; no partial result is returned.
    p.pop_back();
    EXPECT_FALSE(ParseRegister(p, back));
}

// One network with an owner, one admin, two members, an empty fourth list and one peer, shared by
// the RegisterResp tests.
RegisterResp SampleResp() {
    RegisterResp r;
    r.virtualMac = {1, 1, 1, 1, 1, 1};
    r.virtualIp = MakeIpv4(10, 0, 0, 3);
    r.publicIp = MakeIpv4(198, 18, 0, 2);
    r.publicPort = 10101;
    NetworkEntry n;
    n.name = "lan";
    n.owner = MakeIpv4(10, 0, 0, 2);
    n.needApproval = 1;
    n.admins = {MakeIpv4(10, 0, 0, 2)};
    n.members = {MakeIpv4(10, 0, 0, 2), MakeIpv4(10, 0, 0, 3)};
    n.peers = {{{2, 2, 2, 2, 2, 2}, MakeIpv4(10, 0, 0, 2), MakeIpv4(198, 18, 0, 3), 10101, MakeIpv4(192, 168, 1, 5), 10101}};
    r.networks = {n};
    return r;
}

// With no networks only the 21 fixed bytes remain, and the length field agrees with the size.
TEST(RegisterResp, EmptyIsTwentyOneBytes) {
    RegisterResp r;
    auto p = BuildRegisterResp(r);
    EXPECT_EQ(p.size(), 21u);
    EXPECT_EQ(LengthField(p), 21);
    EXPECT_EQ(CommandOf(p), kRegisterResp);
}

TEST(RegisterResp, NetworkEntryByHand) {
    auto p = BuildRegisterResp(SampleResp());
    // 21 + 23 + (2+4) + (2+8) + 2 + (2+22)
    ASSERT_EQ(p.size(), 86u);
    // Skips the 21 fixed bytes so that the table shows the entry alone. It holds 23 fixed bytes
    // (the 16-byte name, the owner and three single bytes), then each list as a 2-byte count
    // followed by 4-byte addresses, then one 22-byte peer.
    std::vector<uint8_t> entry(p.begin() + 21, p.end());
    EXPECT_EQ(Hex(entry),
              "6c616e00000000000000000000000000" "0200000a" "01" "00" "00"
              "0100" "0200000a"
              "0200" "0200000a" "0300000a"
              "0000"
              "0100" "020202020202" "0200000a" "030012c6" "7527" "0501a8c0" "7527");
    RegisterResp back;
    ASSERT_TRUE(ParseRegisterResp(p, back));
    EXPECT_EQ(back, SampleResp());
}

TEST(RegisterResp, CountsRunningPastTheDatagramAreRejected) {
    auto p = BuildRegisterResp(SampleResp());
    RegisterResp back;
    // Every prefix of the 86 bytes must fail, because some count or fixed field always promises
    // more bytes than remain.
    for (size_t cut = 0; cut < p.size(); ++cut) {
        std::vector<uint8_t> shorter(p.begin(), p.begin() + static_cast<long>(cut));
        EXPECT_FALSE(ParseRegisterResp(shorter, back)) << cut;
    }
    // Offset 19 holds the network count. Announcing two networks over the bytes of one must fail
    // rather than return a short list.
    auto lying = p;
    lying[19] = 2;  // two networks announced, one present
    EXPECT_FALSE(ParseRegisterResp(lying, back));
}

TEST(RegisterResp, LimitLeavesOutPeersFirstThenNetworks) {
    RegisterResp r = SampleResp();
    r.networks.push_back(r.networks[0]);
    r.networks[1].name = "lan2";
    size_t full = BuildRegisterResp(r).size();
    size_t dropped = 0;
    // One byte short of the full size makes the builder leave out one peer, taken from the last
    // network, and report it through dropped.
    auto p = BuildRegisterResp(r, full - 1, &dropped);
    EXPECT_EQ(dropped, 1u);
    RegisterResp back;
    ASSERT_TRUE(ParseRegisterResp(p, back));
    ASSERT_EQ(back.networks.size(), 2u);
    EXPECT_TRUE(back.networks[1].peers.empty());
    EXPECT_EQ(back.networks[0].peers.size(), 1u);
    // A network without peers takes 23 + 6 + 10 + 2 + 2 = 43 bytes, so two of them need 21 + 86 =
    // 107 bytes. Within 70 bytes only one network remains.
    p = BuildRegisterResp(r, 70, &dropped);
    ASSERT_TRUE(ParseRegisterResp(p, back));
    EXPECT_EQ(back.networks.size(), 1u);
    EXPECT_LE(p.size(), 70u);
}

// A Data packet is valid only when it is at least 70 bytes long, its length field equals the
// datagram size and its version byte is 16. Sizes of 70 and 1570 are both accepted.
TEST(DataHeader, ReceiverChecks) {
    struct Case {
        size_t size;
        uint16_t lengthField;
        uint8_t version;
        bool valid;
    } cases[] = {
        {70, 70, 16, true},  {1570, 1570, 16, true}, {69, 69, 16, false},
        {100, 99, 16, false}, {100, 101, 16, false}, {100, 100, 15, false},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> p(c.size);
        // The Writer covers the whole vector, and every byte it does not set stays zero.
        wire::Writer w(p);
        w.U16(hdr::kLength, c.lengthField);
        w.U8(hdr::kCommand, kData);
        w.U8(data::kVersion, c.version);
        EXPECT_EQ(DataHeaderValid(p), c.valid) << c.size << " " << c.lengthField;
    }
}

// Both replies are 37 bytes (0x25 in the length field) and share a command byte. The network name
// fills a zero-padded 16-byte field, and the rest of the bytes are zero.
TEST(ControlReply, PasswordNoticeAndNetworkExistsByHand) {
    auto n = BuildPasswordNotice(MakeIpv4(10, 0, 0, 2), MakeIpv4(10, 0, 0, 3), 1, "lan");
    EXPECT_EQ(Hex(n), "2500" "63" "01" "02" "0200000a" "0300000a" "01"
                      "6c616e00000000000000000000000000" "00000000000000");
    auto e = BuildNetworkExists("lan");
    EXPECT_EQ(Hex(e), "2500" "63" "00" "03" "0000000000000000"
                      "6c616e00000000000000000000000000" "0000000000000000");
}

// With no networks the report is 27 bytes, and servicePort survives the round trip.
TEST(StateReport, NoNetworksIsTwentySevenBytes) {
    StateReport s;
    s.servicePort = 10101;
    auto p = BuildStateReport(s);
    EXPECT_EQ(p.size(), 27u);
    StateReport back;
    ASSERT_TRUE(ParseStateReport(p, back));
    EXPECT_EQ(back, s);
}

TEST(StateReport, RoundTripAndBoundedSize) {
    StateReport s;
    s.virtualIp = MakeIpv4(10, 0, 0, 2);
    // 200 networks, each with 200 members and 200 peers, are far more than one datagram can carry,
    // so the builder must trim down to kMaxUdpPayload.
    for (int i = 0; i < 200; ++i) {
        StateNetwork n;
        n.name = "net" + std::to_string(i);
        n.password = "pw";
        for (uint8_t m = 2; m < 202; ++m) {
            n.members.push_back({MakeIpv4(10, 0, 0, m), "nick", "given"});
            n.peers.push_back({{{1, 2, 3, 4, 5, m}, MakeIpv4(10, 0, 0, m), 1, 2, 3, 4}, 3, 2});
        }
        s.networks.push_back(n);
    }
    auto p = BuildStateReport(s);
    EXPECT_LE(p.size(), kMaxUdpPayload);
    StateReport back;
    ASSERT_TRUE(ParseStateReport(p, back));
    ASSERT_EQ(back.networks.size(), 200u);
    // Peers go everywhere before members go from the last networks.
    EXPECT_EQ(back.networks[0].members, s.networks[0].members);
    // Peers are removed from every network, even the first, before any member is removed. Members
    // then go from the end, so the last network keeps only its name.
    EXPECT_TRUE(back.networks[0].peers.empty());
    EXPECT_TRUE(back.networks[199].members.empty());
    EXPECT_EQ(back.networks[199].name, "net199");

    // A single network fits whole, and one byte less fails the parse.
    s.networks.resize(1);
    auto small = BuildStateReport(s);
    ASSERT_TRUE(ParseStateReport(small, back));
    EXPECT_EQ(back, s);
    small.pop_back();
    EXPECT_FALSE(ParseStateReport(small, back));
}

TEST(Nickname, QueryIsFortyEightBytes) {
    auto q = BuildNicknameQuery(MakeIpv4(10, 0, 0, 9));
    ASSERT_EQ(q.size(), 48u);
    EXPECT_EQ(Hex(q).substr(0, 24), "30006d00" "0900000a" "3f00" "0000");
    EXPECT_EQ(std::count(q.begin() + 10, q.end(), 0), 38);
}

TEST(Nickname, ReplyRoundTripAndCountsCutToTheDatagram) {
    Nickname n;
    n.reply = 1;
    n.virtualIp = MakeIpv4(10, 0, 0, 2);
    n.nickname = "me";
    n.members = {{MakeIpv4(10, 0, 0, 3), "bob"}, {MakeIpv4(10, 0, 0, 4), "carol"}};
    n.names = {{MakeIpv4(10, 0, 0, 3), "Bobby"}};
    auto p = BuildNickname(n);
    // 28 fixed bytes plus three 20-byte entries, each a 4-byte address and a 16-byte name: two
    // members and one name.
    EXPECT_EQ(p.size(), 28u + 60u);
    Nickname back;
    ASSERT_TRUE(ParseNickname(p, back));
    EXPECT_EQ(back, n);
    p.erase(p.end() - 20, p.end());  // the last entry missing although counted
    // The parse still succeeds, because counts are cut to the entries the datagram holds instead
    // of failing the whole packet.
    ASSERT_TRUE(ParseNickname(p, back));
    EXPECT_EQ(back.members.size(), 2u);
    EXPECT_TRUE(back.names.empty());
}

TEST(NetCommands, CreateNetworkFromTheDialogIsNinetyFourBytes) {
    NetCommand c{kCreateNetwork, {1, 2, 3, 4, 5, 6}, MakeIpv4(10, 0, 0, 2), {}, 0, "a-long-network-name", "secret"};
    auto p = BuildNetworkUpdate(c, {});
    // Inside the 94 bytes the 19-character name is cut to 15 characters; the password is short
    // enough to survive.
    ASSERT_EQ(p.size(), 94u);
    EXPECT_TRUE(std::all_of(p.begin() + 56, p.begin() + 62, [](uint8_t b) { return b == 0; }));
    NetCommand back;
    ASSERT_TRUE(ParseNetCommand(p, back));
    EXPECT_EQ(back.name, "a-long-network-");
    EXPECT_EQ(back.password, "secret");
}

TEST(NetCommands, UpdateSettingsCountsCutToTheDatagram) {
    NetCommand c{kUpdateNetwork, {}, MakeIpv4(10, 0, 0, 2), {}, 0, "lan", "pw"};
    NetworkSettings s{1, 1, {MakeIpv4(10, 0, 0, 2), MakeIpv4(10, 0, 0, 5)}, {MakeIpv4(10, 0, 0, 9)}};
    auto p = BuildNetworkUpdate(c, s);
    // 58 fixed bytes, then a 2-byte count with two 4-byte admins, a 2-byte count with one 4-byte
    // blacklist entry, and 32 more bytes.
    EXPECT_EQ(p.size(), 58u + 2 + 8 + 2 + 4 + 32);
    NetworkSettings back;
    ASSERT_TRUE(ParseNetworkSettings(p, back));
    EXPECT_EQ(back, s);
    std::vector<uint8_t> cut(p.begin(), p.begin() + 64);  // one admin and a half
    // Only whole entries that lie inside the 64 bytes are kept, and the list after them comes back
    // empty.
    ASSERT_TRUE(ParseNetworkSettings(cut, back));
    EXPECT_EQ(back.admins.size(), 1u);
    EXPECT_TRUE(back.blacklist.empty());
}

TEST(Probe, SizesAndOffsets) {
    // A Probe is 47 bytes, or 111 with its 64-byte check area. An update block head is 17 bytes: 3
    // header bytes, three 4-byte fields and a 2-byte file id.
    EXPECT_EQ(probe::kSize, 47u);
    EXPECT_EQ(probe::kSizeWithCheck, 111u);
    EXPECT_EQ(probereply::kSize, 47u);
    EXPECT_EQ(data::kHeaderSize, 70u);
    EXPECT_EQ(data::kReceiverIp, 42u);
    EXPECT_EQ(update::kReportSize, 81u);
    EXPECT_EQ(update::kBlockSize, 17u);
    EXPECT_EQ(FromHex("2f00"), (std::vector<uint8_t>{47, 0}));
}

// Peer-to-peer packets: each case's bytes written out by hand from the
// layout, built from the value, parsed back to it, and every shorter
// datagram refused.
constexpr Ipv4 kA = MakeIpv4(10, 0, 0, 2), kB = MakeIpv4(10, 0, 0, 3);
// Zero-filled 16-byte name fields, spelled out once for the tables below.
const std::string kLanName = "6c616e00000000000000000000000000";  // "lan"
const std::string kBobName = "626f6200000000000000000000000000";  // "bob"

// The three cases differ only in their leading bytes. Index 3 is the channel; index 5 is 01 only
// when a check follows, and index 6 is 01 only when reset is set.
TEST(Probe, ByteTable) {
    Probe plain;
    plain.channel = kChannelPublic;
    plain.network = "lan";
    plain.nickname = "bob";
    plain.senderIp = kA;
    plain.receiverIp = kB;
    Probe reset = plain;
    reset.channel = kChannelRelay;
    reset.reset = 1;
    Probe checked = plain;
    checked.channel = kChannelLan;
    checked.hasCheck = true;
    checked.check = {0xDE, 0xAD, 0xBE, 0xEF};
    // Two 16-byte names and two addresses make 40 bytes; with the 7 leading bytes that gives 47.
    const std::string body = kLanName + kBobName + "0200000a" "0300000a";
    struct Case {
        Probe value;
        std::string hex;
    } cases[] = {
        {plain, "2f00" "03" "02" "10" "00" "00" + body},
        {reset, "2f00" "03" "01" "10" "00" "01" + body},
        {checked, "6f00" "03" "03" "10" "01" "00" + body + "0400" "deadbeef" + std::string(2 * 58, '0')},
    };
    for (const auto& c : cases) {
        const auto p = BuildProbe(c.value);
        EXPECT_EQ(Hex(p), c.hex);
        Probe back;
        ASSERT_TRUE(ParseProbe(FromHex(c.hex), back)) << c.hex;
        EXPECT_EQ(back, c.value);
        // Every shorter prefix must be refused, including prefixes that end inside the check area.
        for (size_t cut = 0; cut < p.size(); ++cut)
            EXPECT_FALSE(ParseProbe(std::span(p).first(cut), back)) << cut;
    }
}

TEST(Probe, OnlyTheTwoLengthsAndAWholeCheckText) {
    Probe checked;
    checked.hasCheck = true;
    checked.check.assign(32, 7);
    Probe back;
    // Other length fields, even over enough bytes, are refused.
    for (size_t length : {46u, 48u, 110u, 112u}) {
        auto p = BuildProbe(checked);
        // The datagram is grown when needed, so that the refusal comes from the length value and
        // not from missing bytes.
        p.resize(std::max<size_t>(p.size(), length));
        wire::Writer(p).U16(hdr::kLength, static_cast<uint16_t>(length));
        EXPECT_FALSE(ParseProbe(p, back)) << length;
    }
    // A datagram longer than its length field is read only as far as the field says.
    auto p = BuildProbe(checked);
    // The tail past 111 bytes is 0xFF and must not leak into the check text.
    p.resize(200, 0xFF);
    ASSERT_TRUE(ParseProbe(p, back));
    EXPECT_EQ(back, checked);
    // A check text said to be longer than the room for it, or claimed by a
    // 47-byte Probe, is not there.
    wire::Writer(p).U16(probe::kCheckLength, 63);
    ASSERT_TRUE(ParseProbe(p, back));
    EXPECT_TRUE(back.hasCheck);
    EXPECT_TRUE(back.check.empty());
    auto claimed = BuildProbe(checked);
    // A 47-byte Probe still has its check flag set but has no room for a check area.
    claimed.resize(probe::kSize);
    wire::Writer(claimed).U16(hdr::kLength, probe::kSize);
    ASSERT_TRUE(ParseProbe(claimed, back));
    EXPECT_TRUE(back.hasCheck);
    EXPECT_TRUE(back.check.empty());
}

TEST(ProbeReply, ByteTable) {
    ProbeReply r;
    r.channel = kChannelLan;
    r.probeChannel = kChannelPublic;
    r.verified = 1;
    r.network = "lan";
    r.nickname = "bob";
    r.replierIp = kB;
    r.proberIp = kA;
    const std::string hex = "2f00" "04" "03" "02" "01" "00" + kLanName + kBobName + "0300000a" "0200000a";
    const auto p = BuildProbeReply(r);
    EXPECT_EQ(Hex(p), hex);
    ProbeReply back;
    ASSERT_TRUE(ParseProbeReply(FromHex(hex), back));
    EXPECT_EQ(back, r);
    for (size_t cut = 0; cut < p.size(); ++cut) EXPECT_FALSE(ParseProbeReply(std::span(p).first(cut), back)) << cut;
    auto other = p;
    other.push_back(0);
    // A length field of 48 is refused even though 48 bytes are present.
    wire::Writer(other).U16(hdr::kLength, 48);
    EXPECT_FALSE(ParseProbeReply(other, back));
}

TEST(DataHeader, ByteTable) {
    DataHeader h;
    h.channel = kChannelLan;
    h.flags = data::kFlagEncrypted | data::kFlagCompressed;
    h.clock = 0x01020304;
    h.sequence = 7;
    h.network = "lan";
    h.senderIp = kA;
    h.receiverIp = kB;
    h.senderMac = {0x02, 0xAA, 0, 0, 0, 2};
    h.receiverMac = {0x02, 0xAA, 0, 0, 0, 3};
    h.senderPublicIp = MakeIpv4(198, 18, 0, 11);
    h.senderPublicPort = 10101;
    h.senderLanIp = MakeIpv4(192, 168, 1, 5);
    h.senderPort = 10101;
    const std::vector<uint8_t> payload = {0xAB, 0xCD};
    // The 70-byte header plus a 2-byte payload makes 72, which is 0x48. The clock and the sequence
    // are written low byte first, and the sender address starts at offset 42.
    const std::string hex = "4800" "05" "03" "0c" "00" "10" "00" "00" "01"
                            "04030201" "07000000" "00000000" + kLanName +
                            "0200000a" "0300000a" "02aa00000002" "02aa00000003"
                            "0b0012c6" "7527" "0501a8c0" "7527"
                            "abcd";
    const auto p = BuildData(h, payload);
    EXPECT_EQ(Hex(p), hex);
    EXPECT_TRUE(DataHeaderValid(p));
    DataHeader back;
    ASSERT_TRUE(ParseDataHeader(FromHex(hex), back));
    EXPECT_EQ(back, h);
    EXPECT_EQ(std::vector<uint8_t>(DataPayload(p).begin(), DataPayload(p).end()), payload);
    // Only prefixes shorter than the header are tried, because any longer prefix already holds the
    // whole header.
    for (size_t cut = 0; cut < data::kHeaderSize; ++cut)
        EXPECT_FALSE(ParseDataHeader(std::span(p).first(cut), back)) << cut;
    // The header alone is a Data packet with no payload; the writer needs room for it.
    std::vector<uint8_t> bare(data::kHeaderSize - 1);
    EXPECT_FALSE(WriteDataHeader(bare, h));
    // 70 header bytes plus 65466 payload bytes make 65536, one more than a 16-bit length field can
    // hold, so nothing is built.
    EXPECT_TRUE(BuildData(h, std::vector<uint8_t>(0x10000 - data::kHeaderSize)).empty());
    EXPECT_EQ(BuildData(h, {}).size(), data::kHeaderSize);
}

TEST(Packets, TheChannelByteIsCommonToThePeerPackets) {
    // SetChannel writes index 3 in all three packet kinds, default-built ones included.
    for (auto p : {BuildProbe({}), BuildProbeReply({}), BuildData({}, {})}) {
        SetChannel(p, kChannelLan);
        EXPECT_EQ(p[3], kChannelLan);
    }
}

// Update packets: each case's bytes written out by hand from the layout,
// built from the value, parsed back to it, and every shorter datagram
// refused.
TEST(VersionReport, ByteTable) {
    const VersionReport question{kA, update::kLumoFileId, 0x00010002, 0, "lumo"};
    const VersionReport answer{kA, update::kShellFileId, 0x00010003, 2500, "lumoSh"};
    struct Case {
        VersionReport value;
        std::string hex;
    } cases[] = {
        {question, "5100" "b4" "0200000a" "0100" "02000100" "00000000" "6c756d6f" + std::string(2 * 60, '0')},
        {answer, "5100" "b4" "0200000a" "0200" "03000100" "c4090000" "6c756d6f5368" + std::string(2 * 58, '0')},
    };
    // 81 bytes are 3 header bytes, the address, a 2-byte file id, the version and a 4-byte field
    // (0, or c4 09 00 00 for 2500), then a zero-filled 64-byte name.
    for (const auto& c : cases) {
        const auto p = BuildVersionReport(c.value);
        EXPECT_EQ(Hex(p), c.hex);
        VersionReport back;
        ASSERT_TRUE(ParseVersionReport(FromHex(c.hex), back)) << c.hex;
        EXPECT_EQ(back, c.value);
        for (size_t cut = 0; cut < p.size(); ++cut)
            EXPECT_FALSE(ParseVersionReport(std::span(p).first(cut), back)) << cut;
    }
    // Another length field is refused even over enough bytes; a longer
    // datagram is read only as far as its length field says.
    auto p = BuildVersionReport(question);
    // One extra 0xFF byte is ignored, because the length field still says 81.
    p.push_back(0xFF);
    VersionReport back;
    ASSERT_TRUE(ParseVersionReport(p, back));
    EXPECT_EQ(back, question);
    wire::Writer(p).U16(hdr::kLength, 82);
    EXPECT_FALSE(ParseVersionReport(p, back));
    // A name of 64 characters without NUL reads as its first 63.
    p = BuildVersionReport(question);
    // Fills the 64-byte name field to the end with 'x', so that it has no NUL.
    std::fill(p.begin() + update::kFileName, p.end(), 'x');
    ASSERT_TRUE(ParseVersionReport(p, back));
    EXPECT_EQ(back.name, std::string(63, 'x'));
}

TEST(UpdateBlock, ByteTable) {
    const UpdateBlock request{kA, update::kShellFileId, 0x00010003, 5};
    // Address, 2-byte file id, version and 5, all low byte first.
    const std::string head = "0200000a" "0200" "03000100" "05000000";
    const auto p = BuildUpdateBlock(request);
    EXPECT_EQ(Hex(p), "1100" "b5" + head);
    UpdateBlock back;
    ASSERT_TRUE(ParseUpdateBlock(FromHex("1100b5" + head), back));
    EXPECT_EQ(back, request);
    for (size_t cut = 0; cut < p.size(); ++cut) EXPECT_FALSE(ParseUpdateBlock(std::span(p).first(cut), back)) << cut;

    // The answer: the request's head with the length of head and data.
    const std::vector<uint8_t> three = {0xAB, 0xCD, 0xEF};
    const auto reply = BuildBlockReply(request, three);
    // The answer repeats the request's 17 bytes with 20 in the length field, then the 3 data
    // bytes.
    EXPECT_EQ(Hex(reply), "1400" "b5" + head + "abcdef");
    std::span<const uint8_t> data;
    const auto fromHex = FromHex("1400b5" + head + "abcdef");
    ASSERT_TRUE(ParseBlockReply(fromHex, back, data));
    EXPECT_EQ(back, request);
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), three);
    for (size_t cut = 0; cut < reply.size(); ++cut)
        EXPECT_FALSE(ParseBlockReply(std::span(reply).first(cut), back, data)) << cut;
    // A request is not an answer, nor an answer a request.
    EXPECT_FALSE(ParseUpdateBlock(reply, back));
    // A 17-byte request also parses as an answer carrying no data.
    ASSERT_TRUE(ParseBlockReply(p, back, data));
    EXPECT_TRUE(data.empty());

    // A whole block is 1041 bytes; more data than a block is not built, and
    // a length field beyond a block is refused.
    const std::vector<uint8_t> block(update::kBlockBytes, 0x5A);
    const auto full = BuildBlockReply(request, block);
    // 1041 = 17 + 1024 = 0x0411, which is written as 11 04.
    ASSERT_EQ(full.size(), 1041u);
    EXPECT_EQ(Hex({full.begin(), full.begin() + 2}), "1104");
    ASSERT_TRUE(ParseBlockReply(full, back, data));
    EXPECT_EQ(data.size(), update::kBlockBytes);
    // One byte over a block cannot be sent, so an empty packet comes back.
    EXPECT_TRUE(BuildBlockReply(request, std::vector<uint8_t>(update::kBlockBytes + 1)).empty());
    auto over = full;
    over.push_back(0);
    wire::Writer(over).U16(hdr::kLength, 1042);
    EXPECT_FALSE(ParseBlockReply(over, back, data));
}

}  // namespace
}  // namespace lumo::proto
