// Chat engines for tests: each bound to its own 127.x.y.n, standing in for
// a virtual IP, on port 10108 as on the virtual LAN, with every event it
// reports recorded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/chat_engine.h"

namespace lumo::testing {

constexpr int kWaitMs = 20000;

// 127.x.y.n, with x and y fixed per test process, so that tests running
// side by side do not meet on port 10108.
Ipv4 Address(uint8_t n);

// Every event of one engine, in order, with the time it came.
class Recorder {
public:
    void Push(const shell::chat::Event& e);
    // The first event that matches, waiting at most `timeoutMs` for it.
    std::optional<shell::chat::Event> Wait(const std::function<bool(const shell::chat::Event&)>& match,
                                           int timeoutMs = kWaitMs);
    void Clear();
    size_t Count(const std::function<bool(const shell::chat::Event&)>& match);
    std::vector<uint32_t> TimesOf(const std::function<bool(const shell::chat::Event&)>& match);

private:
    std::mutex mutex_;  // guards events_ and times_
    std::condition_variable changed_;
    std::vector<shell::chat::Event> events_;
    std::vector<uint32_t> times_;
};

// Matches events of `kind`, from `peer` when it is not 0.
std::function<bool(const shell::chat::Event&)> Is(shell::chat::EventKind kind, Ipv4 peer = 0);

// One shell: an engine bound to Address(n) with its receive folder under
// `root` and its events; `react` runs on the engine's thread after each
// event is recorded.
struct Node {
    Node(uint8_t n, const std::string& root,
         std::function<void(shell::chat::ChatEngine&, const shell::chat::Event&)> react = {});
    Ipv4 ip;
    std::string dir;
    Recorder events;
    std::unique_ptr<shell::chat::ChatEngine> engine;  // last: gone before what its events reach
};

// A reaction that accepts every offer from others.
void AcceptEveryOffer(shell::chat::ChatEngine& engine, const shell::chat::Event& e);

std::string Contents(const std::string& path);
// Writes `size` pseudo-random bytes; returns them.
std::string WriteRandomFile(const std::string& path, size_t size, uint32_t seed);

}  // namespace lumo::testing
