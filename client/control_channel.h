// The local control channel: the shell's commands, the server's answers that
// travel the same way, and the StateReport. Commands count only from a local
// socket of root or of a member of the group "lumo".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "client/engine_state.h"
#include "client/peer_links.h"

namespace lumo::client {

class ControlChannel {
public:
    ControlChannel(EngineState& s, PeerLinks& links) : s_(s), links_(links) {}

    // Any datagram whose command code is above 100.
    void OnControl(std::span<const uint8_t> packet, platform::Endpoint from, uint32_t now);
    // To the address of the last ShellHello; before any, nowhere.
    void ToShell(std::span<const uint8_t> packet);
    std::vector<uint8_t> BuildStateReport();

private:
    // Logs the refused ones, a line a second at most.
    bool FromAllowedUser(platform::Endpoint from);
    // CreateNetwork to LeaveNetwork.
    void OnNetworkCommand(uint8_t command, std::span<const uint8_t> packet);
    void OnNickname(std::span<const uint8_t> packet, platform::Endpoint from, uint32_t now);

    EngineState& s_;
    PeerLinks& links_;
    platform::Endpoint shell_{};  // of the last ShellHello
};

}  // namespace lumo::client
