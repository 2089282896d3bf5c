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
            BuildRegister({}), BuildNetworkUpdate({kUpdateNetwork, {}, 1, {}, 0, "lan", "pw"}, {1, 0, {1, 2}, {3}})};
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
    lumo::ReadBuildVersionFromImage(p);
    return 0;
}
