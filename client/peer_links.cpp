#include "client/peer_links.h"

#include <algorithm>
#include <cstring>

#include "client/cipher.h"

namespace lumo::client {

using platform::Endpoint;

Peer& PeerLinks::Create(PeerTable::Locked& t, const proto::PeerEntry& entry, const std::string& network,
                        uint32_t now) {
    Peer& peer = t.Add(entry, now);
    s_.out.neighborsAdded.push_back({entry.virtualIp, entry.mac});
    s_.log.Printf("new PEER: %s, %s:%d, %s:%d, network: %s\r\n", IpText(entry.virtualIp).c_str(),
                  IpText(entry.publicIp).c_str(), entry.publicPort, IpText(entry.lanIp).c_str(), entry.lanPort,
                  network.c_str());
    return peer;
}

void PeerLinks::Delete(PeerTable::Locked& t, Peer& peer, uint32_t now) {
    const Ipv4 ip = peer.entry.virtualIp;
    s_.out.neighborsDeleted.push_back({ip, peer.entry.mac});
    s_.out.dropQueued.push_back(ip);
    s_.log.Printf("peer: %s deleted, idle time: %d, networks: %d\r\n", IpText(ip).c_str(),
                  static_cast<int>((now - peer.lastReceiveTime) / 1000), static_cast<int>(peer.networks.size()));
    t.Remove(ip);
}

void PeerLinks::Reset(PeerTable::Locked&, Peer& peer) {
    ResetLink(peer);
    s_.out.dropQueued.push_back(peer.entry.virtualIp);
}

void PeerLinks::FanOut(PeerTable::Locked& t, Peer& peer, std::vector<uint8_t>& packet, uint32_t now) {
    const Endpoint server = t.self().server;
    for (uint8_t channel = std::max<uint8_t>(peer.sendChannel, proto::kChannelRelay); channel <= proto::kChannelLan;
         ++channel) {
        auto to = ChannelEndpoint(peer, channel, server);
        if (!to) continue;
        proto::SetChannel(packet, channel);
        peer.lastSendTime = now;
        s_.Send(packet, *to);
    }
}

void PeerLinks::SendProbe(PeerTable::Locked& t, Peer& peer, uint8_t reset, uint32_t now) {
    if (peer.networks.empty()) return;
    auto network = t.networks().find(*peer.networks.begin());
    if (network == t.networks().end()) return;
    proto::Probe probe;
    probe.reset = reset;
    probe.network = network->second.name;
    probe.nickname = s_.nickname;
    probe.senderIp = s_.virtualIp;
    probe.receiverIp = peer.entry.virtualIp;
    if (reset == 0 && network->second.verified == 0) {
        const uint8_t* text = reinterpret_cast<const uint8_t*>(kCheckText);
        if (!EncryptData(network->second.password, {text, std::strlen(kCheckText) + 1}, probe.check) ||
            probe.check.size() > proto::probe::kCheckMax)
            return;
        probe.hasCheck = true;
    }
    std::vector<uint8_t> p = proto::BuildProbe(probe);
    FanOut(t, peer, p, now);
    peer.lastProbeTime = now;
}

void PeerLinks::OnProbe(PeerTable::Locked& t, Peer& peer, std::span<const uint8_t> packet, Endpoint from,
                        uint32_t now) {
    proto::Probe probe;
    if (!proto::ParseProbe(packet, probe)) return;
    if (probe.reset != 0) {
        // A reset ends the link (the peer goes at the next sweep), so it
        // counts only from where the peer is known to be.
        if (!HeardAt(peer, from, s_.server)) return;
        Reset(t, peer);
        s_.log.PrintfLimited("ResetPeer by peer: %s\r\n", IpText(peer.entry.virtualIp).c_str());
        return;
    }
    peer.bestReceived = std::max(peer.bestReceived, probe.channel);
    auto network = t.networks().find(probe.network);
    if (network == t.networks().end() || probe.receiverIp != s_.virtualIp) return;
    s_.nicknames[peer.entry.virtualIp].nickname = probe.nickname;
    peer.lastReceiveTime = now;
    peer.heardAt = from;
    // A peer probes through the server only while it has no direct channel
    // to us: it never found one, or lost the one it had (its record of us
    // timed out and was made anew). Then ours is in doubt: after a cut in
    // both directions the peer's relayed Probes keep our record alive, and
    // we would send into the cut for as long as they come. A Probe on our
    // channel now; the sweep goes on probing, and falls back to the relay
    // unless a ProbeReply shows the channel still works.
    if (probe.channel <= proto::kChannelRelay && peer.sendChannel > proto::kChannelRelay && s_.FromServer(from) &&
        !peer.channelInDoubt) {
        peer.channelInDoubt = true;
        peer.doubtSince = now;
        SendProbe(t, peer, 0, now);
    }
    // A peer that has never answered us may have dropped our first Probe
    // because it did not know us yet; its Probe shows it knows us now, so
    // probe back (at most once a second). Otherwise this side would learn
    // neither its best channel nor whether its password is right until an
    // idle sweep happens to fall between the peer's Probes.
    if (peer.sendChannel == proto::kChannelNone &&
        (peer.lastProbeTime == 0 || Elapsed(now, peer.lastProbeTime) > static_cast<int32_t>(kProbeBackMs)))
        SendProbe(t, peer, 0, now);
    if (probe.hasCheck && network->second.verified == 1) {
        std::vector<uint8_t> plain;
        const bool proven = !probe.check.empty() && DecryptData(network->second.password, probe.check, plain) &&
                            plain.size() == std::strlen(kCheckText) + 1 &&
                            std::memcmp(plain.data(), kCheckText, plain.size()) == 0;
        if (!proven) {
            s_.SendToServer(proto::BuildPasswordNotice(s_.virtualIp, peer.entry.virtualIp,
                                                       static_cast<uint8_t>(network->second.verified), probe.network));
            return;
        }
    }
    proto::ProbeReply reply;
    reply.probeChannel = probe.channel;
    reply.verified = static_cast<uint8_t>(network->second.verified);
    reply.network = probe.network;
    reply.nickname = s_.nickname;
    reply.replierIp = s_.virtualIp;
    reply.proberIp = peer.entry.virtualIp;
    std::vector<uint8_t> p = proto::BuildProbeReply(reply);
    FanOut(t, peer, p, now);
}

void PeerLinks::OnProbeReply(PeerTable::Locked& t, Peer& peer, std::span<const uint8_t> packet, Endpoint from,
                             uint32_t now) {
    proto::ProbeReply reply;
    if (!proto::ParseProbeReply(packet, reply) || reply.proberIp != s_.virtualIp) return;
    peer.lastReceiveTime = now;
    peer.heardAt = from;
    auto network = t.networks().find(reply.network);
    if (network == t.networks().end()) return;
    s_.nicknames[peer.entry.virtualIp].nickname = reply.nickname;
    if (reply.verified != 0 && network->second.verified == 0) {
        network->second.verified = 1;
        auto c = s_.configured.find(reply.network);
        if (c != s_.configured.end()) {
            c->second.verified = 1;
            s_.out.saveNetworks = true;
        }
    }
    if (reply.probeChannel > peer.sendChannel) {
        peer.sendChannel = reply.probeChannel;
        peer.replySamples = 0;
        peer.sampleTimeTotal = 0;
        s_.log.Printf("%s channel: %d\r\n", IpText(peer.entry.virtualIp).c_str(), reply.probeChannel);
    }
    if (reply.probeChannel >= peer.sendChannel) peer.channelInDoubt = false;
    if (peer.replySamples < kMaxReplySamples) {
        ++peer.replySamples;
        peer.sampleTimeTotal += now - peer.lastProbeTime;
        SendProbe(t, peer, 0, now);
    }
}

void PeerLinks::Sweep(PeerTable::Locked& t, uint32_t now) {
    std::vector<Peer*> idle;
    for (auto& [ip, peer] : t.peers()) {
        // A reset peer (last receive time 0) goes unless a packet came first.
        const int32_t idleTime = Elapsed(now, peer->lastReceiveTime);
        if (peer->lastReceiveTime == 0 || idleTime > static_cast<int32_t>(kPeerDeleteIdleMs)) {
            idle.push_back(peer.get());
            continue;
        }
        if (peer->channelInDoubt && Elapsed(now, peer->doubtSince) > static_cast<int32_t>(kChannelDoubtMs)) {
            peer->channelInDoubt = false;
            peer->sendChannel = proto::kChannelNone;
            peer->replySamples = 0;
            peer->sampleTimeTotal = 0;
            s_.log.Printf("%s channel: %d\r\n", IpText(peer->entry.virtualIp).c_str(), proto::kChannelNone);
            SendProbe(t, *peer, 0, now);
        } else if (peer->channelInDoubt || idleTime > static_cast<int32_t>(kPeerProbeIdleMs)) {
            SendProbe(t, *peer, 0, now);
        }
    }
    for (Peer* peer : idle) Delete(t, *peer, now);
}

}  // namespace lumo::client
