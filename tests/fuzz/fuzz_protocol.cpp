// Every parser of the shared packet format over arbitrary bytes; whatever a
// parser accepts must build back into a packet it accepts again.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "protocol/build_version.h"
#include "protocol/packets.h"
#include "protocol/update_files.h"
#include "protocol/update_signature.h"

using namespace lumo::proto;

namespace {
const lumo::SigningSecret kFuzzSecret{1, 2, 3};
const lumo::UpdateKey kFuzzKey = lumo::PublicKeyOf(kFuzzSecret);
}  // namespace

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
            BuildData({}, std::vector<uint8_t>(4, 9)), BuildVersionReport({1, 2, 3, 4, "lumo"}),
            BuildUpdateBlock({1, 1, 3, 5}), BuildBlockReply({1, 2, 3, 4}, std::vector<uint8_t>(20, 7)),
            // A signed image: the fuzzer alters its bytes and cuts it.
            lumo::SignImage(std::vector<uint8_t>(100, 1), kFuzzSecret)};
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
    // The installer's record of versions put back: what parses formats into
    // text that parses the same.
    const update::FailedVersions failed =
        update::ParseFailedVersions({reinterpret_cast<const char*>(data), size});
    if (update::ParseFailedVersions(update::FormatFailedVersions(failed)) != failed) __builtin_trap();
    VersionReport report;
    if (ParseVersionReport(p, report)) {
        VersionReport again;
        if (!ParseVersionReport(BuildVersionReport(report), again) || again != report) __builtin_trap();
    }
    UpdateBlock block;
    if (ParseUpdateBlock(p, block)) {
        UpdateBlock again;
        if (!ParseUpdateBlock(BuildUpdateBlock(block), again) || again != block) __builtin_trap();
    }
    std::span<const uint8_t> blockData;
    if (ParseBlockReply(p, block, blockData)) {
        // The data lies inside the datagram, and builds back into the same answer.
        if (blockData.size() > update::kBlockBytes ||
            (!blockData.empty() && (blockData.data() < p.data() || blockData.data() + blockData.size() > p.data() + p.size())))
            __builtin_trap();
        UpdateBlock again;
        std::span<const uint8_t> againData;
        const auto rebuilt = BuildBlockReply(block, blockData);
        if (!ParseBlockReply(rebuilt, again, againData) || again != block ||
            !std::equal(blockData.begin(), blockData.end(), againData.begin(), againData.end()))
            __builtin_trap();
    }
    lumo::ReadBuildVersionFromImage(p);
    lumo::ReadUpdateKeyFromImage(p);
    // Only the unaltered seed verifies; whatever the bytes, the check reads
    // only inside them.
    lumo::CheckSignature(p, kFuzzKey);
    return 0;
}
