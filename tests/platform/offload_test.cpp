// Segmentation offloads: packets built here as the kernel hands them over
// are cut by the Segmenter, every field of every frame checked against the
// original, every checksum recomputed over the frame as a receiver would;
// the Coalescer joins such frames back into the original packet.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tap_offload.h"
#include "protocol/wire.h"
#include "tests/hex.h"

namespace lumo::platform::offload {
namespace {

using Bytes = std::vector<uint8_t>;
using lumo::testing::Hex;

// Offsets in the Ethernet frame the packets here are built with.
constexpr size_t kEthHeader = 14, kVlanTag = 4;
constexpr size_t kV4Header = 20, kV6Header = 40, kTcpBase = 20, kUdpHeader = 8;
constexpr size_t kTimestampsOption = 12;  // NOP, NOP, kind 8 length 10
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;
constexpr uint16_t kFirstId = 0xFFF0;       // counts across the wrap
constexpr uint32_t kFirstSeq = 0xFFFFF000;  // likewise
constexpr uint32_t kAckNumber = 0x12345678;

struct Shape {
    bool ipv6 = false;
    bool udp = false;
    bool vlan = false;
    bool timestamps = true;
};

// A packet as the device hands it over, with the offsets of its headers.
struct Packet {
    Shape shape;
    Bytes bytes;  // virtio-net header, then the frame
    size_t ip = 0, l4 = 0, payload = 0;  // offsets in the frame
    std::span<const uint8_t> Frame() const { return std::span(bytes).subspan(kVnetHdrLength); }
    Bytes Payload() const { return Bytes(Frame().begin() + payload, Frame().end()); }
};

uint16_t Be16(std::span<const uint8_t> b, size_t off) {
    wire::Reader r(b);
    uint16_t v = ReadBe16(r, off);
    EXPECT_TRUE(r.ok()) << "offset " << off << " beyond " << b.size();
    return v;
}
uint32_t Be32(std::span<const uint8_t> b, size_t off) {
    wire::Reader r(b);
    uint32_t v = ReadBe32(r, off);
    EXPECT_TRUE(r.ok()) << "offset " << off << " beyond " << b.size();
    return v;
}
void Put16(std::span<uint8_t> b, size_t off, uint16_t v) {
    wire::Writer w(b);
    WriteBe16(w, off, v);
    ASSERT_TRUE(w.ok());
}
void Put32(std::span<uint8_t> b, size_t off, uint32_t v) {
    wire::Writer w(b);
    WriteBe32(w, off, v);
    ASSERT_TRUE(w.ok());
}

// Bytes that differ from segment to segment, so that a misplaced one shows.
Bytes Pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 7 + (i >> 8) * 13 + seed) & 0xFF);
    return b;
}

// The pseudo-header's sum for the TCP or UDP part of `ip`'s packet.
uint32_t PseudoSum(std::span<const uint8_t> frame, size_t ip, bool ipv6, uint8_t protocol,
                   size_t l4Length) {
    uint32_t sum = ipv6 ? ChecksumAdd(frame.subspan(ip + 8, 32)) : ChecksumAdd(frame.subspan(ip + 12, 8));
    return sum + protocol + static_cast<uint32_t>(l4Length);
}

// What a receiver checks: the sum over the pseudo-header and the whole TCP
// or UDP part, checksum field included, is all ones.
bool L4ChecksumHolds(std::span<const uint8_t> frame, size_t ip, size_t l4, bool ipv6, bool udp) {
    size_t length = frame.size() - l4;
    uint32_t sum = PseudoSum(frame, ip, ipv6, udp ? 17 : 6, length);
    return ChecksumFold(ChecksumAdd(frame.subspan(l4), sum)) == 0xFFFF;
}
bool Ipv4ChecksumHolds(std::span<const uint8_t> frame, size_t ip) {
    return ChecksumFold(ChecksumAdd(frame.subspan(ip, (frame[ip] & 0x0F) * 4u))) == 0xFFFF;
}

// Builds the packet the kernel would hand over for `payload` sent with
// segments of gsoSize: full lengths, the IPv4 header checksum, and in the
// TCP or UDP checksum field the folded pseudo-header sum (checksum left to
// the device). With gsoSize 0 it is an ordinary packet, its checksum still
// open (NEEDS_CSUM).
Packet Build(const Shape& s, const Bytes& payload, uint16_t gsoSize, uint8_t tcpFlags = kAck) {
    Packet p;
    p.shape = s;
    p.ip = kEthHeader + (s.vlan ? kVlanTag : 0);
    size_t ipHeader = s.ipv6 ? kV6Header : kV4Header;
    p.l4 = p.ip + ipHeader;
    size_t l4Header = s.udp ? kUdpHeader : kTcpBase + (s.timestamps ? kTimestampsOption : 0);
    p.payload = p.l4 + l4Header;
    Bytes frame(p.payload);
    frame.insert(frame.end(), payload.begin(), payload.end());
    std::span<uint8_t> f(frame);
    const Bytes macs = {0x02, 0, 0, 0, 0, 0x09, 0x02, 0, 0, 0, 0, 0x05};
    std::copy(macs.begin(), macs.end(), frame.begin());
    if (s.vlan) {
        Put16(f, 12, 0x8100);
        Put16(f, 14, 0x2064);  // priority 1, VLAN 100
    }
    Put16(f, p.ip - 2, s.ipv6 ? 0x86DD : 0x0800);
    uint8_t protocol = s.udp ? 17 : 6;
    size_t l4Length = frame.size() - p.l4;
    if (s.ipv6) {
        Put32(f, p.ip, 0x60ABCDEF);  // traffic class 0x0A, flow label 0xBCDEF
        Put16(f, p.ip + 4, static_cast<uint16_t>(l4Length));
        f[p.ip + 6] = protocol;
        f[p.ip + 7] = 64;
        for (size_t i = 0; i < 2; ++i) {
            Put16(f, p.ip + 8 + 16 * i, 0xFD00);
            f[p.ip + 8 + 16 * i + 15] = i ? 9 : 5;
        }
    } else {
        f[p.ip] = 0x45;
        f[p.ip + 1] = 0x10;  // TOS
        Put16(f, p.ip + 2, static_cast<uint16_t>(frame.size() - p.ip));
        Put16(f, p.ip + 4, kFirstId);
        Put16(f, p.ip + 6, 0x4000);  // don't fragment
        f[p.ip + 8] = 64;
        f[p.ip + 9] = protocol;
        Put32(f, p.ip + 12, 0x0A000005);
        Put32(f, p.ip + 16, 0x0A000009);
        Put16(f, p.ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(f.subspan(p.ip, kV4Header)))));
    }
    Put16(f, p.l4, 40000);
    Put16(f, p.l4 + 2, 5001);
    size_t checksumAt = p.l4 + 6;
    if (!s.udp) {
        checksumAt = p.l4 + 16;
        Put32(f, p.l4 + 4, kFirstSeq);
        Put32(f, p.l4 + 8, kAckNumber);
        f[p.l4 + 12] = static_cast<uint8_t>((l4Header / 4) << 4);
        f[p.l4 + 13] = tcpFlags;
        Put16(f, p.l4 + 14, 502);
        if (s.timestamps) {
            const Bytes ts = {1, 1, 8, 10, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
            std::copy(ts.begin(), ts.end(), frame.begin() + static_cast<long>(p.l4 + kTcpBase));
        }
    } else {
        Put16(f, p.l4 + 4, static_cast<uint16_t>(l4Length));
    }
    Put16(f, checksumAt, ChecksumFold(PseudoSum(f, p.ip, s.ipv6, protocol, l4Length)));

    VnetHdr h;
    h.flags = kVnetNeedsCsum;
    h.gsoType = gsoSize == 0 ? kGsoNone : s.udp ? kGsoUdpL4 : s.ipv6 ? kGsoTcpV6 : kGsoTcpV4;
    h.hdrLength = gsoSize == 0 ? 0 : static_cast<uint16_t>(p.payload);
    h.gsoSize = gsoSize;
    h.csumStart = static_cast<uint16_t>(p.l4);
    h.csumOffset = static_cast<uint16_t>(checksumAt - p.l4);
    p.bytes.resize(kVnetHdrLength);
    EXPECT_TRUE(WriteVnetHdr(h, p.bytes));
    p.bytes.insert(p.bytes.end(), frame.begin(), frame.end());
    return p;
}

std::vector<Bytes> Cut(const Packet& p, unsigned mtu, size_t outSize = 70000) {
    Segmenter s;
    std::vector<Bytes> frames;
    EXPECT_TRUE(s.Load(p.bytes, mtu));
    Bytes out(outSize);
    for (size_t n; frames.size() < 70000 && (n = s.Next(out)) > 0;)
        frames.emplace_back(out.begin(), out.begin() + static_cast<long>(n));
    return frames;
}

TEST(OffloadChecksum, KnownSums) {
    // RFC 1071's example: sum 2ddf0, folded ddf2.
    EXPECT_EQ(ChecksumFold(ChecksumAdd(Bytes{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7})), 0xddf2);
    EXPECT_EQ(ChecksumAdd(Bytes{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}) % 0xFFFF, 0x2ddf0u % 0xFFFF);
    // An odd last byte counts as the high half of a word.
    EXPECT_EQ(ChecksumFold(ChecksumAdd(Bytes{0xab})), 0xab00);
    EXPECT_EQ(ChecksumFold(ChecksumAdd(Bytes{0x12, 0x34, 0xab}, 0x10000)), 0x1234 + 0xab00 + 1);
    // A well-known IPv4 header with its checksum (b861) sums to all ones.
    Bytes header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                    0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    EXPECT_EQ(ChecksumFold(ChecksumAdd(header)), 0xFFFF);
    // Carries past 32 bits: 64 KiB of ones on top of a full sum.
    EXPECT_EQ(ChecksumFold(ChecksumAdd(Bytes(65536, 0xFF), 0xFFFFFFFF)), 0xFFFF);
    EXPECT_EQ(ChecksumFold(0), 0);
    EXPECT_EQ(ChecksumFold(0x1FFFE), 0xFFFF);
}

// The word-wise sum against the plain one, pair by pair in network order:
// every length up to 70 at every alignment, sums carried in, all zeros and
// all ones, and a 64 KiB frame.
TEST(OffloadChecksum, WordsAgreeWithPairsAtEveryLengthAndAlignment) {
    const auto pairs = [](std::span<const uint8_t> b, uint32_t sum) {
        uint64_t acc = sum;
        for (size_t i = 0; i < b.size(); i += 2)
            acc += static_cast<uint32_t>(b[i] << 8 | (i + 1 < b.size() ? b[i + 1] : 0));
        while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
        return static_cast<uint16_t>(acc);
    };
    std::mt19937 rng(7);
    Bytes random(70 + 3);
    for (auto& x : random) x = static_cast<uint8_t>(rng());
    for (const Bytes& data : {random, Bytes(73, 0), Bytes(73, 0xFF)})
        for (size_t offset = 0; offset < 4; ++offset)
            for (size_t length = 0; offset + length <= data.size(); ++length)
                for (uint32_t sum : {0u, 0x1234u, 0xFFFFFFFFu}) {
                    const auto b = std::span(data).subspan(offset, length);
                    ASSERT_EQ(ChecksumFold(ChecksumAdd(b, sum)), pairs(b, sum))
                        << "offset " << offset << " length " << length << " sum " << sum;
                }
    Bytes big(65536 + 11);
    for (auto& x : big) x = static_cast<uint8_t>(rng());
    EXPECT_EQ(ChecksumFold(ChecksumAdd(big, 0xABCD)), pairs(big, 0xABCD));
}

TEST(OffloadVnetHdr, BothWaysAndShortBuffers) {
    VnetHdr h{kVnetNeedsCsum, kGsoTcpV4 | kGsoEcn, 66, 1448, 34, 16};
    Bytes out(kVnetHdrLength);
    ASSERT_TRUE(WriteVnetHdr(h, out));
    EXPECT_EQ(Hex(out), "01814200a80522001000");
    VnetHdr back;
    ASSERT_TRUE(ParseVnetHdr(out, back));
    EXPECT_EQ(back, h);
    Bytes longer = out;
    longer.push_back(0x99);
    ASSERT_TRUE(ParseVnetHdr(longer, back));
    EXPECT_EQ(back, h);
    EXPECT_FALSE(ParseVnetHdr(std::span(out).first(9), back));
    EXPECT_FALSE(ParseVnetHdr({}, back));
    Bytes shortOut(9, 0xEE);
    EXPECT_FALSE(WriteVnetHdr(h, shortOut));
    EXPECT_EQ(shortOut, Bytes(9, 0xEE)) << "nothing written";
}

// Every field of every frame cut from `p` against the original.
void CheckSegments(const Packet& p, const std::vector<Bytes>& frames, size_t segment,
                   unsigned mtu) {
    const Shape& s = p.shape;
    std::span<const uint8_t> orig = p.Frame();
    const size_t payloadLength = orig.size() - p.payload;
    const size_t expected = std::max<size_t>(1, (payloadLength + segment - 1) / segment);
    ASSERT_EQ(frames.size(), expected);
    Bytes joined;
    const uint8_t origFlags = s.udp ? 0 : orig[p.l4 + 13];
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        std::span<const uint8_t> f(frames[i]);
        const bool last = i + 1 == frames.size();
        ASSERT_GE(f.size(), p.payload);
        const size_t length = f.size() - p.payload;
        EXPECT_EQ(length, last ? payloadLength - segment * i : segment);
        EXPECT_LE(f.size() - p.ip, mtu) << "IP packet over the MTU";
        joined.insert(joined.end(), f.begin() + static_cast<long>(p.payload), f.end());
        // Ethernet header (and tag) unchanged.
        EXPECT_TRUE(std::equal(f.begin(), f.begin() + static_cast<long>(p.ip), orig.begin()));
        if (s.ipv6) {
            EXPECT_EQ(Be32(f, p.ip), Be32(orig, p.ip));
            EXPECT_EQ(Be16(f, p.ip + 4), f.size() - p.l4);
            EXPECT_TRUE(std::equal(f.begin() + static_cast<long>(p.ip + 6),
                                   f.begin() + static_cast<long>(p.l4),
                                   orig.begin() + static_cast<long>(p.ip + 6)));
        } else {
            EXPECT_EQ(f[p.ip], 0x45);
            EXPECT_EQ(f[p.ip + 1], orig[p.ip + 1]);
            EXPECT_EQ(Be16(f, p.ip + 2), f.size() - p.ip);
            EXPECT_EQ(Be16(f, p.ip + 4), static_cast<uint16_t>(kFirstId + i));
            EXPECT_EQ(Be16(f, p.ip + 6), 0x4000);
            EXPECT_EQ(f[p.ip + 8], 64);
            EXPECT_EQ(f[p.ip + 9], s.udp ? 17 : 6);
            EXPECT_EQ(Be32(f, p.ip + 12), 0x0A000005u);
            EXPECT_EQ(Be32(f, p.ip + 16), 0x0A000009u);
            EXPECT_TRUE(Ipv4ChecksumHolds(f, p.ip));
        }
        EXPECT_EQ(Be16(f, p.l4), 40000);
        EXPECT_EQ(Be16(f, p.l4 + 2), 5001);
        if (s.udp) {
            EXPECT_EQ(Be16(f, p.l4 + 4), f.size() - p.l4);
            EXPECT_NE(Be16(f, p.l4 + 6), 0) << "0 would say: no checksum";
        } else {
            EXPECT_EQ(Be32(f, p.l4 + 4), static_cast<uint32_t>(kFirstSeq + segment * i));
            EXPECT_EQ(Be32(f, p.l4 + 8), kAckNumber);
            EXPECT_EQ(f[p.l4 + 12], orig[p.l4 + 12]);
            uint8_t flags = origFlags;
            if (!last) flags &= static_cast<uint8_t>(~(kFin | kPsh));
            if (i > 0) flags &= static_cast<uint8_t>(~kCwr);
            EXPECT_EQ(f[p.l4 + 13], flags);
            EXPECT_EQ(Be16(f, p.l4 + 14), 502);
            EXPECT_EQ(Be16(f, p.l4 + 18), 0);
            EXPECT_TRUE(std::equal(f.begin() + static_cast<long>(p.l4 + kTcpBase),
                                   f.begin() + static_cast<long>(p.payload),
                                   orig.begin() + static_cast<long>(p.l4 + kTcpBase)))
                << "options";
        }
        EXPECT_TRUE(L4ChecksumHolds(f, p.ip, p.l4, s.ipv6, s.udp));
    }
    EXPECT_EQ(joined, p.Payload());
}

struct CutCase {
    std::string name;
    Shape shape;
    size_t payload;
    uint16_t gsoSize;
    uint8_t flags;
    unsigned mtu;
    size_t segment;  // what each frame but the last carries
};

TEST(OffloadSegmenter, CutsAsTheKernelWould) {
    const Shape v4{}, v6{true}, udp4{false, true}, udp6{true, true}, vlan{false, false, true},
        plain{false, false, false, false};
    const std::vector<CutCase> cases = {
        {"tcp4 64k timestamps", v4, 44 * 1448 + 1000, 1448, kAck | kPsh, 1500, 1448},
        {"tcp4 whole segments", v4, 45 * 1448, 1448, kAck | kPsh | kFin | kCwr, 1500, 1448},
        {"tcp6 64k", v6, 65000, 1428, kAck | kPsh | kCwr, 1500, 1428},
        {"tcp4 without options", plain, 10000, 1460, kAck, 1500, 1460},
        {"tcp4 mtu below gso", v4, 20000, 1448, kAck | kPsh, 1400, 1400 - 20 - 32},
        {"tcp6 mtu below gso", v6, 20000, 1428, kAck, 1280, 1280 - 40 - 32},
        {"tcp4 odd segment size", v4, 3001, 999, kAck, 1500, 999},
        {"tcp4 one segment", v4, 1000, 1448, kAck | kFin, 1500, 1448},
        {"tcp4 no payload", v4, 0, 1448, kAck | kFin, 1500, 1448},
        {"tcp4 vlan", vlan, 9000, 1448, kAck | kPsh, 1500, 1448},
        {"udp4 uso", udp4, 64 * 1200 - 500, 1200, 0, 1500, 1200},
        {"udp6 uso", udp6, 30000, 1000, 0, 1500, 1000},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        Packet p = Build(c.shape, Pattern(c.payload, 3), c.gsoSize, c.flags);
        CheckSegments(p, Cut(p, c.mtu), c.segment, c.mtu);
    }
}

TEST(OffloadSegmenter, UdpChecksumOfZeroIsSentAsAllOnes) {
    // Cut as one segment, and filled in without segmentation.
    for (uint16_t gsoSize : {uint16_t{100}, uint16_t{0}}) {
        SCOPED_TRACE(gsoSize);
        Packet p = Build({false, true}, Bytes(100, 0), gsoSize);
        auto frames = Cut(p, 1500);
        ASSERT_EQ(frames.size(), 1u);
        // The checksum over zeros as the first payload word makes the sum 0.
        uint16_t sum = Be16(frames[0], p.l4 + 6);
        Put16(p.bytes, kVnetHdrLength + p.payload, static_cast<uint16_t>(sum == 0xFFFF ? 0 : sum));
        frames = Cut(p, 1500);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(Be16(frames[0], p.l4 + 6), 0xFFFF);
        EXPECT_TRUE(L4ChecksumHolds(frames[0], p.ip, p.l4, false, true));
    }
}

TEST(OffloadSegmenter, PacketsWithoutSegmentation) {
    // A checksum left open: filled, for TCP and UDP, over IPv4, IPv6, tagged.
    for (const Shape& s : {Shape{}, Shape{true}, Shape{false, true}, Shape{true, true},
                           Shape{false, false, true}}) {
        Packet p = Build(s, Pattern(777, 1), 0, kAck | kPsh);
        SCOPED_TRACE(Hex(Bytes(p.bytes.begin(), p.bytes.begin() + 60)));
        auto frames = Cut(p, 1500);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].size(), p.Frame().size());
        EXPECT_TRUE(L4ChecksumHolds(frames[0], p.ip, p.l4, s.ipv6, s.udp));
        // Only the checksum changed.
        Bytes expected(p.Frame().begin(), p.Frame().end());
        size_t at = p.l4 + (s.udp ? 6 : 16);
        expected[at] = frames[0][at];
        expected[at + 1] = frames[0][at + 1];
        EXPECT_EQ(frames[0], expected);
    }
    // Nothing asked: passed as it is, whatever it is, whatever the MTU.
    Packet big = Build({}, Pattern(3000, 2), 0);
    big.bytes[0] = 0;
    auto same = Cut(big, 1500);
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0], Bytes(big.Frame().begin(), big.Frame().end()));
    Bytes arp(kVnetHdrLength + 42, 0);
    arp[kVnetHdrLength + 12] = 0x08;
    arp[kVnetHdrLength + 13] = 0x06;
    arp[kVnetHdrLength + 20] = 0x99;
    auto passed = Cut(Packet{{}, arp}, 1500);
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0], Bytes(arp.begin() + kVnetHdrLength, arp.end()));
}

TEST(OffloadSegmenter, OutTooSmallEndsThePacket) {
    Packet p = Build({}, Pattern(5000, 4), 1448);
    Segmenter s;
    ASSERT_TRUE(s.Load(p.bytes, 1500));
    Bytes out(1500 + 14);
    EXPECT_EQ(s.Next(out), p.payload + 1448);
    Bytes tiny(100, 0xEE);
    EXPECT_EQ(s.Next(tiny), 0u);
    EXPECT_EQ(tiny, Bytes(100, 0xEE)) << "nothing written";
    EXPECT_EQ(s.Next(out), 0u) << "the packet ended";

    Packet plain = Build({}, Pattern(100, 4), 0);
    ASSERT_TRUE(s.Load(plain.bytes, 1500));
    EXPECT_EQ(s.Next(std::span(out).first(plain.Frame().size() - 1)), 0u);
    EXPECT_EQ(s.Next(out), 0u);
    // Load starts afresh.
    ASSERT_TRUE(s.Load(plain.bytes, 1500));
    EXPECT_EQ(s.Next(out), plain.Frame().size());
}

TEST(OffloadSegmenter, RefusesMalformedPackets) {
    using Edit = std::function<void(Packet&)>;
    auto frameAt = [](Packet& p, size_t off) -> uint8_t& { return p.bytes[kVnetHdrLength + off]; };
    auto setHdr = [](Packet& p, const std::function<void(VnetHdr&)>& change) {
        VnetHdr h;
        ASSERT_TRUE(ParseVnetHdr(p.bytes, h));
        change(h);
        ASSERT_TRUE(WriteVnetHdr(h, p.bytes));
    };
    auto truncate = [](Packet& p, size_t frameLength) { p.bytes.resize(kVnetHdrLength + frameLength); };
    struct Case {
        std::string name;
        Shape shape;
        uint16_t gsoSize;
        Edit edit;
        unsigned mtu = 1500;
    };
    const Shape v4{}, v6{true}, udp4{false, true};
    const std::vector<Case> cases = {
        {"shorter than the header", v4, 1448, [&](Packet& p) { p.bytes.resize(9); }},
        {"no Ethernet header", v4, 0, [&](Packet& p) { truncate(p, 13); }},
        {"gso_size 0", v4, 1448, [&](Packet& p) { setHdr(p, [](VnetHdr& h) { h.gsoSize = 0; }); }},
        {"unknown gso type", v4, 1448, [&](Packet& p) { setHdr(p, [](VnetHdr& h) { h.gsoType = 2; }); }},
        {"UFO", udp4, 1448, [&](Packet& p) { setHdr(p, [](VnetHdr& h) { h.gsoType = kGsoUdp; }); }},
        {"ECN without TCP", udp4, 1000, [&](Packet& p) { setHdr(p, [](VnetHdr& h) { h.gsoType |= kGsoEcn; }); }},
        {"ECN without gso", v4, 0, [&](Packet& p) { setHdr(p, [](VnetHdr& h) { h.gsoType = kGsoEcn; }); }},
        {"hdr_len beyond the frame", v4, 1448,
         [&](Packet& p) { setHdr(p, [&](VnetHdr& h) { h.hdrLength = static_cast<uint16_t>(p.Frame().size() + 1); }); }},
        {"csum_start beyond the frame", v4, 0,
         [&](Packet& p) { setHdr(p, [&](VnetHdr& h) { h.csumStart = static_cast<uint16_t>(p.Frame().size() - 1); h.csumOffset = 0; }); }},
        {"csum field beyond the frame", v4, 0,
         [&](Packet& p) { setHdr(p, [&](VnetHdr& h) { h.csumOffset = static_cast<uint16_t>(p.Frame().size() - h.csumStart - 1); }); }},
        {"csum field beyond the frame, gso", v4, 1448,
         [&](Packet& p) { setHdr(p, [](VnetHdr& h) { h.csumOffset = 0xFFFF; }); }},
        {"not IP", v4, 1448, [&](Packet& p) { frameAt(p, 13) = 0x06; }},
        {"IPv4 version 6", v4, 1448, [&](Packet& p) { frameAt(p, 14) = 0x65; }},
        {"IPv4 header under 20", v4, 1448, [&](Packet& p) { frameAt(p, 14) = 0x44; }},
        {"IPv4 header beyond the bytes", v4, 1448,
         [&](Packet& p) { frameAt(p, 14) = 0x4F; truncate(p, 14 + 50); }},
        {"IPv4 fragment", v4, 1448, [&](Packet& p) { frameAt(p, 14 + 6) |= 0x20; }},
        {"IPv4 fragment offset", v4, 1448, [&](Packet& p) { frameAt(p, 14 + 7) = 1; }},
        {"UDP under TCP gso", v4, 1448, [&](Packet& p) { frameAt(p, 14 + 9) = 17; }},
        {"TCP under UDP gso", udp4, 1000, [&](Packet& p) { frameAt(p, 14 + 9) = 6; }},
        {"TCPV6 on IPv4", v4, 1448, [&](Packet& p) { setHdr(p, [](VnetHdr& h) { h.gsoType = kGsoTcpV6; }); }},
        {"TCPV4 on IPv6", v6, 1428, [&](Packet& p) { setHdr(p, [](VnetHdr& h) { h.gsoType = kGsoTcpV4; }); }},
        {"IPv6 version 4", v6, 1428, [&](Packet& p) { frameAt(p, 14) = 0x40; }},
        {"IPv6 extension header", v6, 1428, [&](Packet& p) { frameAt(p, 14 + 6) = 0; }},
        {"IPv6 header cut", v6, 1428, [&](Packet& p) { truncate(p, 14 + 39); }},
        {"TCP data offset under 5", v4, 1448, [&](Packet& p) { frameAt(p, 34 + 12) = 0x40; }},
        {"TCP header beyond the bytes", v4, 1448, [&](Packet& p) { frameAt(p, 34 + 12) = 0xF0; truncate(p, 34 + 40); }},
        {"TCP header cut", v4, 1448, [&](Packet& p) { truncate(p, 34 + 19); }},
        {"UDP header cut", udp4, 1000, [&](Packet& p) { truncate(p, 34 + 7); }},
        {"MTU without room for payload", v4, 1448, [](Packet&) {}, 20 + 32},
        {"UDP datagram over the MTU", udp4, 1473, [](Packet&) {}, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Packet p = Build(c.shape, Pattern(5000, 5), c.gsoSize);
        c.edit(p);
        Segmenter s;
        EXPECT_FALSE(s.Load(p.bytes, c.mtu));
        Bytes out(70000);
        EXPECT_EQ(s.Next(out), 0u);
    }
    // The nearest good ones load.
    Segmenter s;
    EXPECT_TRUE(s.Load(Build(udp4, Pattern(5000, 5), 1472).bytes, 1500));
    EXPECT_TRUE(s.Load(Build(v4, Pattern(5000, 5), 1448).bytes, 20 + 32 + 1));
}

// Frames of one flow as the Segmenter cut them from a packet of `segments`
// segments of `size` bytes (the last one `lastSize` when given).
std::vector<Bytes> Flow(const Shape& shape, size_t segments, uint16_t size, uint16_t port = 40000,
                        uint8_t flags = kAck, size_t lastSize = 0) {
    size_t payload = size * (segments - 1) + (lastSize ? lastSize : size);
    Packet p = Build(shape, Pattern(payload, port), size, flags);
    Put16(p.bytes, kVnetHdrLength + p.l4, port);
    return Cut(p, 1500);
}

// The IP and TCP offsets of a frame built here, and its IP packet's end.
struct FrameOffsets {
    bool ipv6;
    size_t ip, l4, end;
};
FrameOffsets Offsets(std::span<const uint8_t> f) {
    FrameOffsets o{Be16(f, 12) == 0x86DD, kEthHeader, 0, 0};
    o.l4 = o.ip + (o.ipv6 ? kV6Header : (f[o.ip] & 0x0Fu) * 4);
    o.end = o.ipv6 ? o.l4 + Be16(f, o.ip + 4) : o.ip + Be16(f, o.ip + 2);
    return o;
}

// Puts right both checksums of a frame that a test changed.
void Refresh(Bytes& frame) {
    FrameOffsets o = Offsets(frame);
    std::span<uint8_t> f(frame);
    if (!o.ipv6) {
        Put16(f, o.ip + 10, 0);
        Put16(f, o.ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(f.subspan(o.ip, o.l4 - o.ip)))));
    }
    Put16(f, o.l4 + 16, 0);
    uint32_t sum = PseudoSum(f, o.ip, o.ipv6, 6, o.end - o.l4);
    Put16(f, o.l4 + 16, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(f.subspan(o.l4, o.end - o.l4), sum))));
}

Bytes Edited(Bytes frame, const std::function<void(Bytes&)>& edit, bool refresh = true) {
    edit(frame);
    if (refresh) Refresh(frame);
    return frame;
}

template <typename T>
std::vector<T> Concat(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<size_t> Range(size_t from, size_t to) {
    std::vector<size_t> r;
    for (size_t i = from; i < to; ++i) r.push_back(i);
    return r;
}

std::vector<Bytes> Coalesce(Coalescer& c, const std::vector<Bytes>& frames) {
    for (const Bytes& f : frames) c.Add(f);
    std::vector<Bytes> packets;
    for (Coalescer::Parts p : c.Finish()) packets.push_back(Joined(p));
    return packets;
}

TEST(OffloadCoalescer, GivesBackWhatWasCut) {
    const Shape v4{}, v6{true}, plain{false, false, false, false};
    struct Case {
        std::string name;
        Shape shape;
        size_t payload;
        uint16_t gsoSize;
        uint8_t flags;
    };
    const std::vector<Case> cases = {
        {"tcp4 64k timestamps", v4, 44 * 1448 + 1000, 1448, kAck | kPsh},
        {"tcp4 64k whole segments", v4, 45 * 1448, 1448, kAck},
        {"tcp6 64k", v6, 45 * 1428 + 1, 1428, kAck | kPsh},
        {"tcp4 without options", plain, 20 * 1460, 1460, kAck | kPsh},
        {"tcp4 two segments", v4, 1448 + 1, 1448, kAck},
    };
    Coalescer c;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Packet p = Build(k.shape, Pattern(k.payload, 9), k.gsoSize, k.flags);
        auto packets = Coalesce(c, Cut(p, 1500));
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(Hex(Bytes(packets[0].begin(), packets[0].begin() + static_cast<long>(kVnetHdrLength + p.payload))),
                  Hex(Bytes(p.bytes.begin(), p.bytes.begin() + static_cast<long>(kVnetHdrLength + p.payload))));
        EXPECT_EQ(packets[0], p.bytes);
    }
}

// Checks each packet against the group of input frames it should hold: a
// frame alone comes with an empty header as it is; joined ones are cut
// back by the Segmenter into exactly those frames.
void CheckGroups(const std::vector<Bytes>& frames, const std::vector<Bytes>& packets,
                 const std::vector<std::vector<size_t>>& groups) {
    ASSERT_EQ(packets.size(), groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        const Bytes& packet = packets[i];
        if (groups[i].size() == 1) {
            EXPECT_EQ(packet, Concat(Bytes(kVnetHdrLength, 0), frames[groups[i][0]]));
            continue;
        }
        VnetHdr h;
        ASSERT_TRUE(ParseVnetHdr(packet, h));
        std::span<const uint8_t> frame = std::span(packet).subspan(kVnetHdrLength);
        const Bytes& first = frames[groups[i][0]];
        FrameOffsets o = Offsets(first);
        const size_t tcpHeader = (first[o.l4 + 12] >> 4) * 4u;
        EXPECT_EQ(h.flags, kVnetNeedsCsum);
        EXPECT_EQ(h.gsoType, o.ipv6 ? kGsoTcpV6 : kGsoTcpV4);
        EXPECT_EQ(h.hdrLength, o.l4 + tcpHeader);
        EXPECT_EQ(h.gsoSize, o.end - o.l4 - tcpHeader);
        EXPECT_EQ(h.csumStart, o.l4);
        EXPECT_EQ(h.csumOffset, 16);
        FrameOffsets joined = Offsets(frame);
        EXPECT_EQ(joined.end, frame.size());
        if (!o.ipv6) {
            EXPECT_TRUE(Ipv4ChecksumHolds(frame, o.ip));
        }
        EXPECT_EQ(Be16(frame, o.l4 + 16), ChecksumFold(PseudoSum(frame, o.ip, o.ipv6, 6, frame.size() - o.l4)));

        Segmenter s;
        ASSERT_TRUE(s.Load(packet, 1500));
        Bytes out(2000);
        for (size_t member : groups[i]) {
            const Bytes& in = frames[member];
            size_t n = s.Next(out);
            // Without any Ethernet padding of the input.
            EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)),
                      Bytes(in.begin(), in.begin() + static_cast<long>(Offsets(in).end)))
                << "frame " << member;
        }
        EXPECT_EQ(s.Next(out), 0u);
    }
}

TEST(OffloadCoalescer, JoinsOnlyWhatFollows) {
    const Shape v4{}, v6{true}, vlan{false, false, true};
    const auto a = Flow(v4, 10, 1000);
    const auto b = Flow(v4, 10, 1000, 40001);
    const size_t tcp = kEthHeader + kV4Header;  // of the IPv4 frames
    auto at4 = [&](const std::vector<Bytes>& flow, Bytes changed) {
        auto frames = flow;
        frames[4] = std::move(changed);
        return frames;
    };
    std::vector<Bytes> interleaved;
    for (size_t i = 0; i < 10; ++i) interleaved.insert(interleaved.end(), {a[i], b[i]});
    std::vector<size_t> even, odd;
    for (size_t i = 0; i < 20; ++i) (i % 2 ? odd : even).push_back(i);
    Bytes udp = Cut(Build({false, true}, Pattern(300, 1), 0), 1500)[0];
    Bytes padded = Edited(a[9], [](Bytes& f) { f.resize(f.size() + 20, 0xAA); }, false);
    auto v6flow = Flow(v6, 10, 1000);
    const size_t tcp6 = kEthHeader + kV6Header;

    struct Case {
        std::string name;
        std::vector<Bytes> frames;
        std::vector<std::vector<size_t>> groups;
    };
    const std::vector<Case> cases = {
        {"one flow", a, {Range(0, 10)}},
        {"bad TCP checksum", at4(a, Edited(a[4], [](Bytes& f) { f.back() ^= 1; }, false)),
         {Range(0, 4), {4}, Range(5, 10)}},
        {"bad IPv4 checksum", at4(a, Edited(a[4], [](Bytes& f) { f[kEthHeader + 10] ^= 1; }, false)),
         {Range(0, 4), {4}, Range(5, 10)}},
        {"gap in the sequence", Concat(std::vector<Bytes>(a.begin(), a.begin() + 4),
                                       std::vector<Bytes>(a.begin() + 5, a.end())),
         {Range(0, 4), Range(4, 9)}},
        {"another ack", at4(a, Edited(a[4], [&](Bytes& f) { f[tcp + 11] ^= 1; })),
         {Range(0, 4), {4}, Range(5, 10)}},
        {"another window", at4(a, Edited(a[4], [&](Bytes& f) { f[tcp + 15] ^= 1; })),
         {Range(0, 4), {4}, Range(5, 10)}},
        {"PSH in the middle", at4(a, Edited(a[4], [&](Bytes& f) { f[tcp + 13] |= kPsh; })),
         {Range(0, 5), Range(5, 10)}},
        {"short one in the middle",
         at4(a, Edited(a[4], [&](Bytes& f) {
                 f.resize(f.size() - 500);
                 Put16(f, kEthHeader + 2, static_cast<uint16_t>(f.size() - kEthHeader));
             })),
         {Range(0, 5), Range(5, 10)}},
        {"no payload in the middle",
         at4(a, Edited(a[4], [&](Bytes& f) {
                 f.resize(tcp + 32);
                 Put16(f, kEthHeader + 2, static_cast<uint16_t>(f.size() - kEthHeader));
             })),
         {Range(0, 4), {4}, Range(5, 10)}},
        {"another TTL", at4(a, Edited(a[4], [](Bytes& f) { f[kEthHeader + 8] = 63; })),
         {Range(0, 4), {4}, Range(5, 10)}},
        {"other timestamps", at4(a, Edited(a[4], [&](Bytes& f) { f[tcp + 27] ^= 1; })),
         {Range(0, 4), {4}, Range(5, 10)}},
        {"another MAC", at4(a, Edited(a[4], [](Bytes& f) { f[0] ^= 2; }, false)),
         {Range(0, 4), {4}, Range(5, 10)}},
        {"SYN", at4(a, Edited(a[4], [&](Bytes& f) { f[tcp + 13] |= kSyn; })),
         {Range(0, 4), {4}, Range(5, 10)}},
        {"CWR on the first", Flow(v4, 10, 1000, 40000, kAck | kCwr), {{0}, Range(1, 10)}},
        {"FIN on the last", Flow(v4, 10, 1000, 40000, kAck | kFin), {Range(0, 9), {9}}},
        {"another flow between", interleaved, {even, odd}},
        {"UDP between", Concat(Concat(std::vector<Bytes>(a.begin(), a.begin() + 5), {udp}),
                               std::vector<Bytes>(a.begin() + 5, a.end())),
         {Concat(Range(0, 5), Range(6, 11)), {5}}},
        {"Ethernet padding", Concat(std::vector<Bytes>(a.begin(), a.end() - 1), {padded}), {Range(0, 10)}},
        {"at most 64 segments", Flow(v4, 70, 100), {Range(0, 64), Range(64, 70)}},
        {"at most 64 KiB", Flow(v4, 50, 1448), {Range(0, 45), Range(45, 50)}},
        {"IPv6", v6flow, {Range(0, 10)}},
        {"IPv6 bad checksum", at4(v6flow, Edited(v6flow[4], [](Bytes& f) { f.back() ^= 1; }, false)),
         {Range(0, 4), {4}, Range(5, 10)}},
        {"IPv6 flow label", at4(v6flow, Edited(v6flow[4], [](Bytes& f) { f[kEthHeader + 3] ^= 1; }, false)),
         {Range(0, 4), {4}, Range(5, 10)}},
        {"IPv6 other timestamps", at4(v6flow, Edited(v6flow[4], [&](Bytes& f) { f[tcp6 + 27] ^= 1; })),
         {Range(0, 4), {4}, Range(5, 10)}},
        {"tagged frames pass alone", Flow(vlan, 3, 1000), {{0}, {1}, {2}}},
    };
    Coalescer c;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CheckGroups(k.frames, Coalesce(c, k.frames), k.groups);
    }
}

TEST(OffloadCoalescer, BatchesAndNonTcpOrder) {
    Coalescer c;
    EXPECT_TRUE(c.Finish().empty());
    // Frames that are not TCP keep their order, and anything goes alone.
    const std::vector<Bytes> odd = {Bytes{}, Bytes(13, 1), Bytes(60, 0), Bytes{0, 1, 2}};
    EXPECT_EQ(Coalesce(c, odd).size(), odd.size());
    CheckGroups(odd, Coalesce(c, odd), {{0}, {1}, {2}, {3}});
    // Finish again gives the same; Add after it starts a new batch.
    auto a = Flow({}, 4, 1000);
    for (const Bytes& f : a) c.Add(f);
    auto first = c.Finish();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(c.Finish().size(), 1u);
    c.Add(a[0]);
    EXPECT_EQ(c.Finish().size(), 1u);
    EXPECT_EQ(Joined(c.Finish()[0]).size(), kVnetHdrLength + a[0].size());
    c.Add(a[1]);
    c.Clear();
    EXPECT_TRUE(c.Finish().empty());
}

}  // namespace
}  // namespace lumo::platform::offload
