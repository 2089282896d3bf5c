// ProcessReceived over arbitrary datagrams, with a real database file in a
// temporary directory. The dispatcher lives across inputs so that state built
// by earlier inputs (PCs, pending registrations, networks, given names) meets
// the later ones; the seeds are well-formed commands of three PCs registered
// at start. The sum of an input's bytes decides whether it comes from the
// PCs' endpoint or from another one, and whether it is sent a second time, as
// a client repeats its Register. After every input the directories must still
// hold their invariants.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "protocol/packets.h"
#include "server/dispatcher.h"

using namespace lumo;
using namespace lumo::server;

namespace {

class DiscardOutbox final : public Outbox {
public:
    int SendTo(std::span<const uint8_t> packet, platform::Endpoint) override {
        // What the server sends must be well-formed: its length field says its size.
        if (packet.size() < 3 || proto::LengthField(packet) != packet.size() ||
            packet.size() > proto::kMaxUdpPayload)
            __builtin_trap();
        last.assign(packet.begin(), packet.end());
        return 0;
    }
    std::vector<uint8_t> last;
};

constexpr platform::Endpoint kFrom{platform::kLoopback, 10101};
constexpr platform::Endpoint kOther{MakeIpv4(198, 18, 0, 7), 10101};

struct State {
    State() {
        char pattern[] = "/tmp/lumo-fuzz-server-XXXXXX";
        if (!::mkdtemp(pattern)) __builtin_trap();
        dir = pattern;
        dispatcher.Start(dir + "/" + kDatabaseFile, now);
        // A distributed file of three blocks, the last one short.
        dispatcher.SetClientFile(proto::update::kLumoFileId, 5, std::vector<uint8_t>(2500, 0x42));
    }
    ~State() {
        dispatcher.Stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    void Feed(std::vector<uint8_t> packet, platform::Endpoint from = kFrom) {
        dispatcher.ProcessReceived(packet, from, now);
    }

    void CheckInvariants() {
        size_t peerCount = 0;
        dispatcher.Inspect([&](const PeerDirectory& peers, const NetworkDirectory& networks) {
            if (peers.size() > kMaxPeers || networks.size() > kMaxNetworks) __builtin_trap();
            for (const auto& [mac, peer] : peers.all()) {
                if (peers.FindByIp(peer->ip) != peer.get()) __builtin_trap();
                for (const auto& name : peer->networks)
                    if (name.size() > kTextMax || name.find(' ') != std::string::npos)
                        __builtin_trap();
            }
            for (const auto& [name, n] : networks) {
                if (name != n.name || name.empty()) __builtin_trap();
                for (Ipv4 ip : n.online)
                    if (!peers.IsUsed(ip)) __builtin_trap();
            }
            peerCount = peers.size();
        });
        dispatcher.InspectNames([&](const Dispatcher::GivenNames& names, size_t pending) {
            if (pending > kMaxPending) __builtin_trap();
            // Names only from and for PCs in the directory, one per PC.
            for (const auto& [viewer, given] : names)
                if (given.size() > peerCount) __builtin_trap();
        });
    }

    std::string dir;
    DiscardOutbox outbox;
    platform::Log log{platform::Log::Console::kNone, false};
    Dispatcher dispatcher{outbox, log};
    int64_t now = 1700000000;
    uint64_t inputs = 0;
};

State& TheState() {
    static State state;
    return state;
}

// Registers a PC and returns the address the server gave it.
Ipv4 RegisterPc(State& s, uint8_t n) {
    proto::Register r;
    r.nickname = "pc" + std::to_string(n);
    r.physicalMac = {2, 0, 0, 0, 0, n};
    r.virtualMac = {0, 0xFF, 0, 0, 0, n};
    r.port = 10101;
    // A new PC is answered at its second Register.
    s.Feed(proto::BuildRegister(r));
    s.Feed(proto::BuildRegister(r));
    proto::RegisterResp resp;
    if (!proto::ParseRegisterResp(s.outbox.last, resp)) __builtin_trap();
    return resp.virtualIp;
}

}  // namespace

std::vector<std::vector<uint8_t>> LumoFuzzSeeds() {
    using namespace lumo::proto;
    State& s = TheState();
    const Ipv4 a = RegisterPc(s, 1), b = RegisterPc(s, 2), c = RegisterPc(s, 3);
    auto cmd = [](uint8_t command, Ipv4 self, const std::string& name, Ipv4 target = 0) {
        NetCommand k;
        k.command = command;
        k.virtualIp = self;
        k.target = target;
        k.name = name;
        return BuildNetCommand(k);
    };
    NetCommand create;
    create.command = kCreateNetwork;
    create.virtualIp = a;
    create.name = "lab";
    NetCommand update = create;
    update.command = kUpdateNetwork;
    Register reg;
    reg.physicalMac = {2, 0, 0, 0, 0, 9};
    std::vector<uint8_t> data(data::kHeaderSize + 40, 0);
    wire::Writer w(data);
    w.U16(hdr::kLength, static_cast<uint16_t>(data.size()));
    w.U8(hdr::kCommand, kData);
    w.U8(data::kVersion, kProtocolVersion);
    w.U32(data::kSenderIp, a);
    w.U32(data::kReceiverIp, b);
    // A maximal request: names for the PCs and for addresses no PC has.
    std::vector<NameEntry> many;
    for (uint32_t i = 0; i < 400; ++i)
        many.push_back({i % 2 ? a + i : (i % 3 ? b : c), "n" + std::to_string(i)});
    return {
        BuildRegister(reg),
        BuildNetworkUpdate(create, {}),
        BuildNetworkUpdate(update, {1, 0, {a, b}, {c}}),
        cmd(kJoinNetwork, b, "lab"),
        cmd(kJoinNetwork, c, "lab"),
        cmd(kApproveJoin, a, "lab", c),
        cmd(kRemoveMember, a, "lab", b),
        cmd(kLeaveNetwork, b, "lab"),
        cmd(kDeleteNetwork, a, "lab"),
        BuildNetworkOnOff(kNetworkOff, b, ""),
        BuildNetworkOnOff(kNetworkOn, b, "lab"),
        BuildNickname({0, a, "?", {}, {{b, "bob"}, {c, "carol"}}}),
        BuildNicknameQuery(c),
        BuildNickname({0, b, "bee", {}, many}),
        BuildPasswordNotice(a, b, 1, "lab"),
        data,
        BuildVersionReport({a, update::kLumoFileId, 1, 0, "lumo"}),
        BuildUpdateBlock({b, update::kLumoFileId, 5, 2}),
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    State& s = TheState();
    unsigned sum = 0;
    for (size_t i = 0; i < size; ++i) sum += data[i];
    const platform::Endpoint from = sum % 5 == 1 ? kOther : kFrom;
    // Whatever the input's length field says, also run it with the field
    // made right, so that inputs get past the length rule.
    std::vector<uint8_t> packet(data, data + size);
    s.Feed(packet, from);
    if (size >= 4 && size <= 0xFFFF && proto::LengthField(packet) != size) {
        packet[0] = static_cast<uint8_t>(size);
        packet[1] = static_cast<uint8_t>(size >> 8);
        s.Feed(packet, from);
    }
    if (sum % 3 == 0) s.Feed(packet, from);
    s.now += 1;
    if (++s.inputs % 32 == 0) s.dispatcher.IdleSweep(s.now);
    s.CheckInvariants();
    return 0;
}
