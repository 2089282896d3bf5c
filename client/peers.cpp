// Peer links: the peer table, Probes and ProbeReplies that find each peer's
// best channel and prove the network password, and the per-peer senders.
#include <algorithm>
#include <cstring>

#include "client/cipher.h"
#include "client/tap.h"
#include "protocol/wire.h"

namespace lumo::client {

using platform::Endpoint;

Peer* Tap::FindPeerByIpLocked(Ipv4 ip) {
    auto it = peersByIp_.find(ip);
    return it == peersByIp_.end() ? nullptr : it->second.get();
}

// Registers the new record in both maps and in the lock's neighbor list. lastReceiveTime starts at
// now, so the idle sweep gives a new peer its full idle span.
Peer* Tap::CreatePeerLocked(TableLock& lock, const proto::PeerEntry& entry, const std::string& network) {
    auto owned = std::make_unique<Peer>();
    Peer* peer = owned.get();
    peer->entry = entry;
    peer->lastReceiveTime = env_.clock.NowMs();
    peersByIp_[entry.virtualIp] = std::move(owned);
    peersByMac_[entry.mac] = peer;
    lock.AddNeighbor(entry.virtualIp, entry.mac);
    env_.log.Printf("new PEER: %s, %s:%d, %s:%d, network: %s\r\n", IpText(entry.virtualIp).c_str(),
                    IpText(entry.publicIp).c_str(), entry.publicPort, IpText(entry.lanIp).c_str(), entry.lanPort,
                    network.c_str());
    return peer;
}

// Takes the peer out of the neighbor list, every network, its send worker's queue and both maps.
// peersByIp_ is erased last because it owns the record, so `peer` must not be used after this
// call.
void Tap::DeletePeerLocked(TableLock& lock, Peer* peer) {
    const Ipv4 ip = peer->entry.virtualIp;
    lock.DeleteNeighbor(ip, peer->entry.mac);
    env_.log.Printf("peer: %s deleted, idle time: %d, networks: %d\r\n", IpText(ip).c_str(),
                    static_cast<int>((env_.clock.NowMs() - peer->lastReceiveTime) / 1000),
                    static_cast<int>(peer->networks.size()));
    for (auto& [name, network] : networks_) network.peers.erase(ip);
    sendWorkers_.Discard(ip);
    peersByMac_.erase(peer->entry.mac);
    peersByIp_.erase(ip);
}

// The target channel is read back from the byte at kChannelAt of the built packet, so the channel
// must be set before sending; unknown values go to the server.
std::optional<Endpoint> Tap::ChannelEndpoint(const Peer& peer, std::span<const uint8_t> packet) const {
    switch (wire::Reader(packet.data(), packet.size()).U8(proto::kChannelAt)) {
        case proto::kChannelPublic:
            return Endpoint{peer.entry.publicIp, peer.entry.publicPort};
        case proto::kChannelLan:
            if (peer.entry.lanIp == 0) return std::nullopt;
            return Endpoint{peer.entry.lanIp, peer.entry.lanPort};
        default:
            return Endpoint{serverIp_, serverPort_};
    }
}

// A LAN channel with no LAN address sends nothing and leaves lastSendTime unchanged.
void Tap::SendOnChannelLocked(TableLock& lock, Peer& peer, std::span<const uint8_t> packet) {
    auto to = ChannelEndpoint(peer, packet);
    if (!to) return;
    peer.lastSendTime = env_.clock.NowMs();
    lock.Send(packet, *to);
}

// Probes and replies go out on every channel at or above the send channel:
// the best one that works is what the other side reports back.
void Tap::SendProbeFanOutLocked(TableLock& lock, Peer& peer, std::vector<uint8_t>& packet) {
    // A sendChannel of 0 counts as the relay. With sendChannel 2 the packet goes out on channels 2
    // and 3 only, so a peer already reached directly is no longer probed through the server.
    uint8_t first = std::max<uint8_t>(peer.sendChannel, proto::kChannelRelay);
    for (uint8_t channel = first; channel <= proto::kChannelLan; ++channel) {
        proto::SetChannel(packet, channel);
        SendOnChannelLocked(lock, peer, packet);
    }
}

// Sends nothing for a peer in no network, or whose first network has left the table. Without a
// reset, and while the password is unverified, the Probe carries kCheckText with its terminating
// zero encrypted under the network password. If encryption fails or gives an oversized check, no
// Probe goes out and lastProbeTime stays unchanged.
void Tap::SendProbeLocked(TableLock& lock, Peer& peer, uint8_t reset) {
    if (peer.networks.empty()) return;
    auto network = networks_.find(*peer.networks.begin());
    if (network == networks_.end()) return;
    proto::Probe probe;
    probe.reset = reset;
    probe.network = network->second.name;
    probe.nickname = Nickname();
    probe.senderIp = virtualIp_;
    probe.receiverIp = peer.entry.virtualIp;
    if (reset == 0 && network->second.verified == 0) {
        const uint8_t* text = reinterpret_cast<const uint8_t*>(kCheckText);
        if (!EncryptData(network->second.password, {text, std::strlen(kCheckText) + 1}, probe.check) ||
            probe.check.size() > proto::probe::kCheckMax)
            return;
        probe.hasCheck = true;
    }
    std::vector<uint8_t> p = proto::BuildProbe(probe);
    SendProbeFanOutLocked(lock, peer, p);
    // Set after the fan-out; OnProbeReplyLocked measures reply time from this value.
    peer.lastProbeTime = env_.clock.NowMs();
}

void Tap::OnProbeLocked(TableLock& lock, Peer& peer, std::span<const uint8_t> packet, Endpoint from) {
    proto::Probe probe;
    if (!proto::ParseProbe(packet, probe)) return;
    if (probe.reset != 0) {
        // A reset ends the link (the peer goes at the next sweep), so it
        // counts only from where the peer is known to be.
        if (!HeardAtLocked(peer, from)) return;
        ResetPeerLocked(peer);
        env_.log.PrintfLimited("ResetPeer by peer: %s\r\n", IpText(peer.entry.virtualIp).c_str());
        return;
    }
    // probe.channel is the channel this copy arrived on. Keeping the maximum lets bestReceived
    // rise as the fan-out's higher channels get through.
    peer.bestReceived = std::max(peer.bestReceived, probe.channel);
    auto network = networks_.find(probe.network);
    // A Probe for a network this node does not hold, or addressed to another virtual address,
    // changes nothing beyond bestReceived.
    if (network == networks_.end() || probe.receiverIp != virtualIp_) return;
    nicknames_[peer.entry.virtualIp].nickname = probe.nickname;
    peer.lastReceiveTime = env_.clock.NowMs();
    peer.heardAt = from;
    // A peer that has never answered us may have dropped our first Probe
    // because it did not know us yet; its Probe shows it knows us now, so
    // probe back (at most once a second). Otherwise this side would learn
    // neither its best channel nor whether its password is right until an
    // idle sweep happens to fall between the peer's Probes.
    const uint32_t now = env_.clock.NowMs();
    if (peer.sendChannel == proto::kChannelNone && (peer.lastProbeTime == 0 || Elapsed(now, peer.lastProbeTime) > static_cast<int32_t>(kProbeBackMs)))
        SendProbeLocked(lock, peer, 0);
    // The check is tested only once this side's password is verified; an unverified side cannot
    // tell whose password is wrong, so it replies anyway. A check that fails sends a password
    // notice to the server instead of any reply.
    if (probe.hasCheck && network->second.verified == 1) {
        std::vector<uint8_t> plain;
        const bool proven = !probe.check.empty() && DecryptData(network->second.password, probe.check, plain) &&
                            plain.size() == std::strlen(kCheckText) + 1 &&
                            std::memcmp(plain.data(), kCheckText, plain.size()) == 0;
        if (!proven) {
            auto notice = proto::BuildPasswordNotice(virtualIp_, peer.entry.virtualIp,
                                                     static_cast<uint8_t>(network->second.verified), probe.network);
            lock.Send(notice, ServerEndpoint());
            return;
        }
    }
    proto::ProbeReply reply;
    // probeChannel echoes the channel this copy came in on, and the prober raises its send channel
    // to it. Each received copy of the Probe is answered by its own reply fan-out.
    reply.probeChannel = probe.channel;
    reply.verified = static_cast<uint8_t>(network->second.verified);
    reply.network = probe.network;
    reply.nickname = Nickname();
    reply.replierIp = virtualIp_;
    reply.proberIp = peer.entry.virtualIp;
    std::vector<uint8_t> p = proto::BuildProbeReply(reply);
    SendProbeFanOutLocked(lock, peer, p);
}

void Tap::OnProbeReplyLocked(TableLock& lock, Peer& peer, std::span<const uint8_t> packet, Endpoint from) {
    proto::ProbeReply reply;
    // Replies for another prober are dropped before any state changes.
    if (!proto::ParseProbeReply(packet, reply) || reply.proberIp != virtualIp_) return;
    const uint32_t now = env_.clock.NowMs();
    peer.lastReceiveTime = now;
    peer.heardAt = from;
    auto network = networks_.find(reply.network);
    if (network == networks_.end()) return;
    nicknames_[peer.entry.virtualIp].nickname = reply.nickname;
    // The first reply that reports verified marks this network and its configured copy as
    // verified. configuredLock_ guards only the lookup; the save runs after it is released.
    if (reply.verified != 0 && network->second.verified == 0) {
        network->second.verified = 1;
        bool save = false;
        {
            std::lock_guard<std::mutex> configLock(configuredLock_);
            auto c = configured_.find(reply.network);
            if (c != configured_.end()) {
                c->second.verified = 1;
                save = true;
            }
        }
        if (save) lock.SaveNetworks();
    }
    const uint8_t channel = reply.probeChannel;
    // Only a higher channel is taken, so a late reply on a lower channel cannot pull the send
    // channel down. A change restarts the reply-time samples, because they measured the old
    // channel.
    if (channel > peer.sendChannel) {
        peer.sendChannel = channel;
        peer.replySamples = 0;
        peer.sampleTimeTotal = 0;
        env_.log.Printf("%s channel: %d\r\n", IpText(peer.entry.virtualIp).c_str(), channel);
    }
    // Each reply, until kMaxReplySamples is reached, triggers another Probe. sampleTimeTotal adds
    // now minus lastProbeTime for each one.
    if (peer.replySamples < kMaxReplySamples) {
        ++peer.replySamples;
        peer.sampleTimeTotal += now - peer.lastProbeTime;
        SendProbeLocked(lock, peer, 0);
    }
}

// Clears sequences, times, held-back Data and the peer's queued sends; sendChannel, bestReceived
// and heardAt stay. A lastReceiveTime of 0 makes the peer look long idle to the sweep.
void Tap::ResetPeerLocked(Peer& peer) {
    sendWorkers_.Discard(peer.entry.virtualIp);
    peer.heldBack.clear();
    peer.sendSequence = 0;
    peer.expectedSequence = 0;
    peer.lastProbeTime = 0;
    peer.lastSendTime = 0;
    peer.lastReceiveTime = 0;
    peer.replySamples = 0;
    peer.sampleTimeTotal = 0;
}

}  // namespace lumo::client
