// Peer links: making and deleting peers, and the Probes and ProbeReplies
// that find each peer's best channel and prove the network password.
// Channels: 1 relayed by the server (0 counts as 1), 2 the peer's public
// address, 3 its LAN address; a Probe goes out on every channel from the
// peer's send channel up, and the best that reached the other side is what
// its ProbeReply reports. A send channel goes up with ProbeReplies, and back
// to the relay when, after the peer's Probes came through the server, none
// shows within kChannelDoubtMs that it still reaches the peer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "client/engine_state.h"

namespace lumo::client {

constexpr uint32_t kChannelDoubtMs = 2000;

class PeerLinks {
public:
    explicit PeerLinks(EngineState& s) : s_(s) {}

    Peer& Create(PeerTable::Locked& t, const proto::PeerEntry& entry, const std::string& network, uint32_t now);
    void Delete(PeerTable::Locked& t, Peer& peer, uint32_t now);
    void Reset(PeerTable::Locked& t, Peer& peer);
    void SendProbe(PeerTable::Locked& t, Peer& peer, uint8_t reset, uint32_t now);
    void OnProbe(PeerTable::Locked& t, Peer& peer, std::span<const uint8_t> packet, platform::Endpoint from,
                 uint32_t now);
    void OnProbeReply(PeerTable::Locked& t, Peer& peer, std::span<const uint8_t> packet, platform::Endpoint from,
                      uint32_t now);
    // The check round's sweep: a peer silent for kPeerDeleteIdleMs (or
    // reset and silent since) is deleted, one silent for kPeerProbeIdleMs
    // is probed, and so is one whose send channel is in doubt, until the
    // doubt has lasted kChannelDoubtMs: then it goes back to the relay.
    void Sweep(PeerTable::Locked& t, uint32_t now);

private:
    // Sends `packet` on every channel from the peer's send channel up.
    void FanOut(PeerTable::Locked& t, Peer& peer, std::vector<uint8_t>& packet, uint32_t now);

    EngineState& s_;
};

}  // namespace lumo::client
