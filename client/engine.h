// The client service's control plane as a state machine: fed the datagrams
// that are not Data and the time, it keeps the server session, the peer
// table and links and the control channel, and answers through its
// EngineHost. It has no socket, thread, clock or name lookup of its own,
// and is not thread-safe: its host calls it from one thread at a time. The
// data path (DataPath) shares the peer table with it under the table lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "client/control_channel.h"
#include "client/engine_state.h"
#include "client/peer_links.h"
#include "client/server_session.h"
#include "client/updater.h"

namespace lumo::client {

class Engine {
public:
    Engine(EngineHost& host, platform::Log& log, platform::Registry& registry, platform::SocketOwners& owners,
           PeerTable& table);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The settings, read at start-up (and by a restart of the host's choice).
    void Configure(const Config& config, platform::Endpoint server);
    void SetIdentity(const Identity& identity);
    // The installed programs' versions and the update key, once, at `now`.
    void ConfigureUpdates(const UpdateSettings& settings, uint32_t now);

    // The host's socket (re)started at `now`: a Register goes out at once.
    void Start(uint32_t now);
    // The socket side stopped: not connected, and the network and peer
    // tables emptied. Configured networks, own addresses and nicknames stay.
    void Stop(uint32_t now);
    // One datagram other than Data (5) and the reserved 6, which are the
    // data path's.
    void Receive(std::span<const uint8_t> packet, platform::Endpoint from, uint32_t now);
    // The check round, once a second: server watch, Register, peer sweep,
    // self-update.
    void Tick(uint32_t now);
    // The data path found a sequence number far off and reset `peer`'s
    // link: its queued Data goes too, and a Probe asks the peer to reset its
    // side.
    void ProbeWithReset(Ipv4 peer, uint32_t now);

    bool Connected() const { return s_.connected; }
    Ipv4 VirtualIp() const { return s_.virtualIp; }
    const Identity& identity() const { return s_.identity; }
    platform::Endpoint Server() const { return s_.server; }
    const std::string& Nickname() const { return s_.nickname; }
    const ConfiguredNetworks& Configured() const { return s_.configured; }
    unsigned Mtu() const { return s_.mtu; }

private:
    // Hands the host what the call left to do.
    void Flush();

    EngineState s_;
    PeerLinks links_;
    ServerSession session_;
    ControlChannel control_;
    Updater updater_;
};

}  // namespace lumo::client
