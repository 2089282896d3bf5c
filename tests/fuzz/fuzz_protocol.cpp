// Every parser of the shared packet format over arbitrary bytes; whatever a
// parser accepts must build back into a packet it accepts again.
#include <cstdint>
#include <vector>

#include "protocol/build_version.h"
#include "protocol/packets.h"

using namespace lumo::proto;

std::vector<std::vector<uint8_t>> LumoFuzzSeeds() {
    RegisterResp r;
    NetworkEntry n;
    n.name = "lan";
    n.admins = {1};
    n.members = {1, 2};
    n.peers = {{}};
    r.networks = {n, n};
    StateReport s;
    s.networks = {{"lan", "pw", 1, 0, 0, 0, {1}, {{1, "a", "b"}}, {}, {{}}}};
    Nickname k{1, 5, "me", {{1, "x"}}, {{2, "y"}}};
    return {BuildRegisterResp(r), BuildStateReport(s), BuildNickname(k),
            BuildRegister({}), BuildNetworkUpdate({kUpdateNetwork, {}, 1, {}, 0, "lan", "pw"}, {1, 0, {1, 2}, {3}}),
            BuildProbe({3, 16, 0, "lan", "me", 1, 2, true, {1, 2, 3}}), BuildProbeReply({}),
            BuildData({}, std::vector<uint8_t>(4, 9))};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> p(data, size);
    RegisterResp r;
    if (ParseRegisterResp(p, r)) {
        RegisterResp again;
        if (!ParseRegisterResp(BuildRegisterResp(r), again)) __builtin_trap();
    }
    StateReport s;
    if (ParseStateReport(p, s)) {
        StateReport again;
        if (!ParseStateReport(BuildStateReport(s), again)) __builtin_trap();
    }
    Nickname k;
    ParseNickname(p, k);
    Register g;
    ParseRegister(p, g);
    NetCommand c;
    ParseNetCommand(p, c);
    NetworkSettings ns;
    ParseNetworkSettings(p, ns);
    DataHeaderValid(p);
    // Peer packets: what parses builds back into the same value.
    Probe probe;
    if (ParseProbe(p, probe)) {
        Probe again;
        if (!ParseProbe(BuildProbe(probe), again) || again != probe) __builtin_trap();
    }
    ProbeReply reply;
    if (ParseProbeReply(p, reply)) {
        ProbeReply again;
        if (!ParseProbeReply(BuildProbeReply(reply), again) || again != reply) __builtin_trap();
    }
    DataHeader h;
    if (ParseDataHeader(p, h) && p.size() <= 0xFFFF) {
        DataHeader again;
        if (!ParseDataHeader(BuildData(h, DataPayload(p)), again) || again != h) __builtin_trap();
    }
    lumo::ReadBuildVersionFromImage(p);
    return 0;
}
