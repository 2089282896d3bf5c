// The network table and the peer table, with the one lock that guards them.
// The control plane (Engine) changes them; the data path (DataPath) reads
// them, and a peer's link state, for every frame.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/udp.h"
#include "protocol/packets.h"

namespace lumo::client {

struct Peer {
    proto::PeerEntry entry;  // fixed for the record's life
    std::set<std::string> networks;  // the first names the network for Probes and Data
    uint8_t bestReceived = 0;
    uint8_t sendChannel = 0;
    uint32_t sendSequence = 0;
    uint32_t expectedSequence = 0;
    std::map<uint32_t, std::vector<uint8_t>> heldBack;  // out-of-order Data by sequence
    uint32_t lastProbeTime = 0;
    uint32_t lastSendTime = 0;
    uint32_t lastReceiveTime = 0;
    // Where its last Probe or ProbeReply came from: Data naming this peer
    // counts from there too (a NAT may show the peer at another address
    // than the server saw).
    platform::Endpoint heardAt{};
    // The peer's Probes came through the server while we send to it
    // directly: since doubtSince the send channel must show with a
    // ProbeReply that it still reaches the peer.
    bool channelInDoubt = false;
    uint32_t doubtSince = 0;
    uint32_t replySamples = 0;
    uint32_t sampleTimeTotal = 0;
};

// A network of the network table: what the last RegisterRESP listed (its
// lists kept in ascending order), this node's password for it, and its
// online peers.
struct NetworkRecord : proto::NetworkInfo {
    std::string password;
    uint32_t verified = 0;  // the password is known to be right
    std::map<Ipv4, Peer*> peers;
};

// Whether an ascending list holds `ip`.
inline bool Listed(const std::vector<Ipv4>& list, Ipv4 ip) { return std::binary_search(list.begin(), list.end(), ip); }

// Where this node's Data packets say they come from, and the server that
// relays them.
struct Addresses {
    Ipv4 virtualIp = 0;
    Mac virtualMac{};
    Ipv4 publicIp = 0;
    uint16_t publicPort = 0;
    Ipv4 lanIp = 0;
    uint16_t servicePort = 0;
    platform::Endpoint server;
};

using Networks = std::map<std::string, NetworkRecord>;
// Owns the peer records.
using PeersByIp = std::map<Ipv4, std::unique_ptr<Peer>>;

class PeerTable {
public:
    // Holds the table lock: the tables are reached only through one. Nothing
    // that waits may be done while it is held (the data path waits for it).
    class Locked {
    public:
        explicit Locked(PeerTable& table) : t_(table), lock_(table.mutex_) {}
        Networks& networks() { return t_.networks_; }
        PeersByIp& peers() { return t_.byIp_; }
        Addresses& self() { return t_.self_; }
        Peer* FindByIp(Ipv4 ip);
        // Keyed by the six bytes, which sort as their text does: a frame's
        // lookup formats and allocates nothing.
        Peer* FindByMac(const Mac& mac);
        Peer& Add(const proto::PeerEntry& entry, uint32_t now);
        // Out of both maps and every network's peers; the record is gone.
        void Remove(Ipv4 ip);

    private:
        PeerTable& t_;
        std::lock_guard<std::mutex> lock_;
    };

    // Runs `f` under the lock, for inspection.
    template <typename F>
    auto With(F f) {
        Locked l(*this);
        return f(l.networks(), l.peers());
    }

private:
    std::mutex mutex_;  // guards networks_, byIp_, byMac_, self_ and every Peer
    Networks networks_;
    PeersByIp byIp_;
    // The same records by MAC. Two PCs may show one adapter MAC (cloned
    // machines): the first added takes the frames for it, the other once the
    // first is gone, so every record's MAC always leads to a record.
    std::map<Mac, Peer*> byMac_;
    Addresses self_;
};

// Where a packet on `channel` for `peer` goes; none for the LAN channel of a
// peer without a LAN address.
std::optional<platform::Endpoint> ChannelEndpoint(const Peer& peer, uint8_t channel, platform::Endpoint server);
// The link state a reset clears: counters, times and held-back packets. The
// channels stay.
void ResetLink(Peer& peer);

// Data naming `peer` as its sender counts only from the server or from where
// that peer has been heard.
bool HeardAt(const Peer& peer, platform::Endpoint from, platform::Endpoint server);

}  // namespace lumo::client
