// A simulated Internet for tests: hosts with addresses, NATs in front of
// some of them, cables with loss, delay, jitter and duplication, and
// partitions between two hosts. Single-threaded and driven by a virtual
// clock: a datagram is an event in a queue ordered by delivery time, and the
// same seed gives the same run. Nothing here touches a real socket.
//
// A NAT maps each inner endpoint to one public port whatever the
// destination (endpoint-independent mapping), and lets in only what comes
// from an endpoint that inner endpoint has sent to (address- and
// port-dependent filtering): a direct path between two NATed hosts opens
// only when both sides send to each other (hole punching). Hosts behind
// the same NAT share its LAN and reach each other there directly.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/udp.h"

namespace lumo::natlab {

using platform::Endpoint;

struct Cable {
    double loss = 0;         // chance that a datagram is lost on this cable
    uint32_t delayMs = 2;    // one way
    uint32_t jitterMs = 0;   // plus a delay drawn from [0, jitterMs]: datagrams overtake each other
    double duplicate = 0;    // chance that a datagram arrives twice
};

using HostId = size_t;
using NatId = size_t;
using Receiver = std::function<void(std::span<uint8_t> packet, Endpoint from)>;

class Net {
public:
    // The clock starts at `startMs` (what the engines' 32-bit clocks read is
    // its low 32 bits).
    Net(uint64_t seed, uint64_t startMs);

    uint64_t now() const { return now_; }
    std::mt19937_64& rng() { return rng_; }
    // The engines' millisecond clock (and the logs').
    const platform::Clock& clock() const { return clock_; }

    NatId AddNat(Ipv4 publicIp);
    // A host at `address`: its LAN address behind `nat`, or a public one.
    HostId AddHost(Ipv4 address, std::optional<NatId> nat, Cable cable);
    Ipv4 Address(HostId host) const { return hosts_[host].address; }
    // The host's one socket: datagrams to another port, or while it is
    // closed, are lost.
    void Open(HostId host, uint16_t port, Receiver receive);
    void Close(HostId host);
    // A pulled cable: nothing in or out.
    void SetUnplugged(HostId host, bool unplugged) { hosts_[host].unplugged = unplugged; }
    // Nothing passes between the two hosts, on any path; the server still
    // carries what one sends it for the other.
    void SetPartition(HostId a, HostId b, bool on);
    // The same in one direction only.
    void SetCut(HostId from, HostId to, bool on);

    void Send(HostId from, uint16_t fromPort, std::span<const uint8_t> packet, Endpoint to);
    // Runs `f` at virtual time `when` (not before now).
    void At(uint64_t when, std::function<void()> f);
    // Runs every event due up to `until`, then sets the clock to it.
    void RunUntil(uint64_t until);
    // Runs events until `done` holds (checked after each event) or `limitMs`
    // have passed; whether it holds.
    bool RunUntil(const std::function<bool()>& done, uint64_t limitMs);

    // Datagrams that reached the host's socket, by command code (byte 2).
    const std::array<uint64_t, 256>& Received(HostId host) const { return hosts_[host].received; }

private:
    struct Host {
        Ipv4 address = 0;
        std::optional<NatId> nat;
        Cable cable;
        bool unplugged = false;
        std::optional<uint16_t> port;  // the open socket
        Receiver receive;
        std::array<uint64_t, 256> received{};
    };
    struct Nat {
        Ipv4 publicIp = 0;
        uint16_t nextPort = 0;
        std::map<std::pair<Ipv4, uint16_t>, uint16_t> outward;  // inner endpoint -> public port
        std::map<uint16_t, std::pair<Ipv4, uint16_t>> inward;
        // (public port, remote ip, remote port) the inner endpoint has sent to.
        std::set<std::tuple<uint16_t, Ipv4, uint16_t>> answered;
    };
    // Where a datagram goes: the host, the endpoint it arrives at there, and
    // the NAT (with the public port) whose filter it must pass on arrival.
    struct Route {
        HostId host = 0;
        uint16_t port = 0;
        std::optional<std::pair<NatId, uint16_t>> filter;
    };
    struct Event {
        uint64_t at;
        uint64_t order;
        std::function<void()> fire;
        bool operator>(const Event& o) const { return at != o.at ? at > o.at : order > o.order; }
    };
    class VirtualClock final : public platform::Clock {
    public:
        explicit VirtualClock(const Net& net) : net_(net) {}
        uint32_t NowMs() const override { return static_cast<uint32_t>(net_.now_); }

    private:
        const Net& net_;
    };

    std::optional<Route> RouteTo(Endpoint to, std::optional<NatId> fromNat) const;
    void Arrive(HostId from, const Route& route, Endpoint source, const std::vector<uint8_t>& packet);
    bool Chance(double p);
    uint32_t Delay(const Cable& c);

    uint64_t now_;
    std::mt19937_64 rng_;
    VirtualClock clock_{*this};
    std::vector<Host> hosts_;
    std::vector<Nat> nats_;
    std::set<std::pair<HostId, HostId>> cuts_;  // (from, to)
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
    uint64_t order_ = 0;
};

// Time a datagram spends between two sites on the Internet, beside the cables.
constexpr uint32_t kInternetDelayMs = 15;

}  // namespace lumo::natlab
