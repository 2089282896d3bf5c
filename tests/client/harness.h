// Engines on loopback for tests: each node has its own registry directory,
// memory adapter, loopback "LAN" address and UDP port; a FakeServer is a
// real UDP socket in the test standing in for the coordination server.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/tap.h"
#include "platform/event.h"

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

struct Datagram {
    std::vector<uint8_t> bytes;
    platform::Endpoint from;
};

// A UDP socket on 127.0.0.1 with blocking receive helpers.
class Socket {
public:
    explicit Socket(Ipv4 ip = platform::kLoopback) : socket_(platform::UdpSocket::Bind(ip, 0)) {
        EXPECT_TRUE(socket_.valid());
    }
    platform::Endpoint endpoint() const { return {platform::kLoopback, socket_.LocalPort()}; }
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
    platform::UdpSocket socket_;
};

// One client engine with everything it needs, on loopback.
class Node {
public:
    // `index` makes the node's MAC, LAN address (127.0.0.<10+index>) and registry distinct.
    Node(int index, platform::Endpoint server, const platform::Clock& clock,
         const std::string& nickname = "")
        : index_(index),
          root_(::testing::TempDir() + "/node-" + std::to_string(::getpid()) + "-" + std::to_string(index) + "-" +
                std::to_string(counter_++)),
          registry_(root_),
          adapter_(Mac{0x02, 0xAA, 0, 0, 0, static_cast<uint8_t>(index)}),
          host_(platform::PhysicalAddress{Mac{0x02, 0xBB, 0, 0, 0, static_cast<uint8_t>(index)},
                                          MakeIpv4(127, 0, 0, static_cast<uint8_t>(10 + index))}),
          watch_(log_) {
        std::filesystem::remove_all(root_);
        registry_.SetString(kConfigKey, "serverAddr", IpText(server.ip));
        registry_.SetDword(kConfigKey, "serverPort", server.port);
        if (!nickname.empty()) registry_.SetString(kConfigKey, "nickname", nickname);
        TapEnv env{.log = log_, .registry = registry_, .adapter = adapter_, .host = host_, .clock = clock};
        env.servicePort = 0;  // any free port
        env.adapterReadyWaitMs = 1000;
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
    Ipv4 lanIp() const { return MakeIpv4(127, 0, 0, static_cast<uint8_t>(10 + index())); }
    int index() const { return index_; }
    platform::Endpoint endpoint() const { return {platform::kLoopback, tap_->ServicePort()}; }
    // The peer entry the server would list for this node.
    proto::PeerEntry Entry(Ipv4 virtualIp) const {
        return {tap_->VirtualMac(), virtualIp, platform::kLoopback, tap_->ServicePort(),
                MakeIpv4(127, 0, 0, static_cast<uint8_t>(10 + index())), tap_->ServicePort()};
    }

private:
    static inline int counter_ = 0;
    int index_;
    std::string root_;
    platform::Log log_{platform::Log::Console::kNone, false};
    platform::Registry registry_;
    platform::MemoryAdapter adapter_;
    platform::FixedHostInfo host_;
    LogWatch watch_;
    std::unique_ptr<Tap> tap_;
};

}  // namespace lumo::client::testing
