// One frame through the data path of two nodes: DataPath::BuildData on the
// sender (peer lookup, encryption, the LZO attempt, the header) and
// DataPath::Receive on the receiver (the checks, decryption, the frame's
// source), the per-frame cost of the tunnel without sockets and adapters.
#include <benchmark/benchmark.h>

#include <random>

#include "client/data_path.h"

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

}  // namespace
}  // namespace lumo::client

BENCHMARK_MAIN();
