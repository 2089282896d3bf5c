/*
 * Carries datagrams between simulated hosts on a virtual clock. Send finds a route, maps the
 * source through the sender's NAT when the datagram leaves its LAN, draws loss, duplication and
 * delay for each copy, and queues an Arrive event. Arrive checks the cable, cuts, the NAT filter
 * and the open port before handing the datagram to the host's receiver. RunUntil fires events in
 * time order, ties in the order queued. Every random draw comes from the one seeded generator, so
 * the same seed and the same calls give the same run.
 */
#include "tests/client/natlab/net.h"

#include <algorithm>

#include "protocol/packets.h"

namespace lumo::natlab {

Net::Net(uint64_t seed, uint64_t startMs) : now_(startMs), rng_(seed) {}

NatId Net::AddNat(Ipv4 publicIp) {
    Nat n;
    n.publicIp = publicIp;
    // Each NAT hands out ports from its own place, so that no two share one
    // by chance of the test's layout.
    n.nextPort = static_cast<uint16_t>(20000 + rng_() % 30000);
    nats_.push_back(std::move(n));
    return nats_.size() - 1;
}

HostId Net::AddHost(Ipv4 address, std::optional<NatId> nat, Cable cable) {
    Host h;
    h.address = address;
    h.nat = nat;
    h.cable = cable;
    hosts_.push_back(std::move(h));
    return hosts_.size() - 1;
}

void Net::Open(HostId host, uint16_t port, Receiver receive) {
    hosts_[host].port = port;
    hosts_[host].receive = std::move(receive);
}

void Net::Close(HostId host) {
    hosts_[host].port.reset();
    hosts_[host].receive = nullptr;
}

void Net::SetPartition(HostId a, HostId b, bool on) {
    SetCut(a, b, on);
    SetCut(b, a, on);
}

void Net::SetCut(HostId from, HostId to, bool on) {
    if (on)
        cuts_.insert({from, to});
    else
        cuts_.erase({from, to});
}

std::optional<Net::Route> Net::RouteTo(Endpoint to, std::optional<NatId> fromNat) const {
    // On the sender's own LAN first, then the Internet: public hosts and
    // NATs' public addresses. Nothing else is routed.
    for (HostId i = 0; i < hosts_.size(); ++i) {
        const Host& h = hosts_[i];
        if (h.address != to.ip) continue;
        // A host matches when it shares the sender's NAT (or both are public) or is itself public;
        // a host with that address behind another NAT is skipped.
        if (h.nat == fromNat || !h.nat) return Route{i, to.port, std::nullopt};
    }
    for (NatId n = 0; n < nats_.size(); ++n) {
        if (nats_[n].publicIp != to.ip) continue;
        auto inner = nats_[n].inward.find(to.port);
        // The first NAT with this public address decides: a port it never mapped goes nowhere.
        if (inner == nats_[n].inward.end()) return std::nullopt;
        for (HostId i = 0; i < hosts_.size(); ++i)
            if (hosts_[i].nat == n && hosts_[i].address == inner->second.first)
                return Route{i, inner->second.second, std::make_pair(n, to.port)};
        return std::nullopt;
    }
    return std::nullopt;
}

// A zero chance returns before drawing, so a clean cable takes no number from the generator.
bool Net::Chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

uint32_t Net::Delay(const Cable& c) {
    // Example: delay 3 and jitter 10 give 3 to 13 ms.
    return c.delayMs + (c.jitterMs ? static_cast<uint32_t>(rng_() % (c.jitterMs + 1)) : 0);
}

void Net::Send(HostId fromId, uint16_t fromPort, std::span<const uint8_t> packet, Endpoint to) {
    Host& from = hosts_[fromId];
    if (from.unplugged) return;
    Endpoint source{from.address, fromPort};
    std::optional<Route> route = RouteTo(to, from.nat);
    // Only a direct hop to a host behind the sender's own NAT skips translation and the Internet
    // delay.
    const bool onLan = route && !route->filter && from.nat && hosts_[route->host].nat == from.nat;
    if (from.nat && !onLan) {
        // Out through the NAT: the inner endpoint keeps one public port,
        // which from now on takes answers from `to`.
        Nat& nat = nats_[*from.nat];
        // An existing mapping is kept, so one inner endpoint shows the same public port to every
        // destination; only a new one uses up a port.
        auto [it, added] = nat.outward.try_emplace({source.ip, source.port}, nat.nextPort);
        if (added) {
            nat.inward[nat.nextPort] = {source.ip, source.port};
            ++nat.nextPort;
        }
        source = {nat.publicIp, it->second};
        nat.answered.insert({it->second, to.ip, to.port});
        // The mapping may be what the route needed (a NAT hairpinning to itself).
        if (!route) route = RouteTo(to, from.nat);
    }
    if (!route) return;
    const Cable& out = from.cable;
    const Cable& in = hosts_[route->host].cable;
    // One to three copies, each lost, delayed and delivered on its own.
    const int copies = 1 + Chance(out.duplicate) + Chance(in.duplicate);
    const std::vector<uint8_t> bytes(packet.begin(), packet.end());
    for (int i = 0; i < copies; ++i) {
        if (Chance(out.loss) || Chance(in.loss)) continue;
        // Example: two 3 ms cables without jitter between sites give 3 + 3 + 15 = 21 ms.
        const uint64_t at = now_ + Delay(out) + Delay(in) + (onLan ? 0 : kInternetDelayMs);
        At(at, [this, fromId, r = *route, source, bytes] { Arrive(fromId, r, source, bytes); });
    }
}

void Net::Arrive(HostId from, const Route& route, Endpoint source, const std::vector<uint8_t>& packet) {
    Host& to = hosts_[route.host];
    // Checked on arrival, so a cut or pulled cable also drops datagrams already in flight.
    if (to.unplugged || hosts_[from].unplugged || cuts_.count({from, route.host})) return;
    if (route.filter) {
        const Nat& nat = nats_[route.filter->first];
        if (!nat.answered.count({route.filter->second, source.ip, source.port})) return;
    }
    if (to.port != route.port || !to.receive) return;
    // Counted only after every check, so Received holds what reached the socket.
    ++to.received[proto::CommandOf(packet)];
    std::vector<uint8_t> copy = packet;
    // The receiver may close its socket or send while it handles this one.
    Receiver receive = to.receive;
    receive(copy, source);
}

void Net::At(uint64_t when, std::function<void()> f) {
    // A time in the past runs at now, after events already queued for now.
    events_.push(Event{std::max(when, now_), order_++, std::move(f)});
}

void Net::RunUntil(uint64_t until) {
    // The clock never runs backwards.
    if (until < now_) return;
    RunUntil([] { return false; }, until - now_);
}

bool Net::RunUntil(const std::function<bool()>& done, uint64_t limitMs) {
    const uint64_t until = now_ + limitMs;
    if (done()) return true;
    while (!events_.empty() && events_.top().at <= until) {
        Event e = events_.top();
        events_.pop();
        now_ = e.at;
        e.fire();
        if (done()) return true;
    }
    // The clock ends at the limit even when the queue emptied earlier; later events stay queued.
    now_ = until;
    return done();
}

}  // namespace lumo::natlab
