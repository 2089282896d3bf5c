// BuildData + OnData of one frame: the per-frame cost of the tunnel on the
// sending and the receiving node (encryption, the LZO attempt, the header,
// decryption and the write of the frame to the adapter, which here drops it).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "client/tap.h"

namespace lumo::client {
namespace {

// An adapter that takes every frame and never has one to read: what the
// engine's own work costs, without a device's.
class DiscardingAdapter final : public platform::Adapter {
public:
    std::vector<std::string> Discover(const std::string&) override { return {"bench0"}; }
    bool Attach(const std::string&, int*) override { return true; }
    unsigned InterfaceIndex() const override { return 1; }
    std::optional<Mac> GetMac() override { return Mac{0x02, 0xAA, 0, 0, 0, 1}; }
    bool SetAddress(Ipv4, Ipv4) override { return true; }
    bool SetMediaConnected() override { return true; }
    bool SetMtu(unsigned) override { return true; }
    bool HasAddress(const Mac&, Ipv4) override { return true; }
    ssize_t ReadFrame(uint8_t*, size_t, const platform::Event& stop, int*, bool wait) override {
        if (!wait) return platform::kNoFrame;
        platform::WaitAny({&stop}, {}, platform::kWaitForever);
        return 0;
    }
    bool WaitReadable(const platform::Event& stop) override {
        platform::WaitAny({&stop}, {}, platform::kWaitForever);
        return false;
    }
    bool WriteFrame(const uint8_t*, size_t) override { return true; }
    void AddNeighbor(Ipv4, const Mac&) override {}
    void DeleteNeighbor(Ipv4, const Mac&) override {}
};

const Mac kPeerMac{0x02, 0xCC, 0, 0, 0, 2};

struct Bench {
    std::string root = std::filesystem::temp_directory_path().string() + "/bench-tunnel";
    platform::Log log{platform::Log::Console::kNone, false};
    platform::Registry registry{root};
    DiscardingAdapter adapter;
    platform::FixedHostInfo host{{}};
    Tap tap{TapEnv{.log = log, .registry = registry, .adapter = adapter, .host = host,
                   .clock = platform::SystemClock::Instance(), .adapterReadyWaitMs = 0}};
    Peer* peer = nullptr;
    const NetworkRecord* network = nullptr;

    Bench() {
        tap.WithTables([&](auto& networks, auto&) {
            NetworkRecord& n = networks["lan"];
            n.name = "lan";
            n.password = "secret-pass";
            network = &n;
            return 0;
        });
        {
            Tap::TableLock lock(tap);
            peer = tap.CreatePeerLocked(lock, {kPeerMac, MakeIpv4(10, 0, 0, 3), 0, 0, 0, 0}, "lan");
        }
        // With the adapter threads running, received frames go to the
        // adapter at once, as on a connected node.
        tap.StartTapDevice();
    }
    ~Bench() { std::filesystem::remove_all(root); }
};

void BM_BuildDataOnData(benchmark::State& state) {
    static Bench b;
    const size_t size = static_cast<size_t>(state.range(0));
    const bool random = state.range(1) != 0;
    std::vector<uint8_t> frame(size, 0);
    if (random) {
        std::mt19937 rng(1);
        for (auto& x : frame) x = static_cast<uint8_t>(rng());
    }
    // A frame of the peer's adapter: the receiver takes only those.
    std::copy(kPeerMac.begin(), kPeerMac.end(), frame.begin() + 6);
    Packet packet;
    for (auto _ : state) {
        {
            Tap::TableLock lock(b.tap);
            b.tap.BuildData(*b.peer, *b.network, frame, packet);
            proto::DataHeader h;
            proto::ParseDataHeader(packet, h);
            b.tap.OnDataLocked(lock, *b.peer, h, packet);
        }
        b.tap.DeliverFrames();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    state.counters["wire_bytes"] = static_cast<double>(packet.size());
}

BENCHMARK(BM_BuildDataOnData)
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
