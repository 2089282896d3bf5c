/*
 * Passes each call into the engine to its parts (server session, peer links, control channel,
 * updater), then hands the host the work they left in the shared outbox. Every public call except
 * Configure and SetIdentity ends in Flush. Any part that touches the peer table runs inside a
 * PeerTable::Locked scope that closes before Flush, so no host call runs under the table lock.
 */
#include "client/engine.h"

#include "protocol/wire.h"

namespace lumo::client {

void EngineState::SendToServer(std::span<const uint8_t> packet) {
    // The packet is cut to its own length field. For example, a 40-byte buffer whose field says 32
    // sends 32 bytes, and a field larger than the buffer sends the whole buffer.
    size_t length = proto::LengthField(packet);
    if (length > packet.size()) length = packet.size();
    Send(packet.first(length), server);
}

// Members are built in declaration order, so s_ exists before links_, and links_ before the
// session and control channel that take it.
Engine::Engine(EngineHost& host, platform::Log& log, platform::Registry& registry, platform::SocketOwners& owners,
               PeerTable& table)
    : s_(host, log, registry, owners, table), links_(s_), session_(s_, links_), control_(s_, links_), updater_(s_) {}

void Engine::Configure(const Config& config, platform::Endpoint server) {
    s_.server = server;
    s_.mtu = config.mtu;
    s_.nickname = config.nickname;
    s_.configured = config.networks;
    // The table's own copy of the server endpoint is the one FanOut reads for relayed sends, so it
    // is written under the lock.
    PeerTable::Locked t(s_.table);
    t.self().server = server;
}

void Engine::SetIdentity(const Identity& identity) {
    s_.identity = identity;
    PeerTable::Locked t(s_.table);
    Addresses& a = t.self();
    a.virtualMac = identity.virtualMac;
    a.lanIp = identity.lanIp;
    a.servicePort = identity.servicePort;
}

void Engine::ConfigureUpdates(const UpdateSettings& settings, uint32_t now) {
    updater_.Configure(settings, now);
    Flush();
}

void Engine::Start(uint32_t now) {
    session_.Start(now);
    Flush();
}

void Engine::Stop(uint32_t now) {
    session_.Stop();
    {
        PeerTable::Locked t(s_.table);
        // Delete removes the peer from the table, so taking the first peer each time empties it.
        // Each deletion queues a neighbour removal and a queue drop for Flush.
        t.networks().clear();
        while (!t.peers().empty()) links_.Delete(t, *t.peers().begin()->second, now);
    }
    Flush();
}

void Engine::Receive(std::span<const uint8_t> packet, platform::Endpoint from, uint32_t now) {
    wire::Reader r(packet);
    const uint8_t command = r.U8(proto::hdr::kCommand);
    // A packet too short to hold a command is dropped without a Flush, because nothing was queued.
    if (!r.ok()) return;
    switch (command) {
        case proto::kControlReply:
            // Only the server sends these (peers' notices come through it).
            if (s_.FromServer(from)) control_.ToShell(packet);
            break;
        case proto::kRegisterResp:
            session_.OnRegisterResp(packet, from, now);
            break;
        case proto::kProbe:
        case proto::kProbeReply: {
            const Ipv4 sender = r.U32(proto::probe::kSenderIp);
            if (!r.ok()) break;
            PeerTable::Locked t(s_.table);
            Peer* peer = t.FindByIp(sender);
            // Probes from a virtual IP that is not in the peer table get no answer.
            if (!peer) break;
            if (command == proto::kProbe)
                links_.OnProbe(t, *peer, packet, from, now);
            else
                links_.OnProbeReply(t, *peer, packet, from, now);
            break;
        }
        case proto::kVersionReport:
        case proto::kUpdateBlock:
            // Whoever can send from elsewhere must not feed the updater.
            if (!s_.FromServer(from)) {
                s_.log.PrintfLimited("Update answer cmd=%d from %s:%d, not the server, dropped\r\n", command,
                                     IpText(from.ip).c_str(), from.port);
            } else if (command == proto::kVersionReport) {
                updater_.OnVersionReply(packet, now);
            } else {
                updater_.OnUpdateBlock(packet, now);
            }
            break;
        default:
            // Commands above 100 go to the control channel, and any other unknown command is
            // ignored.
            if (command > 100) control_.OnControl(packet, from, now);
            break;
    }
    Flush();
}

void Engine::Tick(uint32_t now) {
    // When the session gives up on the server, only a restart is requested, and this round skips
    // the peer sweep and the updater.
    if (!session_.Tick(now)) {
        s_.out.restart = true;
    } else {
        {
            PeerTable::Locked t(s_.table);
            links_.Sweep(t, now);
        }
        updater_.Tick(now);
    }
    Flush();
}

void Engine::ProbeWithReset(Ipv4 ip, uint32_t now) {
    {
        PeerTable::Locked t(s_.table);
        if (Peer* peer = t.FindByIp(ip)) {
            links_.Reset(t, *peer);
            links_.SendProbe(t, *peer, 1, now);
        }
    }
    Flush();
}

void Engine::Flush() {
    Outbox out = std::move(s_.out);
    // Resetting after the move leaves the outbox in a known empty state for the next call.
    s_.out = {};
    EngineHost& host = s_.host;
    // Steps run in the order Outbox lays down, so a neighbour entry deleted and added within one
    // call ends up present.
    for (const auto& [ip, mac] : out.neighborsDeleted) host.DeleteNeighbor(ip, mac);
    for (const auto& [ip, mac] : out.neighborsAdded) host.AddNeighbor(ip, mac);
    for (Ipv4 ip : out.dropQueued) host.DropQueued(ip);
    if (out.startAdapter != 0) host.StartAdapter(out.startAdapter);
    // A failed save is only logged and is not retried.
    if (out.saveNetworks && !SaveNetworks(s_.registry, s_.configured))
        s_.log.Printf("<cfg> networks not saved\r\n");
    for (const auto& [packet, to] : out.sends) host.Send(packet, to);
    for (const auto& [name, bytes] : out.programs)
        if (!host.WriteProgram(name, bytes)) s_.log.Printf("Update: %s not written\r\n", name.c_str());
    if (out.startInstaller && !host.StartInstaller()) s_.log.Printf("Update: the installer was not started\r\n");
    if (out.restart) host.RequestRestart();
    if (out.exit) host.RequestExit();
}

}  // namespace lumo::client
