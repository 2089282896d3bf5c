/*
 * Implements the lookups and changes that a held table lock allows, plus three free helpers for a
 * peer's link. byIp_ owns each record through unique_ptr, while byMac_ and each network's peers
 * hold raw pointers to it. Add therefore registers the record in both maps. Remove must clear
 * every raw pointer before the owning entry is erased, and it hands the MAC to another record with
 * the same MAC when the removed one held it. ChannelEndpoint and HeardAt map channel numbers and
 * sender endpoints onto the peer's fixed entry.
 */
#include "client/peer_table.h"

namespace lumo::client {

Peer* PeerTable::Locked::FindByIp(Ipv4 ip) {
    auto it = t_.byIp_.find(ip);
    return it == t_.byIp_.end() ? nullptr : it->second.get();
}

Peer* PeerTable::Locked::FindByMac(const Mac& mac) {
    auto it = t_.byMac_.find(mac);
    return it == t_.byMac_.end() ? nullptr : it->second;
}

Peer& PeerTable::Locked::Add(const proto::PeerEntry& entry, uint32_t now) {
    auto owned = std::make_unique<Peer>();
    Peer& peer = *owned;
    peer.entry = entry;
    peer.lastReceiveTime = now;
    // try_emplace leaves an existing MAC entry alone, so the first record added for a cloned MAC
    // keeps taking its frames.
    t_.byMac_.try_emplace(entry.mac, &peer);
    t_.byIp_[entry.virtualIp] = std::move(owned);
    return peer;
}

void PeerTable::Locked::Remove(Ipv4 ip) {
    auto it = t_.byIp_.find(ip);
    if (it == t_.byIp_.end()) return;
    for (auto& [name, network] : t_.networks_) network.peers.erase(ip);
    const Mac mac = it->second->entry.mac;
    auto byMac = t_.byMac_.find(mac);
    // heldMac is worked out before the erase, because the erase frees the record that it->second
    // points to.
    const bool heldMac = byMac != t_.byMac_.end() && byMac->second == it->second.get();
    t_.byIp_.erase(it);
    if (!heldMac) return;
    // A twin with the same MAC takes its frames from now on.
    t_.byMac_.erase(byMac);
    // The first other record in address order with the same MAC takes over; if none is found, the
    // MAC stays unmapped.
    for (auto& [otherIp, other] : t_.byIp_) {
        if (other->entry.mac == mac) {
            t_.byMac_.emplace(mac, other.get());
            break;
        }
    }
}

void ResetLink(Peer& peer) {
    peer.heldBack.clear();
    peer.sendSequence = 0;
    peer.expectedSequence = 0;
    peer.lastProbeTime = 0;
    peer.lastSendTime = 0;
    peer.lastReceiveTime = 0;
    peer.channelInDoubt = false;
    peer.replySamples = 0;
    peer.sampleTimeTotal = 0;
}

// Any channel other than public or LAN, including 0 and the relay channel, goes to the server.
std::optional<platform::Endpoint> ChannelEndpoint(const Peer& peer, uint8_t channel, platform::Endpoint server) {
    switch (channel) {
        case proto::kChannelPublic:
            return platform::Endpoint{peer.entry.publicIp, peer.entry.publicPort};
        case proto::kChannelLan:
            if (peer.entry.lanIp == 0) return std::nullopt;
            return platform::Endpoint{peer.entry.lanIp, peer.entry.lanPort};
        default:
            return server;
    }
}

// Passes when the packet came from the server, from the entry's public address, from its LAN
// address when set, or from the endpoint last recorded by a Probe or ProbeReply; a zero
// heardAt.port means none has been recorded yet.
bool HeardAt(const Peer& peer, platform::Endpoint from, platform::Endpoint server) {
    const proto::PeerEntry& e = peer.entry;
    return from == server || (from.ip == e.publicIp && from.port == e.publicPort) ||
           (e.lanIp != 0 && from.ip == e.lanIp && from.port == e.lanPort) ||
           (peer.heardAt.port != 0 && from == peer.heardAt);
}

}  // namespace lumo::client
