// A stand-in for the client service's control side on a real loopback UDP
// socket: answers each ShellHello with a StateReport, records every other
// datagram, runs per-command reactions and sends control replies and join
// requests to the shell address (the source of the last ShellHello).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/udp.h"
#include "protocol/packets.h"
#include "shell/core/answers.h"

namespace lumo::testing {

class FakeService {
public:
    // Runs on the fake's thread with the command as received; it may change
    // the state or send to the shell through `service`.
    using Reaction = std::function<void(std::span<const uint8_t> command, FakeService& service)>;

    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    platform::Endpoint endpoint() const { return {platform::kLoopback, port_}; }
    uint16_t port() const { return port_; }
    std::string address() const;  // "127.0.0.1:<port>"

    void SetState(const proto::StateReport& state);
    proto::StateReport State();
    // Changes the state under the fake's lock (from a reaction or a test).
    void EditState(const std::function<void(proto::StateReport&)>& edit);
    // false: ShellHellos are recorded but not answered.
    void SetAnswering(bool answering);
    void OnCommand(uint8_t code, Reaction reaction);

    bool SendToShell(const std::vector<uint8_t>& datagram);

    // Every datagram but ShellHello, in arrival order.
    std::vector<std::vector<uint8_t>> Commands();
    // The first recorded command with this code, waiting at most `timeoutMs`.
    std::optional<std::vector<uint8_t>> WaitCommand(uint8_t code, int timeoutMs);
    // True once `count` commands (ShellHellos) have arrived, waiting at most `timeoutMs`.
    bool WaitCommandCount(size_t count, int timeoutMs);
    bool WaitHellos(size_t count, int timeoutMs);
    size_t Hellos();
    std::string LastHelloNickname();

private:
    void Run();

    platform::UdpSocket socket_;
    uint16_t port_ = 0;
    platform::Event stop_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    proto::StateReport state_;
    bool answering_ = true;
    std::map<uint8_t, Reaction> reactions_;
    std::vector<std::vector<uint8_t>> commands_;
    std::optional<platform::Endpoint> shell_;
    size_t hellos_ = 0;
    std::string helloNickname_;
    std::thread thread_;  // last: starts after everything it uses exists
};

// A report of one connected node: MAC 02-11-22-33-44-55, 10.0.0.2, public
// 198.18.0.5:10101, LAN 198.18.1.5:10101, in no network.
proto::StateReport ConnectedState();

// A control reply of `kind` with the fields `set` fills in.
shell::ControlReply Reply(uint8_t kind, const std::function<void(shell::ControlReply&)>& set = {});

// Hand-written expected bytes: hex digits (spaces ignored), zero runs, texts
// in zero-filled fields.
class Bytes {
public:
    Bytes& Hex(std::string_view hex);
    Bytes& Zeros(size_t n);
    Bytes& Text(std::string_view text, size_t field);
    operator std::vector<uint8_t>() const { return bytes_; }  // NOLINT: reads as a literal
    const std::vector<uint8_t>& get() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};
std::string HexOf(std::span<const uint8_t> bytes);

}  // namespace lumo::testing
