// One frame through the data path of two nodes: DataPath::BuildData on the
// sender (peer lookup, encryption, the LZO attempt, the header) and
// DataPath::Receive on the receiver (the checks, decryption, the frame's
// source), the per-frame cost of the tunnel without sockets and adapters;
// and the adapter's side of a TCP stream: one 64 KiB segment cut into
// frames, and the frames of one joined again before they are written.
#include <benchmark/benchmark.h>

#include <random>

#include "client/data_path.h"
#include "platform/adapter.h"
#include "platform/tap_offload.h"

namespace lumo::client {
namespace {

struct Node {
    PeerTable table;
    platform::Log log{platform::Log::Console::kNone, false};
    DataPath path{table, log};
    FrameCodec codec;
    DataOutput out;
};

const Mac kMacA{0x02, 0xAA, 0, 0, 0, 1}, kMacB{0x02, 0xAA, 0, 0, 0, 2};
constexpr Ipv4 kIpA = MakeIpv4(10, 0, 0, 2), kIpB = MakeIpv4(10, 0, 0, 3);
const platform::Endpoint kAtA{MakeIpv4(198, 18, 0, 2), 10101}, kAtB{MakeIpv4(198, 18, 0, 3), 10101};

// `self` knows `other` as its peer in the network "lan".
void Join(Node& self, Ipv4 selfIp, const Mac& selfMac, Ipv4 otherIp, const Mac& otherMac, platform::Endpoint at) {
    PeerTable::Locked t(self.table);
    t.self().virtualIp = selfIp;
    t.self().virtualMac = selfMac;
    NetworkRecord& n = t.networks()["lan"];
    n.name = "lan";
    n.password = "secret-pass";
    Peer& peer = t.Add({otherMac, otherIp, at.ip, at.port, at.ip, at.port}, 0);
    peer.networks.insert("lan");
    peer.sendChannel = proto::kChannelLan;
    n.peers[otherIp] = &peer;
}

void BM_BuildDataReceive(benchmark::State& state) {
    static Node a, b;
    static const bool joined = (Join(a, kIpA, kMacA, kIpB, kMacB, kAtB), Join(b, kIpB, kMacB, kIpA, kMacA, kAtA), true);
    (void)joined;
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> frame(size, 0);
    if (state.range(1) != 0) {
        std::mt19937 rng(1);
        for (auto& x : frame) x = static_cast<uint8_t>(rng());
    }
    std::copy(kMacB.begin(), kMacB.end(), frame.begin());
    std::copy(kMacA.begin(), kMacA.end(), frame.begin() + 6);
    Packet packet;
    size_t delivered = 0;
    for (auto _ : state) {
        a.path.BuildData(a.codec, frame, 0, packet);
        b.out.Clear();
        b.path.Receive(b.codec, packet, kAtA, 0, b.out);
        delivered += b.out.frames.size();
        for (Packet& f : b.out.frames) b.out.spares.push_back(std::move(f));
        b.out.frames.clear();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["wire_bytes"] = static_cast<double>(packet.size());
    state.counters["delivered"] = static_cast<double>(delivered) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_BuildDataReceive)
    ->ArgNames({"frame", "random"})
    ->Args({64, 1})
    ->Args({64, 0})
    ->Args({512, 1})
    ->Args({512, 0})
    ->Args({1500, 1})
    ->Args({1500, 0});

// One segment of a TCP stream as the host hands it to the adapter: a 64 KiB
// IPv4 packet with a virtio-net header for GSO and an open checksum.
std::vector<uint8_t> StreamSegment(size_t payload, unsigned mtu) {
    namespace o = platform::offload;
    constexpr size_t kEth = 14, kIp = 20, kTcp = 20;
    std::vector<uint8_t> packet(o::kVnetHdrLength + kEth + kIp + kTcp + payload);
    o::VnetHdr h;
    h.flags = o::kVnetNeedsCsum;
    h.gsoType = o::kGsoTcpV4;
    h.hdrLength = kEth + kIp + kTcp;
    h.gsoSize = static_cast<uint16_t>(mtu - kIp - kTcp);
    h.csumStart = kEth + kIp;
    h.csumOffset = 16;
    o::WriteVnetHdr(h, packet);
    const std::span<uint8_t> frame = std::span(packet).subspan(o::kVnetHdrLength);
    std::copy(kMacB.begin(), kMacB.end(), frame.begin());
    std::copy(kMacA.begin(), kMacA.end(), frame.begin() + 6);
    wire::Writer w(frame);
    o::WriteBe16(w, 12, 0x0800);
    w.U8(kEth, 0x45);
    o::WriteBe16(w, kEth + 2, static_cast<uint16_t>(kIp + kTcp + payload));
    w.U8(kEth + 8, 64);
    w.U8(kEth + 9, 6);
    o::WriteBe32(w, kEth + 12, kIpA);
    o::WriteBe32(w, kEth + 16, kIpB);
    o::WriteBe16(w, kEth + kIp, 40000);
    o::WriteBe16(w, kEth + kIp + 2, 5201);
    o::WriteBe32(w, kEth + kIp + 4, 1);
    w.U8(kEth + kIp + 12, 0x50);
    w.U8(kEth + kIp + 13, 0x10);  // ACK
    o::WriteBe16(w, kEth + kIp + 14, 0xFFFF);
    std::mt19937 rng(1);
    for (size_t i = kEth + kIp + kTcp; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(rng());
    return packet;
}

// The frames a receiver writes for such a segment: cut by the Segmenter as
// the sender's adapter cuts it, so that each has its real checksums.
std::vector<std::vector<uint8_t>> StreamFrames(size_t payload, unsigned mtu) {
    const std::vector<uint8_t> packet = StreamSegment(payload, mtu);
    platform::offload::Segmenter cut;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> out(platform::kMaxFrame);
    if (!cut.Load(packet, mtu)) return frames;
    while (size_t n = cut.Next(out)) frames.emplace_back(out.begin(), out.begin() + static_cast<long>(n));
    return frames;
}

void BM_CutStream(benchmark::State& state) {
    const std::vector<uint8_t> packet = StreamSegment(static_cast<size_t>(state.range(0)), 1420);
    platform::offload::Segmenter cut;
    std::vector<uint8_t> out(platform::kMaxFrame);
    size_t frames = 0;
    for (auto _ : state) {
        cut.Load(packet, 1420);
        while (cut.Next(out) != 0) ++frames;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packet.size()));
    state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_CutStream)->ArgName("payload")->Arg(64000)->Arg(8000);

void BM_CoalesceStream(benchmark::State& state) {
    const auto frames = StreamFrames(static_cast<size_t>(state.range(0)), 1420);
    platform::offload::Coalescer c;
    size_t bytes = 0;
    for (const auto& f : frames) bytes += f.size();
    for (auto _ : state) {
        for (const auto& f : frames) c.Add(f);
        benchmark::DoNotOptimize(c.Finish().size());
    }
    c.Clear();
    for (const auto& f : frames) c.Add(f);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["frames"] = static_cast<double>(frames.size());
    state.counters["packets"] = static_cast<double>(c.Finish().size());
}

BENCHMARK(BM_CoalesceStream)->ArgName("payload")->Arg(64000)->Arg(8000);

}  // namespace
}  // namespace lumo::client

BENCHMARK_MAIN();
