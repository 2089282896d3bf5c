// Every datagram a client service can receive, from the server, from a
// local shell of root or of another user, from the peer's listed address or
// from anyone else, through Dispatch of a connected engine with a peer. The
// engine is bound to a loopback address, so the kernel refuses whatever it
// might try to send elsewhere. Inputs whose first byte has its top bit set
// are a /proc/net/udp table instead, for the socket-owner lookup's reader.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "client/cipher.h"
#include "client/tap.h"
#include "protocol/wire.h"

using namespace lumo;
using namespace lumo::client;

namespace {

// kLan is the engine's bind address, its public and host address, and the peer's listed address,
// so all of these sit on loopback.
constexpr Ipv4 kSelf = MakeIpv4(10, 0, 0, 2);
constexpr Ipv4 kPeer = MakeIpv4(10, 0, 0, 3);
constexpr Ipv4 kLan = MakeIpv4(127, 0, 0, 41);
const platform::Endpoint kServer{platform::kLoopback, 9};  // nobody listens there
const Mac kPeerMac{0x02, 0xCC, 0, 0, 0, 3};
const platform::Endpoint kPeerAt{kLan, 4001};
// The socket-owner table maps 5000 to uid 0 and 5001 to uid 65534, so loopback datagrams from
// these ports count as root's shell and another user's shell.
constexpr uint16_t kRootShellPort = 5000;
constexpr uint16_t kOtherShellPort = 5001;

// Builds a registration answer placing this engine at kSelf with the given MAC, in network "lan"
// that it owns and administers, with kPeer as the one listed peer at kPeerAt.
proto::RegisterResp BaseResp(const Mac& self) {
    proto::RegisterResp r;
    r.virtualMac = self;
    r.virtualIp = kSelf;
    r.publicIp = kLan;
    r.publicPort = 4000;
    proto::NetworkEntry n;
    n.name = "lan";
    n.owner = kSelf;
    n.admins = {kSelf};
    n.members = {kSelf, kPeer};
    n.peers = {{kPeerMac, kPeer, kPeerAt.ip, kPeerAt.port, kPeerAt.ip, kPeerAt.port}};
    r.networks = {n};
    return r;
}

// Members are built in declaration order, so root exists before the registry takes it and tap is
// made last from the others.
struct Service {
    std::string root = std::filesystem::temp_directory_path().string() + "/fuzz-client-" + std::to_string(::getpid());
    platform::Log log{platform::Log::Console::kNone, false};
    platform::Registry registry{root};
    platform::MemoryAdapter adapter{Mac{0x02, 0xAA, 0, 0, 0, 2}};
    platform::FixedHostInfo host{{Mac{0x02, 0xBB, 0, 0, 0, 2}, kLan}};
    platform::FixedSocketOwners owners{std::nullopt};
    std::unique_ptr<Tap> tap;

    Service() {
        owners.SetOwner(kRootShellPort, 0);
        owners.SetOwner(kOtherShellPort, 65534);
        // The server address and the "lan" network with password "pw" stored here match what Data
        // encrypts with and names, so seeded Data can decrypt.
        registry.SetString(kConfigKey, "serverAddr", IpText(kServer.ip));
        registry.SetDword(kConfigKey, "serverPort", kServer.port);
        SaveNetworks(registry, {{"lan", {"lan", "pw", 1}}});
        TapEnv env{.log = log, .registry = registry, .adapter = adapter, .host = host,
                   .clock = platform::SystemClock::Instance()};
        env.servicePort = 0;
        env.bindIp = kLan;
        env.socketOwners = &owners;
        env.adapterReadyWaitMs = 0;
        tap = std::make_unique<Tap>(env);
        tap->OpenTapDevice();
        tap->StartSocket();
    }
    // The Tap goes first, while the registry it was given and the directory behind it still exist.
    ~Service() {
        tap.reset();
        std::filesystem::remove_all(root);
    }
};

// A function-local static: one Service is built on the first input and shared by every later one,
// so engine state carries across inputs.
Service& TheService() {
    static Service service;
    return service;
}

// Builds a one-fragment kData datagram from kPeer to kSelf in "lan", with the frame encrypted
// under "pw"; bytes 0-1 hold the total length, kHeaderSize plus the ciphertext size, and byte 2
// holds the command.
std::vector<uint8_t> Data(std::span<const uint8_t> frame, uint8_t flags) {
    std::vector<uint8_t> cipher;
    EncryptData("pw", frame, cipher);
    std::vector<uint8_t> p(proto::data::kHeaderSize + cipher.size());
    wire::Writer w(p);
    w.U16(0, static_cast<uint16_t>(p.size()));
    w.U8(2, proto::kData);
    w.U8(proto::data::kFlags, flags);
    w.U8(proto::data::kVersion, 16);
    w.U8(proto::data::kFragCount, 1);
    w.U32(proto::data::kSequence, 1);
    w.Text(proto::data::kNetwork, 16, "lan");
    w.U32(proto::data::kSenderIp, kPeer);
    w.U32(proto::data::kReceiverIp, kSelf);
    w.Bytes(proto::data::kPayload, cipher.data(), cipher.size());
    return p;
}

}  // namespace

// Each seed is the source byte followed by the datagram, the layout the entry point reads; for
// example add(3, ...) lands on sources[3], the stranger at 198.18.0.7.
std::vector<std::vector<uint8_t>> LumoFuzzSeeds() {
    std::vector<std::vector<uint8_t>> seeds;
    auto add = [&](uint8_t source, std::vector<uint8_t> p) {
        p.insert(p.begin(), source);
        seeds.push_back(std::move(p));
    };
    const Mac self{0x02, 0xAA, 0, 0, 0, 2};
    add(0, proto::BuildRegisterResp(BaseResp(self)));
    std::vector<uint8_t> frame(100, 0x42);
    add(4, Data(frame, proto::data::kFlagEncrypted));
    add(4, Data(frame, proto::data::kFlagEncrypted | proto::data::kFlagSequenced));
    add(3, Data(frame, proto::data::kFlagEncrypted));
    add(4, Data(frame, 0));
    // A probe sized to carry a check, with hasCheck set and a check length of 32 but the check
    // bytes left zero.
    std::vector<uint8_t> probe(proto::probe::kSizeWithCheck);
    wire::Writer w(probe);
    w.U16(0, static_cast<uint16_t>(probe.size()));
    w.U8(2, proto::kProbe);
    w.U8(proto::probe::kChannel, 3);
    w.U8(proto::probe::kVersion, 16);
    w.U8(proto::probe::kHasCheck, 1);
    w.Text(proto::probe::kNetwork, 16, "lan");
    w.U32(proto::probe::kSenderIp, kPeer);
    w.U32(proto::probe::kReceiverIp, kSelf);
    w.U16(proto::probe::kCheckLength, 32);
    add(4, probe);
    // The reply and reset seeds reuse the probe's header fields, cut to their own size, with the
    // length byte and command or reset flag rewritten.
    auto reply = probe;
    reply.resize(proto::probereply::kSize);
    reply[0] = static_cast<uint8_t>(reply.size());
    reply[2] = proto::kProbeReply;
    add(3, reply);
    auto reset = probe;
    reset.resize(proto::probe::kSize);
    reset[0] = static_cast<uint8_t>(reset.size());
    reset[proto::probe::kReset] = 1;
    add(3, reset);
    add(1, proto::BuildShellHello("me"));
    add(2, proto::BuildShellHello("other"));
    add(2, proto::BuildStopService());
    proto::NetCommand c{proto::kCreateNetwork, self, kSelf, {}, 0, "new", "pw"};
    add(1, proto::BuildNetworkUpdate(c, {}));
    // Colons in the network name and password.
    proto::NetCommand colon{proto::kCreateNetwork, self, kSelf, {}, 0, "colon:net", "pass:word"};
    add(1, proto::BuildNetworkUpdate(colon, {}));
    c.command = proto::kApproveJoin;
    c.target = kPeer;
    add(1, proto::BuildNetCommand(c));
    add(0, proto::BuildNickname({1, kSelf, "me", {{kPeer, "peer"}}, {{kPeer, "given"}}}));
    add(1, proto::BuildNickname({0, kSelf, "other", {}, {{kPeer, "given"}}}));
    add(0, proto::BuildPasswordNotice(kPeer, kSelf, 1, "lan"));
    // A table in /proc/net/udp form: loopback port 0x1388 (5000) owned by uid 0, and an IPv6
    // wildcard on 0x1389 (5001) owned by 65534.
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   7: 0100007F:1388 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 1 2\n"
        "   8: 00000000000000000000000000000000:1389 00000000000000000000000000000000:0000 07 0:0 0:0 0 65534 0 2\n";
    add(0x80, std::vector<uint8_t>(table.begin(), table.end()));
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // With the top bit set, the rest is parsed as a table; the lookup's result is discarded, so
    // only the reader's handling of the text is exercised.
    if (data[0] & 0x80) {
        const std::string table(reinterpret_cast<const char*>(data + 1), size - 1);
        platform::UdpOwnerInTable(table, {platform::kLoopback, kRootShellPort}, {kLan, 10101});
        return 0;
    }
    Service& e = TheService();
    // Keep a picture with a peer to talk about.
    bool empty = e.tap->WithTables([](auto&, auto& peers) { return peers.empty(); });
    if (empty) {
        auto base = proto::BuildRegisterResp(BaseResp(e.tap->VirtualMac()));
        e.tap->Dispatch(base, kServer);
    }
    // The first byte picks the source.
    const platform::Endpoint sources[] = {
        kServer,
        {platform::kLoopback, kRootShellPort},
        {platform::kLoopback, kOtherShellPort},
        {MakeIpv4(198, 18, 0, 7), 10101},
        kPeerAt,
    };
    // The first byte has its top bit clear here; for example 7 gives 7 % 5 = 2, the other user's
    // shell.
    const platform::Endpoint from = sources[data[0] % std::size(sources)];
    std::vector<uint8_t> packet(data + 1, data + size);
    e.tap->Dispatch(packet, from);
    e.tap->ExitEvent().Reset();  // a StopService must not end the receive thread for good
    // Loops until WaitWritten with a zero wait returns false, so the input ends without blocking.
    while (e.adapter.WaitWritten(0)) {
    }
    return 0;
}
