/*
 * Test helpers that run real chat engines on per-process loopback addresses and record what they
 * report. A Node builds an engine whose event callback first appends the event and its arrival
 * time to the node's Recorder, then runs an optional reaction on the same engine. Tests then block
 * on Recorder::Wait with predicates built by Is. Contents and WriteRandomFile let tests compare
 * transferred files byte for byte.
 */
#include "chat_nodes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "platform/clock.h"

namespace lumo::testing {

using shell::chat::ChatEngine;
using shell::chat::Event;
using shell::chat::EventKind;

Ipv4 Address(uint8_t n) {
    // Chosen once per process from the pid mixed with a random_device draw, so the second and
    // third octets differ between test processes; the second octet stays in 10..249.
    static const Ipv4 base = [] {
        std::mt19937 rng(static_cast<uint32_t>(::getpid()) ^ std::random_device{}());
        return MakeIpv4(127, static_cast<uint8_t>(10 + rng() % 240), static_cast<uint8_t>(rng() % 256), 0);
    }();
    // n fills the last octet, which is 0 in base; e.g. Address(3) gives 127.x.y.3.
    return base | n;
}

void Recorder::Push(const Event& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
    // times_ is kept index for index with events_, which TimesOf relies on.
    times_.push_back(platform::SystemClock::Instance().NowMs());
    changed_.notify_all();
}

std::optional<Event> Recorder::Wait(const std::function<bool(const Event&)>& match, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Event> found;
    // The predicate runs once before any waiting, so an event recorded before the call matches at
    // once. Each wake rescans from the first event, so the earliest match is returned, and nullopt
    // after timeoutMs.
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const Event& e : events_)
            if (match(e)) {
                found = e;
                return true;
            }
        return false;
    });
    return found;
}

void Recorder::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
    times_.clear();
}

size_t Recorder::Count(const std::function<bool(const Event&)>& match) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), match));
}

std::vector<uint32_t> Recorder::TimesOf(const std::function<bool(const Event&)>& match) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint32_t> out;
    for (size_t i = 0; i < events_.size(); ++i)
        if (match(events_[i])) out.push_back(times_[i]);
    return out;
}

std::function<bool(const Event&)> Is(EventKind kind, Ipv4 peer) {
    return [kind, peer](const Event& e) { return e.kind == kind && (peer == 0 || e.peer == peer); };
}

Node::Node(uint8_t n, const std::string& root, std::function<void(ChatEngine&, const Event&)> react)
    : ip(Address(n)), dir(root + "/node" + std::to_string(n)) {
    std::filesystem::create_directories(dir);
    shell::chat::EngineConfig config;
    config.receiveDir = dir;
    config.timeouts.connectMs = 5000;
    // Each event is recorded before react runs, so a test waiting on it may wake while react is
    // still running. react reaches the engine through the member, which is assigned below.
    config.onEvent = [this, react](const Event& e) {
        events.Push(e);
        if (react) react(*engine, e);
    };
    engine = std::make_unique<ChatEngine>(config);
    const ChatEngine::BindResult r = engine->SetOwnIp(ip);
    // A failed bind is reported with both errors but does not stop construction, so the test goes
    // on with this node.
    EXPECT_TRUE(r.ok()) << r.udpError << " " << r.tcpError;
}

void AcceptEveryOffer(ChatEngine& engine, const Event& e) {
    // own marks offers this engine made; only offers from others are accepted.
    if (e.kind == EventKind::kFileOffered && !e.own) engine.AcceptFile(e.conversation, e.file);
}

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string WriteRandomFile(const std::string& path, size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string data(size, '\0');
    // Each byte is the low 8 bits of one generator output, so the same seed and size always give
    // the same data.
    for (char& c : data) c = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
}

}  // namespace lumo::testing
