// Batched sends and receives on real loopback sockets, with the kernel's
// segmentation and coalescing offloads on and off: whatever the kernel joins
// on the way, the receiver gets the same datagrams, in order.
#include "platform/udp.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/event.h"
#include "platform/offloads.h"

namespace lumo::platform {
namespace {

// ReceiveAll gives up once the socket has been quiet this long.
constexpr int kWaitMs = 2000;

// Datagram `i` of a test: its number in the first bytes, then a pattern.
std::vector<uint8_t> Payload(size_t i, size_t length) {
    // Byte k of datagram i is (i * 31 + k) mod 256. For example, datagram 2 starts with 62, so a
    // datagram swapped with its neighbour or merged into it does not compare equal.
    std::vector<uint8_t> p(length);
    for (size_t k = 0; k < length; ++k) p[k] = static_cast<uint8_t>(i * 31 + k);
    return p;
}

struct Received {
    std::vector<uint8_t> bytes;
    Endpoint from;
};

// Reads until `count` datagrams came or nothing more comes for a while.
std::vector<Received> ReceiveAll(const UdpSocket& s, size_t count, size_t* coalesced = nullptr) {
    // Eight slots of kMaxSegmentBytes each. A receive that does not fit its slot fails the
    // truncation check.
    std::vector<uint8_t> storage(8 * kMaxSegmentBytes);
    std::vector<InDatagram> batch(8);
    for (size_t i = 0; i < batch.size(); ++i) {
        batch[i].buffer = storage.data() + i * kMaxSegmentBytes;
        batch[i].capacity = kMaxSegmentBytes;
    }
    std::vector<Received> got;
    Event never;
    // never is never set, so a result of 1 means the socket is readable. A timeout ends the loop.
    while (got.size() < count && WaitAny({&never}, {s.fd()}, kWaitMs) == 1) {
        int n = s.RecvMany(batch);
        for (int i = 0; i < n; ++i) {
            const InDatagram& d = batch[static_cast<size_t>(i)];
            EXPECT_FALSE(d.truncated);
            // A non-zero segmentSize marks a coalesced receive. This counts receives, not the
            // datagrams inside them.
            if (coalesced && d.segmentSize != 0) ++*coalesced;
            // Each piece from the split is tagged with the sender of the whole receive.
            ForEachDatagram(d, [&](std::span<uint8_t> one) { got.push_back({{one.begin(), one.end()}, d.from}); });
        }
    }
    return got;
}

struct Case {
    const char* name;
    bool segmentSends;
    bool coalesceReceives;
};

// Runs once for each Case, with send segmentation and receive coalescing each on or off.
class UdpOffloads : public ::testing::TestWithParam<Case> {};

// Runs of equal datagrams, a shorter one ending a run, a longer one
// starting the next, two receivers taking turns, and single datagrams.
TEST_P(UdpOffloads, EveryDatagramArrivesWholeAndInOrder) {
    const Case c = GetParam();
    UdpSocket sender = UdpSocket::Bind(kLoopback, 0);
    UdpSocket a = UdpSocket::Bind(kLoopback, 0);
    UdpSocket b = UdpSocket::Bind(kLoopback, 0);
    ASSERT_TRUE(sender.valid() && a.valid() && b.valid());
    if (c.segmentSends) {
        ASSERT_TRUE(sender.EnableSendSegmentation());
    }
    if (c.coalesceReceives) {
        ASSERT_TRUE(a.EnableReceiveCoalescing());
        ASSERT_TRUE(b.EnableReceiveCoalescing());
    }
    // 105 datagrams of up to 1400 bytes go to a, about 140 KB. The larger buffer keeps them from
    // being dropped before they are read.
    ASSERT_EQ(a.SetReceiveBuffer(8 << 20), 0);
    const Endpoint toA{kLoopback, a.LocalPort()}, toB{kLoopback, b.LocalPort()};
    struct Planned {
        size_t length;
        Endpoint to;
    };
    std::vector<Planned> plan;
    // Runs of equal length are what one segmented send can carry. The last segment may be shorter,
    // so 700 can end a run, while the longer 1500 has to start a new one.
    for (int i = 0; i < 100; ++i) plan.push_back({1400, toA});  // more than one send's worth
    plan.push_back({700, toA});                                 // ends the run
    plan.push_back({1400, toA});
    for (int i = 0; i < 5; ++i) plan.push_back({1200, i % 2 ? toA : toB});
    for (int i = 0; i < 3; ++i) plan.push_back({1400, toB});
    plan.push_back({1500, toB});  // longer than the run before
    plan.push_back({1, toA});

    std::vector<std::vector<uint8_t>> payloads;
    std::vector<OutDatagram> out;
    for (size_t i = 0; i < plan.size(); ++i) payloads.push_back(Payload(i, plan[i].length));
    for (size_t i = 0; i < plan.size(); ++i) out.push_back({payloads[i].data(), payloads[i].size(), plan[i].to});
    int error = 0;
    ASSERT_EQ(sender.SendMany(out, &error), out.size()) << error;
    EXPECT_EQ(sender.SendSegmentation(), c.segmentSends);

    // a gets 100 + 1 + 1 + 2 + 1 = 105 datagrams and b gets 3 + 3 + 1 = 7, 112 in all.
    size_t forA = 0;
    for (const Planned& p : plan) forA += p.to == toA;
    size_t coalesced = 0;
    std::vector<Received> gotA = ReceiveAll(a, forA, &coalesced);
    std::vector<Received> gotB = ReceiveAll(b, plan.size() - forA);
    ASSERT_EQ(gotA.size(), forA);
    ASSERT_EQ(gotB.size(), plan.size() - forA);
    size_t ia = 0, ib = 0;
    // Walking the plan in order and taking each receiver's next datagram checks both content and
    // order per receiver.
    for (size_t i = 0; i < plan.size(); ++i) {
        const Received& r = plan[i].to == toA ? gotA[ia++] : gotB[ib++];
        EXPECT_EQ(r.bytes, payloads[i]) << "datagram " << i;
        EXPECT_EQ(r.from.port, sender.LocalPort());
    }
    // On loopback a segmented send arrives as one piece where the receiver
    // coalesces.
    if (c.segmentSends && c.coalesceReceives) {
        EXPECT_GT(coalesced, 0u);
    }
    // With coalescing off, no receive may report a segment size.
    if (!c.coalesceReceives) {
        EXPECT_EQ(coalesced, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Offloads, UdpOffloads,
                         ::testing::Values(Case{"plain", false, false}, Case{"segmented", true, false},
                                           Case{"coalesced", false, true}, Case{"both", true, true}),
                         [](const auto& param) { return std::string(param.param.name); });

// 2500 bytes in segments of 1000 split into 1000, 1000 and 500, back to back in the buffer. A
// segmentSize of 0 gives the whole 2500 as one piece, and a length of 0 gives none.
TEST(UdpOffloads, ACoalescedReceiveSplitsIntoItsDatagrams) {
    std::vector<uint8_t> bytes(3000);
    InDatagram d;
    d.buffer = bytes.data();
    d.capacity = bytes.size();
    d.length = 2500;
    d.segmentSize = 1000;
    std::vector<size_t> lengths;
    ForEachDatagram(d, [&](std::span<uint8_t> one) {
        EXPECT_EQ(one.data(), bytes.data() + 1000 * lengths.size());
        lengths.push_back(one.size());
    });
    EXPECT_EQ(lengths, (std::vector<size_t>{1000, 1000, 500}));
    d.segmentSize = 0;
    lengths.clear();
    ForEachDatagram(d, [&](std::span<uint8_t> one) { lengths.push_back(one.size()); });
    EXPECT_EQ(lengths, (std::vector<size_t>{2500}));
    d.length = 0;
    lengths.clear();
    ForEachDatagram(d, [&](std::span<uint8_t> one) { lengths.push_back(one.size()); });
    EXPECT_TRUE(lengths.empty());
}

// Names are comma-separated. A trailing comma and repeated names are accepted, while any unknown
// name makes the whole result nullopt. A default Offloads has all four on, and OffloadsText lists
// the ones on in a fixed order, or "none".
TEST(Offloads, SwitchedOffByName) {
    const Offloads all;
    EXPECT_EQ(OffloadsWithout(""), all);
    EXPECT_EQ(OffloadsWithout("all"), (Offloads{false, false, false, false}));
    EXPECT_EQ(OffloadsWithout("udp-segments"), (Offloads{true, true, false, true}));
    EXPECT_EQ(OffloadsWithout("tap-segments,tap-coalesce,"), (Offloads{false, false, true, true}));
    EXPECT_EQ(OffloadsWithout("udp-coalesce,udp-coalesce"), (Offloads{true, true, true, false}));
    EXPECT_EQ(OffloadsWithout("tso"), std::nullopt);
    EXPECT_EQ(OffloadsWithout("tap-segments,bogus"), std::nullopt);
    EXPECT_EQ(OffloadsText(all), "tap-segments,tap-coalesce,udp-segments,udp-coalesce");
    EXPECT_EQ(OffloadsText(*OffloadsWithout("tap-coalesce,udp-segments")), "tap-segments,udp-coalesce");
    EXPECT_EQ(OffloadsText(*OffloadsWithout("all")), "none");
}

}  // namespace
}  // namespace lumo::platform
