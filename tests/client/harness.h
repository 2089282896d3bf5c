// Engines on loopback for tests: each node has its own registry directory,
// memory adapter, loopback "LAN" address and UDP port; a FakeServer is a
// real UDP socket in the test standing in for the coordination server.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/tap.h"
#include "platform/event.h"
#include "protocol/wire.h"

namespace lumo::client::testing {

// Collects every log message of one engine.
class LogWatch {
public:
    explicit LogWatch(platform::Log& log) {
        log.SetObserver([this](std::string_view m) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(m);
            cv_.notify_all();
        });
    }
    size_t Count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& l : lines_) n += l.find(text) != std::string::npos;
        return n;
    }
    // Waits until `text` has appeared `times` times, at most timeoutMs.
    bool WaitFor(const std::string& text, size_t times = 1, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            size_t n = 0;
            for (const auto& l : lines_) n += l.find(text) != std::string::npos;
            return n >= times;
        });
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;  // guards lines_
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// An Ethernet frame of pseudo-random bytes between two MACs.
inline std::vector<uint8_t> RandomFrame(size_t size, const Mac& to, const Mac& from, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> f(size);
    for (auto& b : f) b = static_cast<uint8_t>(rng());
    std::copy(to.begin(), to.end(), f.begin());
    std::copy(from.begin(), from.end(), f.begin() + 6);
    return f;
}

struct Datagram {
    std::vector<uint8_t> bytes;
    platform::Endpoint from;
};

// A UDP socket on 127.0.0.1 with blocking receive helpers.
class Socket {
public:
    explicit Socket(Ipv4 ip = platform::kLoopback) : ip_(ip), socket_(platform::UdpSocket::Bind(ip, 0)) {
        EXPECT_TRUE(socket_.valid());
    }
    platform::Endpoint endpoint() const { return {ip_, socket_.LocalPort()}; }
    uint16_t port() const { return socket_.LocalPort(); }
    void Send(std::span<const uint8_t> bytes, platform::Endpoint to) { socket_.SendTo(bytes.data(), bytes.size(), to); }
    std::optional<Datagram> Receive(int timeoutMs = 3000) {
        if (platform::WaitAny({}, {socket_.fd()}, timeoutMs) != 0) return std::nullopt;
        Datagram d;
        d.bytes.resize(65536);
        ssize_t n = socket_.RecvFrom(d.bytes.data(), d.bytes.size(), d.from, nullptr, nullptr);
        if (n < 0) return std::nullopt;
        d.bytes.resize(static_cast<size_t>(n));
        return d;
    }
    // The next datagram with this command code, skipping others.
    std::optional<Datagram> ReceiveCommand(uint8_t command, int timeoutMs = 3000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            auto d = Receive(static_cast<int>(left.count()) + 1);
            if (!d) return std::nullopt;
            if (d->bytes.size() > 2 && d->bytes[2] == command) return d;
        }
        return std::nullopt;
    }
    void Drain() {
        while (Receive(0)) {
        }
    }

private:
    Ipv4 ip_;
    platform::UdpSocket socket_;
};

// Stands in for the coordination server: answers nothing by itself, but
// relays Probe, ProbeReply, Data and control replies by virtual IP as the
// server does (Data marked relayed), and keeps a copy of every relayed Data.
class RelayServer {
public:
    RelayServer() : thread_([this] { Run(); }) {}
    ~RelayServer() {
        stop_.Set();
        thread_.join();
    }
    platform::Endpoint endpoint() const { return {platform::kLoopback, socket_.LocalPort()}; }
    void Route(Ipv4 virtualIp, platform::Endpoint to) {
        std::lock_guard<std::mutex> lock(mutex_);
        routes_[virtualIp] = to;
    }
    void Send(std::span<const uint8_t> bytes, platform::Endpoint to) { socket_.SendTo(bytes.data(), bytes.size(), to); }
    // Relayed (or received) packets with this command code, once there are
    // at least `count` of them or after timeoutMs.
    std::vector<std::vector<uint8_t>> Relayed(uint8_t command, size_t count = 0, int timeoutMs = 3000) {
        return Filter(relayed_, command, count, timeoutMs);
    }
    std::vector<std::vector<uint8_t>> Received(uint8_t command, size_t count = 0, int timeoutMs = 3000) {
        return Filter(received_, command, count, timeoutMs);
    }

private:
    std::vector<std::vector<uint8_t>> Filter(const std::vector<std::vector<uint8_t>>& list, uint8_t command,
                                             size_t count, int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::vector<std::vector<uint8_t>> out;
        cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            out.clear();
            for (const auto& p : list)
                if (p[2] == command) out.push_back(p);
            return out.size() >= count;
        });
        return out;
    }
    void Run() {
        platform::UdpSocket& s = socket_;
        std::vector<uint8_t> buffer(65536);
        while (platform::WaitAny({&stop_}, {s.fd()}, platform::kWaitForever) == 1) {
            platform::Endpoint from;
            ssize_t n = s.RecvFrom(buffer.data(), buffer.size(), from, nullptr, nullptr);
            if (n < 4) continue;
            std::vector<uint8_t> p(buffer.begin(), buffer.begin() + n);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(p);
                cv_.notify_all();
            }
            wire::Reader r(p);
            size_t routeAt = 0;
            switch (p[2]) {
                case proto::kProbe:
                case proto::kProbeReply: routeAt = proto::probe::kReceiverIp; break;
                case proto::kData: routeAt = proto::data::kReceiverIp; break;
                case proto::kControlReply: routeAt = proto::ctl::kTargetIp; break;
                default: continue;
            }
            const Ipv4 to = r.U32(routeAt);
            if (!r.ok()) continue;
            if (p[2] == proto::kData && p.size() > proto::data::kFlags) p[proto::data::kFlags] |= proto::data::kFlagRelayed;
            std::lock_guard<std::mutex> lock(mutex_);
            relayed_.push_back(p);
            cv_.notify_all();
            auto route = routes_.find(to);
            if (route != routes_.end()) s.SendTo(p.data(), p.size(), route->second);
        }
    }
    platform::UdpSocket socket_ = platform::UdpSocket::Bind(platform::kLoopback, 0);
    platform::Event stop_;
    std::mutex mutex_;  // guards routes_, received_ and relayed_
    std::condition_variable cv_;
    std::map<Ipv4, platform::Endpoint> routes_;
    std::vector<std::vector<uint8_t>> received_;
    std::vector<std::vector<uint8_t>> relayed_;
    std::thread thread_;
};

// One client engine with everything it needs, on loopback. Its log keeps
// time by the test's clock, so that a test decides when a limited line of a
// kind may come again. Local sockets belong to root as far as the engine
// can tell, unless a test gives `owners` of its own.
class Node {
public:
    // `index` makes the node's MAC, LAN address (127.0.0.<10+index>) and registry distinct.
    // `adapter`, when given, stands in for the memory adapter as the engine's;
    // the engine waits at most `readyWaitMs` for the host to show its address.
    Node(int index, platform::Endpoint server, const platform::Clock& clock,
         const std::string& nickname = "", platform::SocketOwners* owners = nullptr,
         platform::Adapter* adapter = nullptr, uint32_t readyWaitMs = 1000)
        : index_(index),
          root_(::testing::TempDir() + "/node-" + std::to_string(::getpid()) + "-" + std::to_string(index) + "-" +
                std::to_string(counter_++)),
          log_(platform::Log::Console::kNone, false, clock),
          registry_(root_),
          adapter_(Mac{0x02, 0xAA, 0, 0, 0, static_cast<uint8_t>(index)}),
          host_(platform::PhysicalAddress{Mac{0x02, 0xBB, 0, 0, 0, static_cast<uint8_t>(index)},
                                          MakeIpv4(127, 0, 0, static_cast<uint8_t>(10 + index))}),
          watch_(log_) {
        std::filesystem::remove_all(root_);
        registry_.SetString(kConfigKey, "serverAddr", IpText(server.ip));
        registry_.SetDword(kConfigKey, "serverPort", server.port);
        if (!nickname.empty()) registry_.SetString(kConfigKey, "nickname", nickname);
        TapEnv env{.log = log_, .registry = registry_, .adapter = adapter ? *adapter : adapter_, .host = host_,
                   .clock = clock};
        env.socketOwners = owners ? owners : &rootOwners_;
        env.servicePort = 0;  // any free port
        // Bound to a loopback address, the kernel refuses any send to a
        // non-loopback one, whatever a test or fuzz input makes the engine do.
        env.bindIp = lanIp();
        env.adapterReadyWaitMs = readyWaitMs;
        tap_ = std::make_unique<Tap>(env);
    }
    ~Node() {
        tap_.reset();
        std::filesystem::remove_all(root_);
    }
    bool Start() { return tap_->OpenTapDevice() && tap_->StartSocket(); }

    Tap& tap() { return *tap_; }
    LogWatch& log() { return watch_; }
    platform::MemoryAdapter& adapter() { return adapter_; }
    platform::Registry& registry() { return registry_; }
    Ipv4 lanIp() const { return MakeIpv4(127, 0, 0, static_cast<uint8_t>(10 + index_)); }
    int index() const { return index_; }
    platform::Endpoint endpoint() const { return {lanIp(), tap_->ServicePort()}; }
    // The peer entry the server would list for this node.
    proto::PeerEntry Entry(Ipv4 virtualIp) const {
        return {tap_->VirtualMac(), virtualIp, lanIp(), tap_->ServicePort(), lanIp(), tap_->ServicePort()};
    }

private:
    static inline int counter_ = 0;
    int index_;
    std::string root_;
    platform::Log log_;
    platform::FixedSocketOwners rootOwners_{0};
    platform::Registry registry_;
    platform::MemoryAdapter adapter_;
    platform::FixedHostInfo host_;
    LogWatch watch_;
    std::unique_ptr<Tap> tap_;
};

}  // namespace lumo::client::testing
