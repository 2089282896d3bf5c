// The server session: a Register every 2 s, the watch for a silent server,
// and the RegisterRESP from which the network and peer tables are rebuilt.
#pragma once

#include <cstdint>
#include <span>

#include "client/engine_state.h"
#include "client/peer_links.h"

namespace lumo::client {

class ServerSession {
public:
    ServerSession(EngineState& s, PeerLinks& links) : s_(s), links_(links) {}

    // The socket (re)started: registering again from now on.
    void Start(uint32_t now);
    void Stop() { s_.connected = false; }
    // The check round's part: false when the server has been silent for
    // kServerSilenceMs (since the last RegisterRESP, or since the start when
    // none came) and the socket side must restart; otherwise a Register
    // goes out when the last is kRegisterIntervalMs old.
    bool Tick(uint32_t now);
    void OnRegisterResp(std::span<const uint8_t> packet, platform::Endpoint from, uint32_t now);

private:
    void SendRegister(uint32_t now);

    EngineState& s_;
    PeerLinks& links_;
    uint32_t socketStartTime_ = 0;
    uint32_t lastRegisterTime_ = 0;
    uint32_t lastRegisterRespTime_ = 0;
};

}  // namespace lumo::client
