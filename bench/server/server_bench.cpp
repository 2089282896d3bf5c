// Load on a running LumoServer from loopback: simulated PCs register every
// 2 s while pairs of them send Data to each other through the server, for a
// bounded time. Prints registrations/s, relayed packets/s and the server's CPU
// time over the run.
//
// Usage: server_bench [--pcs N] [--seconds S] [--rate R] [--payload B]
//                     [--port P --pid PID]
//   --pcs      simulated PCs (default 200; the server takes at most 200)
//   --seconds  length of the measured run (default 10, at most 300)
//   --rate     Data packets per second each PC sends to its partner (default 50)
//   --payload  bytes of payload per Data packet (default 1024)
//   --port, --pid  use a server already running on 127.0.0.1:P with process
//              id PID (for its CPU time); otherwise the bench starts its own
//              LumoServer with a temporary data directory and stops it after.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/own_server.h"
#include "platform/event.h"
#include "platform/udp.h"
#include "protocol/packets.h"

using namespace lumo;
using namespace lumo::proto;
using Clock = std::chrono::steady_clock;

namespace {

// The PCs share this many sockets (what one wait can watch); the server tells
// PCs apart by their physical MACs and sends to whichever socket each last
// registered from.
constexpr size_t kSockets = 16;
constexpr int kRegisterPeriodMs = 2000;

struct Options {
    int pcs = 200;
    int seconds = 10;
    int rate = 50;
    int payload = 1024;
    uint16_t port = 0;
    pid_t pid = 0;
};

struct SimPc {
    Register reg;
    Ipv4 ip = 0;
    size_t socket = 0;
    size_t partner = 0;
    Clock::time_point registeredAt;  // last Register sent
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::optional<Options> ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        long v = std::strtol(argv[++i], nullptr, 10);
        if (a == "--pcs") o.pcs = static_cast<int>(std::clamp(v, 2L, 200L));
        else if (a == "--seconds") o.seconds = static_cast<int>(std::clamp(v, 1L, 300L));
        else if (a == "--rate") o.rate = static_cast<int>(std::clamp(v, 0L, 10000L));
        else if (a == "--payload") o.payload = static_cast<int>(std::clamp(v, 0L, 1500L));
        else if (a == "--port") o.port = static_cast<uint16_t>(v);
        else if (a == "--pid") o.pid = static_cast<pid_t>(v);
        else return std::nullopt;
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = ParseOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: %s [--pcs N] [--seconds S] [--rate R] [--payload B] [--port P --pid PID]\n",
                     argv[0]);
        return 2;
    }
    Options o = *options;
    bench::OwnServer own;
    if (o.port == 0) {
        o.port = platform::UdpSocket::Bind(platform::kLoopback, 0).LocalPort();
        if (!own.Start(LUMO_SERVER_PATH, o.port)) return 1;
        o.pid = own.pid();
    }
    const platform::Endpoint server{platform::kLoopback, o.port};

    std::vector<platform::UdpSocket> sockets;
    for (size_t i = 0; i < kSockets; ++i) {
        sockets.push_back(platform::UdpSocket::Bind(platform::kLoopback, 0));
        sockets.back().SetReceiveBuffer(8 << 20);
        sockets.back().SetSendBuffer(8 << 20);
    }
    const size_t n = static_cast<size_t>(o.pcs);
    std::vector<SimPc> pcs(n);
    std::map<Ipv4, size_t> byIp;
    for (size_t i = 0; i < n; ++i) {
        SimPc& pc = pcs[i];
        const auto b = static_cast<uint8_t>(i);
        pc.reg.nickname = "bench" + std::to_string(i);
        pc.reg.physicalMac = {0x02, 0x42, 0x45, 0x4E, 0x43, b};
        pc.reg.virtualMac = {0x00, 0xFF, 0x42, 0x00, 0x00, b};
        pc.reg.port = 10101;
        pc.socket = i % kSockets;
        pc.partner = i ^ 1u;
        if (pc.partner >= n) pc.partner = 0;
    }
    auto send = [&](const SimPc& pc, const std::vector<uint8_t>& p) {
        return sockets[pc.socket].SendTo(p.data(), p.size(), server);
    };
    // Counters, updated by drain().
    uint64_t resps = 0, relayed = 0, refusals = 0, others = 0;
    double latencySum = 0, latencyMax = 0;
    std::vector<uint8_t> buffer(65536);
    // Received in batches, so that the load generator's own system calls do
    // not bound what the server is shown.
    constexpr size_t kBatch = 64;
    constexpr size_t kSlot = 2048;
    std::vector<uint8_t> slots(kBatch * kSlot);
    std::vector<platform::InDatagram> in(kBatch);
    for (size_t i = 0; i < kBatch; ++i) {
        in[i].buffer = slots.data() + i * kSlot;
        in[i].capacity = kSlot;
    }
    auto tally = [&](std::span<const uint8_t> p) {
        switch (CommandOf(p)) {
            case kRegisterResp: {
                ++resps;
                auto it = byIp.find(wire::Reader(p).U32(regresp::kVirtualIp));
                if (it != byIp.end()) {
                    double l = Seconds(Clock::now() - pcs[it->second].registeredAt) * 1000;
                    latencySum += l;
                    latencyMax = std::max(latencyMax, l);
                }
                break;
            }
            case kData: ++relayed; break;
            case kControlReply: ++refusals; break;
            default: ++others;
        }
    };
    auto drain = [&] {
        for (auto& s : sockets)
            for (int got; (got = s.RecvMany(in)) > 0;)
                for (int k = 0; k < got; ++k) {
                    const platform::InDatagram& d = in[static_cast<size_t>(k)];
                    tally({d.buffer, std::min(d.length, d.capacity)});
                }
    };
    auto waitAny = [&](int ms) {
        std::vector<int> fds;
        for (auto& s : sockets) fds.push_back(s.fd());
        // WaitAny takes an initializer list of at most 16 descriptors.
        static_assert(kSockets == 16);
        platform::WaitAny({}, {fds[0], fds[1], fds[2], fds[3], fds[4], fds[5], fds[6], fds[7],
                               fds[8], fds[9], fds[10], fds[11], fds[12], fds[13], fds[14], fds[15]},
                          ms);
    };

    // Set-up: every PC registers and learns its address; pairs share a network.
    // A new PC is answered at its second Register.
    for (size_t i = 0; i < n; ++i) {
        send(pcs[i], BuildRegister(pcs[i].reg));
        send(pcs[i], BuildRegister(pcs[i].reg));
        const auto end = Clock::now() + std::chrono::seconds(5);
        bool got = false;
        while (!got && Clock::now() < end) {
            waitAny(100);
            platform::Endpoint from;
            bool truncated = false;
            ssize_t len = sockets[pcs[i].socket].RecvFrom(buffer.data(), buffer.size(), from,
                                                           &truncated, nullptr);
            if (len <= 0) continue;
            RegisterResp resp;
            std::span<const uint8_t> p(buffer.data(), static_cast<size_t>(len));
            if (CommandOf(p) == kControlReply) {
                std::fprintf(stderr, "registration of PC %zu refused (a full server?)\n", i);
                return 1;
            }
            if (CommandOf(p) == kRegisterResp && ParseRegisterResp(p, resp) &&
                resp.virtualMac == pcs[i].reg.virtualMac) {
                pcs[i].ip = resp.virtualIp;
                pcs[i].reg.virtualIp = resp.virtualIp;
                byIp[resp.virtualIp] = i;
                got = true;
            }
        }
        if (!got) {
            std::fprintf(stderr, "no answer to the registration of PC %zu\n", i);
            return 1;
        }
    }
    for (size_t i = 0; i + 1 < n; i += 2) {
        const std::string name = "pair" + std::to_string(i / 2);
        NetCommand c;
        c.command = kCreateNetwork;
        c.mac = pcs[i].reg.virtualMac;
        c.virtualIp = pcs[i].ip;
        c.name = name;
        send(pcs[i], BuildNetworkUpdate(c, {}));
        c.command = kJoinNetwork;
        c.mac = pcs[i + 1].reg.virtualMac;
        c.virtualIp = pcs[i + 1].ip;
        send(pcs[i + 1], BuildNetCommand(c));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    drain();
    resps = relayed = refusals = others = 0;
    latencySum = latencyMax = 0;

    std::vector<std::vector<uint8_t>> data(n);
    for (size_t i = 0; i < n; ++i) {
        std::vector<uint8_t>& p = data[i];
        p.assign(data::kHeaderSize + static_cast<size_t>(o.payload), 0xA5);
        wire::Writer w(p);
        w.U16(hdr::kLength, static_cast<uint16_t>(p.size()));
        w.U8(hdr::kCommand, kData);
        w.U8(data::kChannel, kChannelRelay);
        w.U8(data::kFlags, data::kFlagEncrypted);
        w.U8(data::kVersion, kProtocolVersion);
        w.U8(data::kFragIndex, 0);
        w.U8(data::kFragCount, 1);
        w.U32(data::kSenderIp, pcs[i].ip);
        w.U32(data::kReceiverIp, pcs[pcs[i].partner].ip);
    }

    // The measured run.
    const auto cpuStart = bench::CpuSeconds(o.pid);
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(o.seconds);
    uint64_t registrations = 0, dataSent = 0, sendFailures = 0;
    const double dataRate = static_cast<double>(o.rate) * static_cast<double>(n);
    std::vector<int64_t> nextRegister(n);
    for (size_t i = 0; i < n; ++i)
        nextRegister[i] = static_cast<int64_t>(i) * kRegisterPeriodMs / static_cast<int64_t>(n);
    size_t nextSender = 0;
    std::vector<std::vector<platform::OutDatagram>> outgoing(kSockets);
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
        for (size_t i = 0; i < n; ++i) {
            if (nextRegister[i] > elapsedMs) continue;
            pcs[i].registeredAt = now;
            if (!send(pcs[i], BuildRegister(pcs[i].reg))) ++sendFailures;
            ++registrations;
            nextRegister[i] += kRegisterPeriodMs;
        }
        const auto due = static_cast<uint64_t>(Seconds(now - start) * dataRate);
        // At most a few ms' worth per round, so receiving keeps up; each
        // socket sends its PCs' share in batches.
        for (auto& batch : outgoing) batch.clear();
        for (uint64_t k = 0; dataSent < due && k < 2000; ++k, ++dataSent) {
            outgoing[pcs[nextSender].socket].push_back(
                {data[nextSender].data(), data[nextSender].size(), server});
            nextSender = (nextSender + 1) % n;
        }
        for (size_t s = 0; s < kSockets; ++s)
            sendFailures += outgoing[s].size() - sockets[s].SendMany(outgoing[s]);
        drain();
        waitAny(1);
    }
    const double wall = Seconds(Clock::now() - start);
    const auto cpuEnd = bench::CpuSeconds(o.pid);
    // Collect what is still in flight, briefly.
    const auto settle = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < settle) {
        waitAny(50);
        drain();
    }

    std::printf("server_bench: %d PCs, %d s, Data %d/s per PC with %d payload bytes\n", o.pcs,
                o.seconds, o.rate, o.payload);
    std::printf("  registrations sent      %10llu  (%.1f/s)\n",
                static_cast<unsigned long long>(registrations), static_cast<double>(registrations) / wall);
    std::printf("  RegisterRESP received   %10llu  (%.1f/s), latency avg %.3f ms, max %.3f ms\n",
                static_cast<unsigned long long>(resps), static_cast<double>(resps) / wall,
                resps ? latencySum / static_cast<double>(resps) : 0.0, latencyMax);
    std::printf("  Data sent               %10llu  (%.1f/s)\n",
                static_cast<unsigned long long>(dataSent), static_cast<double>(dataSent) / wall);
    std::printf("  Data relayed, received  %10llu  (%.1f/s, %.2f%% of sent)\n",
                static_cast<unsigned long long>(relayed), static_cast<double>(relayed) / wall,
                dataSent ? 100.0 * static_cast<double>(relayed) / static_cast<double>(dataSent) : 0.0);
    std::printf("  refusals %llu, other packets %llu, send failures %llu\n",
                static_cast<unsigned long long>(refusals), static_cast<unsigned long long>(others),
                static_cast<unsigned long long>(sendFailures));
    if (cpuStart && cpuEnd)
        std::printf("  server CPU time         %10.2f s over %.2f s wall (%.1f%% of one core)\n",
                    *cpuEnd - *cpuStart, wall, 100.0 * (*cpuEnd - *cpuStart) / wall);
    else
        std::printf("  server CPU time         unknown (no readable /proc/%d/stat)\n", o.pid);
    return 0;
}
