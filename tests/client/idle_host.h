// An engine host with no adapter, peers or restarts to serve: every call
// that a test of another part of the engine does not look at does nothing.
#pragma once

#include "client/engine_state.h"

namespace lumo::client {

class IdleHost : public EngineHost {
public:
    void Send(std::span<const uint8_t>, platform::Endpoint) override {}
    void StartAdapter(Ipv4) override {}
    bool AdapterReady(Ipv4) override { return true; }
    void AddNeighbor(Ipv4, const Mac&) override {}
    void DeleteNeighbor(Ipv4, const Mac&) override {}
    void DropQueued(Ipv4) override {}
    void RequestRestart() override {}
    void RequestExit() override {}
};

}  // namespace lumo::client
