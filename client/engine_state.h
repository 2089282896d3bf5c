// What the parts of the client engine share, and what the engine asks of its
// host. The engine is a state machine: it is fed datagrams and the time,
// and answers through EngineHost; it has no socket, thread, clock or name
// lookup of its own.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/config.h"
#include "client/peer_table.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/socket_owner.h"
#include "platform/udp.h"

namespace lumo::client {

constexpr uint32_t kRegisterIntervalMs = 2000;
constexpr uint32_t kServerSilenceMs = 18000;
constexpr uint32_t kPeerProbeIdleMs = 2000;
constexpr uint32_t kPeerDeleteIdleMs = 20000;
constexpr uint32_t kCheckPeriodMs = 1000;
constexpr uint32_t kMaxReplySamples = 20;
constexpr uint32_t kProbeBackMs = 1000;
constexpr Ipv4 kVirtualNetmask = MakeIpv4(255, 0, 0, 0);

// Milliseconds from `then` to `now`, taken modulo 2^32 as the clock wraps;
// negative when `then` is the later one, as when another thread stamps a
// time after a round has read its clock.
inline int32_t Elapsed(uint32_t now, uint32_t then) { return static_cast<int32_t>(now - then); }

// Fixed and shared by every client: a Probe proves the network password by
// carrying it encrypted.
constexpr const char* kCheckText = "LumoVirtualLanCheckText-26";

// What the engine asks of the world around it. The engine calls it at the
// end of each call into it, when it holds no lock, except AdapterReady,
// which it asks while it builds a StateReport.
class EngineHost {
public:
    virtual ~EngineHost() = default;
    // One datagram; whether it left is not the engine's concern (UDP).
    virtual void Send(std::span<const uint8_t> packet, platform::Endpoint to) = 0;
    // The first accepted RegisterRESP of a socket run: the adapter is given
    // `ip` and frames may flow.
    virtual void StartAdapter(Ipv4 ip) = 0;
    // Whether the host shows `ip` on the adapter.
    virtual bool AdapterReady(Ipv4 ip) = 0;
    // Permanent neighbour (ARP) entries of the peers on the adapter.
    virtual void AddNeighbor(Ipv4 ip, const Mac& mac) = 0;
    virtual void DeleteNeighbor(Ipv4 ip, const Mac& mac) = 0;
    // The peer was reset or deleted: what its Data still waiting to be sent is dropped.
    virtual void DropQueued(Ipv4 peer) = 0;
    // The server stayed silent: stop the socket side and start it again.
    virtual void RequestRestart() = 0;
    // The shell asked the service to stop.
    virtual void RequestExit() = 0;
    // Self-update (Updater): writes a fetched and proven program beside the
    // service as `name` ("newlumo", "newlumoSh"), replacing an older copy;
    // then starts the installer in update mode without waiting for it. Each
    // false when it failed. A host that cannot install refuses both.
    virtual bool WriteProgram(const std::string& /*name*/, std::span<const uint8_t> /*bytes*/) { return false; }
    virtual bool StartInstaller() { return false; }
};

// What a call into the engine leaves to do once it returns, in this order:
// the table lock must never be held across a send or a system call.
struct Outbox {
    std::vector<std::pair<Ipv4, Mac>> neighborsDeleted;
    std::vector<std::pair<Ipv4, Mac>> neighborsAdded;
    std::vector<Ipv4> dropQueued;
    Ipv4 startAdapter = 0;
    bool saveNetworks = false;
    std::vector<std::pair<std::vector<uint8_t>, platform::Endpoint>> sends;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> programs;  // name, bytes
    bool startInstaller = false;
    bool restart = false;
    bool exit = false;

    void Send(std::span<const uint8_t> packet, platform::Endpoint to) { sends.push_back({{packet.begin(), packet.end()}, to}); }
};

struct NicknameEntry {
    std::string nickname;
    std::string givenName;
};

// This PC as its host found it.
struct Identity {
    Mac physicalMac{};
    Mac virtualMac{};  // the adapter's
    Ipv4 lanIp = 0;
    uint16_t servicePort = 0;
    // The address local processes send control commands to; 0: loopback.
    Ipv4 bindIp = 0;
};

// The state every part of one engine works on, handed to each part.
struct EngineState {
    EngineState(EngineHost& h, platform::Log& l, platform::Registry& r, platform::SocketOwners& o, PeerTable& t)
        : host(h), log(l), registry(r), owners(o), table(t) {}

    EngineHost& host;
    platform::Log& log;
    platform::Registry& registry;
    platform::SocketOwners& owners;
    PeerTable& table;
    Outbox out;

    Identity identity;
    platform::Endpoint server;
    uint32_t mtu = 0;
    std::string nickname;
    ConfiguredNetworks configured;
    std::map<Ipv4, NicknameEntry> nicknames;  // survives restarts
    // From the last RegisterRESP; the table's Addresses hold the same for
    // the data path.
    Ipv4 virtualIp = 0;
    Ipv4 publicIp = 0;
    uint16_t publicPort = 0;
    bool connected = false;  // a RegisterRESP was accepted since the socket started

    void Send(std::span<const uint8_t> packet, platform::Endpoint to) { out.Send(packet, to); }
    void SendToServer(std::span<const uint8_t> packet);
    bool FromServer(platform::Endpoint from) const { return from == server; }
};

}  // namespace lumo::client
