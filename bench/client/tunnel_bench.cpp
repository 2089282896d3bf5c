// BuildData + OnData of one frame: the per-frame cost of the tunnel on the
// sending and the receiving node (encryption, the LZO attempt, the header,
// decryption and the hand-over to the adapter queue; the adapter thread is not
// running, so frames are queued, as the receive thread does while it starts).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "client/tap.h"

namespace lumo::client {
namespace {

struct Bench {
    std::string root = std::filesystem::temp_directory_path().string() + "/bench-tunnel";
    platform::Log log{platform::Log::Console::kNone, false};
    platform::Registry registry{root};
    platform::MemoryAdapter adapter{Mac{0x02, 0xAA, 0, 0, 0, 1}};
    platform::FixedHostInfo host{{}};
    Tap tap{TapEnv{.log = log, .registry = registry, .adapter = adapter, .host = host,
                   .clock = platform::SystemClock::Instance()}};
    Peer* peer = nullptr;

    Bench() {
        tap.WithTables([&](auto& networks, auto&) {
            NetworkRecord& n = networks["lan"];
            n.name = "lan";
            n.password = "secret-pass";
            peer = tap.CreatePeerLocked({Mac{0x02, 0xCC, 0, 0, 0, 2}, MakeIpv4(10, 0, 0, 3), 0, 0, 0, 0}, "lan");
            return 0;
        });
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
    Packet packet;
    size_t n = 0;
    for (auto _ : state) {
        b.tap.WithTables([&](auto& networks, auto&) {
            b.tap.BuildData(*b.peer, networks.at("lan"), frame, packet);
            b.tap.OnDataLocked(*b.peer, packet);
            return 0;
        });
        b.tap.DeliverFrames();
        // The adapter thread is not running: empty its queue now and then.
        if (++n % 1024 == 0) b.tap.StopTapThreads();
    }
    b.tap.StopTapThreads();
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
