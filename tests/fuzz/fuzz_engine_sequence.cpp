// Sequences of events for one client engine and its data path, as its host
// would feed them: datagrams from the server, from the peer at its several
// addresses, from a stranger and from local shells; the clock moving on;
// check rounds; frames from the adapter. Each input starts from a fresh
// engine that is registered, with a network and a peer, so that short
// inputs reach deep states. After every operation the tables must agree
// with each other and with the neighbour entries the engine asked for.
//
// Input: a sequence of operations, each a kind byte (its value modulo 5)
// and its arguments; missing bytes read as 0.
//   0 datagram   source byte, 16-bit length n (little-endian), n bytes
//   1 clock      16-bit step in milliseconds
//   2 tick       the check round at the current time
//   3 frame      byte b: a frame of 14 + 8*b bytes from the adapter, to the
//                peer's MAC (b even) or an unknown one (b odd)
//   4 template   bytes t, p: a well-formed datagram of kind t (Probe,
//                ProbeReply, Data, RegisterRESP variants, relayed Data,
//                control reply, shell command, nickname list) shaped by p
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include "client/cipher.h"
#include "client/data_path.h"
#include "client/engine.h"

using namespace lumo;
using namespace lumo::client;
using platform::Endpoint;

namespace {

constexpr Ipv4 kSelf = MakeIpv4(10, 0, 0, 2);
constexpr Ipv4 kPeer = MakeIpv4(10, 0, 0, 3);
constexpr Ipv4 kPeer2 = MakeIpv4(10, 0, 0, 4);
const Mac kSelfMac{0x02, 0xAA, 0, 0, 0, 2};
const Mac kPeerMac{0x02, 0xAA, 0, 0, 0, 3};
const Mac kPeer2Mac{0x02, 0xAA, 0, 0, 0, 4};
const Endpoint kServer{MakeIpv4(198, 19, 0, 1), 11118};
const Endpoint kPeerPublic{MakeIpv4(198, 19, 2, 1), 40000};
const Endpoint kPeerLan{MakeIpv4(198, 18, 2, 2), 10101};
// Another port of the peer's NAT: where a Probe may show the peer.
const Endpoint kPeerElsewhere{MakeIpv4(198, 19, 2, 1), 40001};
const Endpoint kPeer2Public{MakeIpv4(198, 19, 3, 1), 40000};
const Endpoint kStranger{MakeIpv4(198, 19, 9, 9), 10101};
const Endpoint kRootShell{platform::kLoopback, 5000};
const Endpoint kUserShell{platform::kLoopback, 5001};
const Endpoint kSources[] = {kServer, kPeerPublic, kPeerLan, kPeerElsewhere, kStranger, kRootShell, kUserShell};
// Where the peer's own datagrams come from (template p >> 6).
const Endpoint kPeerSources[] = {kServer, kPeerPublic, kPeerLan, kPeerElsewhere};

#define FUZZ_CHECK(condition)                                                       \
    do {                                                                            \
        if (!(condition)) {                                                         \
            std::fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                           \
        }                                                                           \
    } while (0)

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    std::vector<uint8_t> Bytes(size_t n) {
        n = std::min(n, size_ - std::min(at_, size_));
        std::vector<uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// The settings the engine saves, for the whole run.
struct TempRoot {
    std::string path =
        (std::filesystem::temp_directory_path() / ("fuzz-engine-" + std::to_string(::getpid()))).string();
    TempRoot() { std::filesystem::create_directories(path); }
    ~TempRoot() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

const std::string& RegistryRoot() {
    static const TempRoot root;
    return root.path;
}

proto::NetworkEntry Network(const std::string& name, std::vector<proto::PeerEntry> peers) {
    proto::NetworkEntry n;
    n.name = name;
    n.owner = kSelf;
    n.admins = {kSelf};
    n.members = {kSelf, kPeer, kPeer2};
    n.peers = std::move(peers);
    return n;
}

const proto::PeerEntry kPeerEntry{kPeerMac, kPeer, kPeerPublic.ip, kPeerPublic.port, kPeerLan.ip, kPeerLan.port};
const proto::PeerEntry kPeer2Entry{kPeer2Mac, kPeer2, kPeer2Public.ip, kPeer2Public.port, 0, 0};
const proto::PeerEntry kSelfEntry{kSelfMac, kSelf, MakeIpv4(198, 19, 1, 1), 40000, MakeIpv4(198, 18, 1, 2), 10101};

std::vector<uint8_t> RegisterResp(unsigned variant) {
    proto::RegisterResp r;
    r.virtualMac = kSelfMac;
    r.virtualIp = kSelf;
    r.publicIp = kSelfEntry.publicIp;
    r.publicPort = kSelfEntry.publicPort;
    switch (variant % 6) {
        case 0:
            r.networks = {Network("lan", {kSelfEntry, kPeerEntry})};
            break;
        case 1:
            break;
        case 2:
            r.networks = {Network("lan", {kPeerEntry}), Network("two", {kPeerEntry, kPeer2Entry})};
            break;
        case 3:
            r.networks = {Network("lan", {kPeer2Entry})};
            break;
        case 4: {
            // Two PCs whose adapters have one MAC, as cloned machines do.
            proto::PeerEntry twin = kPeer2Entry;
            twin.mac = kPeerMac;
            r.networks = {Network("lan", {kPeerEntry, twin})};
            break;
        }
        default:
            r.networks = {Network("lan", {kPeerEntry}), Network("nopass", {kPeerEntry})};
            break;
    }
    return proto::BuildRegisterResp(r);
}

// The engine under test with what its host keeps.
struct Rig final : EngineHost {
    platform::Log log{platform::Log::Console::kNone, false};
    platform::Registry registry{RegistryRoot()};
    platform::FixedSocketOwners owners{std::nullopt};
    PeerTable table;
    DataPath dataPath{table, log};
    Engine engine{*this, log, registry, owners, table};
    FrameCodec codec;
    FrameCodec peerCodec;  // the peer's side, for its Data
    DataOutput out;
    Packet built;
    uint32_t now = 5000;
    uint32_t peerSequence = 0;
    bool restart = false;
    std::set<Ipv4> neighbors;

    void Send(std::span<const uint8_t> packet, Endpoint) override { FUZZ_CHECK(!packet.empty()); }
    void StartAdapter(Ipv4 ip) override { FUZZ_CHECK(ip != 0); }
    bool AdapterReady(Ipv4) override { return true; }
    void AddNeighbor(Ipv4 ip, const Mac&) override { neighbors.insert(ip); }
    void DeleteNeighbor(Ipv4 ip, const Mac&) override { neighbors.erase(ip); }
    void DropQueued(Ipv4) override {}
    void RequestRestart() override { restart = true; }
    void RequestExit() override {}

    Rig() {
        owners.SetOwner(kRootShell.port, 0);
        owners.SetOwner(kUserShell.port, 1000);
        Config c;
        c.nickname = "fuzz";
        c.networks = {{"lan", {"lan", "pw", 1}}, {"two", {"two", "pw2", 0}}};
        engine.Configure(c, kServer);
        Identity id;
        id.virtualMac = kSelfMac;
        id.physicalMac = {0x02, 0xBB, 0, 0, 0, 2};
        id.lanIp = kSelfEntry.lanIp;
        id.servicePort = 10101;
        engine.SetIdentity(id);
        engine.Start(now);
        Deliver(RegisterResp(0), kServer);
    }

    // What Tap does after each call: the restart it asked for.
    void After() {
        if (!restart) return;
        restart = false;
        engine.Stop(now);
        now += 300;
        engine.Start(now);
    }

    void Deliver(std::vector<uint8_t> packet, Endpoint from) {
        const uint8_t command = proto::CommandOf(packet);
        if (command != proto::kData && command != proto::kReserved) {
            engine.Receive(packet, from, now);
            After();
            return;
        }
        out.Clear();
        dataPath.Receive(codec, packet, from, now, out);
        for (Packet& f : out.frames) out.spares.push_back(std::move(f));
        out.frames.clear();
        for (Ipv4 peer : out.resets) engine.ProbeWithReset(peer, now);
        After();
    }

    void Frame(uint8_t b) {
        std::vector<uint8_t> frame(14 + 8 * size_t{b}, static_cast<uint8_t>(b));
        const Mac to = (b & 1) ? Mac{0x02, 0xEE, 0, 0, 0, b} : kPeerMac;
        std::copy(to.begin(), to.end(), frame.begin());
        std::copy(kSelfMac.begin(), kSelfMac.end(), frame.begin() + 6);
        if (auto route = dataPath.BuildData(codec, frame, now, built)) FUZZ_CHECK(route->peer != 0);
    }

    std::vector<uint8_t> PeerData(uint8_t p, Ipv4 receiver) {
        proto::DataHeader h;
        h.flags = 0;
        // Around the next number, some behind, some ahead.
        h.sequence = (p & 1) ? ++peerSequence + static_cast<uint32_t>((p >> 1) % 32) - 8u : 0;
        h.clock = now;
        h.network = (p & 2) ? "two" : "lan";
        h.senderIp = kPeer;
        h.receiverIp = receiver;
        h.senderMac = kPeerMac;
        h.receiverMac = kSelfMac;
        std::vector<uint8_t> frame(60 + p, p);
        std::copy(kSelfMac.begin(), kSelfMac.end(), frame.begin());
        std::copy(kPeerMac.begin(), kPeerMac.end(), frame.begin() + 6);
        Packet packet;
        if (!peerCodec.Encode(h, (p & 4) ? "wrong" : ((p & 2) ? "pw2" : "pw"), frame, packet)) return {};
        if (p & 1) packet[proto::data::kFlags] |= proto::data::kFlagSequenced;
        return {packet.begin(), packet.end()};
    }

    void Template(uint8_t t, uint8_t p) {
        const Endpoint peerAt = kPeerSources[p >> 6];
        switch (t % 8) {
            case 0: {
                proto::Probe probe;
                probe.channel = p & 3;
                probe.reset = (p >> 2) & 1;
                probe.network = (p & 0x20) ? "two" : "lan";
                probe.nickname = "peer";
                probe.senderIp = kPeer;
                probe.receiverIp = kSelf;
                if (p & 8) {
                    const uint8_t* text = reinterpret_cast<const uint8_t*>(kCheckText);
                    EncryptData((p & 0x10) ? "bad" : "pw", {text, std::strlen(kCheckText) + 1}, probe.check);
                    probe.hasCheck = true;
                }
                Deliver(proto::BuildProbe(probe), peerAt);
                break;
            }
            case 1: {
                proto::ProbeReply reply;
                reply.channel = p & 3;
                reply.probeChannel = (p >> 2) & 3;
                reply.verified = (p >> 4) & 1;
                reply.network = (p & 0x20) ? "two" : "lan";
                reply.nickname = "peer";
                reply.replierIp = kPeer;
                reply.proberIp = kSelf;
                Deliver(proto::BuildProbeReply(reply), peerAt);
                break;
            }
            case 2:
                Deliver(PeerData(p, kSelf), peerAt);
                break;
            case 3:
                Deliver(RegisterResp(p), (p & 0x80) ? kStranger : kServer);
                break;
            case 4:
                Deliver(PeerData(p, kPeer2), peerAt);
                break;
            case 5:
                Deliver(proto::BuildPasswordNotice(kPeer, kSelf, p & 1, "lan"), kServer);
                break;
            case 6: {
                static const uint8_t kCommands[] = {proto::kCreateNetwork, proto::kJoinNetwork, proto::kLeaveNetwork,
                                                    proto::kUpdateNetwork, proto::kDeleteNetwork};
                const uint8_t code = kCommands[p % 5];
                proto::NetCommand c{code, kSelfMac, kSelf, {}, 0, (p & 0x10) ? "two" : "lan", (p & 0x20) ? "new" : "pw"};
                const bool withSettings = code == proto::kCreateNetwork || code == proto::kUpdateNetwork;
                Deliver(withSettings ? proto::BuildNetworkUpdate(c, {}) : proto::BuildNetCommand(c),
                        (p & 0x40) ? kUserShell : kRootShell);
                break;
            }
            default:
                Deliver(proto::BuildNickname({1, kSelf, "fuzz", {{kPeer, "peer"}}, {{kPeer2, "given"}}}), kServer);
                break;
        }
    }

    // The tables agree with each other and with the neighbour entries.
    void Check() {
        std::set<Ipv4> ips;
        PeerTable::Locked t(table);
        for (auto& [ip, peer] : t.peers()) {
            FUZZ_CHECK(peer && peer->entry.virtualIp == ip);
            FUZZ_CHECK(t.FindByMac(peer->entry.mac) != nullptr);
            ips.insert(ip);
        }
        for (auto& [name, network] : t.networks()) {
            FUZZ_CHECK(network.name == name);
            for (auto& [ip, peer] : network.peers) FUZZ_CHECK(t.FindByIp(ip) == peer);
        }
        FUZZ_CHECK(ips == neighbors);
    }
};

void Op(std::vector<uint8_t>& s, uint8_t kind, std::initializer_list<uint8_t> args) {
    s.push_back(kind);
    s.insert(s.end(), args);
}

void Datagram(std::vector<uint8_t>& s, uint8_t source, const std::vector<uint8_t>& p) {
    Op(s, 0, {source, static_cast<uint8_t>(p.size()), static_cast<uint8_t>(p.size() >> 8)});
    s.insert(s.end(), p.begin(), p.end());
}

void Step(std::vector<uint8_t>& s, uint16_t ms) { Op(s, 1, {static_cast<uint8_t>(ms), static_cast<uint8_t>(ms >> 8)}); }

}  // namespace

std::vector<std::vector<uint8_t>> LumoFuzzSeeds() {
    std::vector<std::vector<uint8_t>> seeds;
    {  // a link raised to the LAN channel, frames both ways, then idle rounds
        std::vector<uint8_t> s;
        Op(s, 4, {0, 0x43});        // Probe on channel 3 from the LAN address
        Op(s, 4, {1, 0x8C | 0x10}); // ProbeReply: channel 3 reached, verified
        Op(s, 4, {2, 0x80});        // Data
        Op(s, 3, {0});
        for (int i = 0; i < 4; ++i) {
            Step(s, 1000);
            Op(s, 2, {});
        }
        seeds.push_back(s);
    }
    {  // sequenced Data out of order, then far off
        std::vector<uint8_t> s;
        for (uint8_t p : std::initializer_list<uint8_t>{0x41, 0x45, 0x43, 0x41, 0x7F, 0x01}) Op(s, 4, {2, p});
        seeds.push_back(s);
    }
    {  // the peer falls silent and is deleted; the server falls silent too
        std::vector<uint8_t> s;
        Step(s, 21000);
        Op(s, 2, {});
        Op(s, 4, {3, 0});
        Step(s, 19000);
        Op(s, 2, {});
        Op(s, 4, {3, 2});
        seeds.push_back(s);
    }
    {  // pictures that change the tables: two networks, another peer, twins, none
        std::vector<uint8_t> s;
        for (uint8_t v : std::initializer_list<uint8_t>{2, 3, 4, 0, 5, 1, 0}) {
            Op(s, 4, {3, v});
            Op(s, 3, {0});
            Op(s, 4, {4, 0x40});
        }
        seeds.push_back(s);
    }
    {  // resets, a wrong check text, notices, shell commands
        std::vector<uint8_t> s;
        Op(s, 4, {0, 0x44});
        Op(s, 4, {0, 0x58});
        Op(s, 4, {0, 0x48});
        Op(s, 4, {5, 1});
        Op(s, 4, {6, 0x01});
        Op(s, 4, {6, 0x12});
        Op(s, 4, {6, 0x53});
        Op(s, 4, {7, 0});
        Op(s, 2, {});
        seeds.push_back(s);
    }
    {  // raw datagrams for the mutator to work on
        std::vector<uint8_t> s;
        proto::Probe probe;
        probe.channel = 2;
        probe.network = "lan";
        probe.senderIp = kPeer;
        probe.receiverIp = kSelf;
        Datagram(s, 1, proto::BuildProbe(probe));
        proto::ProbeReply reply;
        reply.probeChannel = 2;
        reply.network = "lan";
        reply.replierIp = kPeer;
        reply.proberIp = kSelf;
        Datagram(s, 1, proto::BuildProbeReply(reply));
        Datagram(s, 0, RegisterResp(2));
        Datagram(s, 5, proto::BuildShellHello("me"));
        Step(s, 2500);
        Op(s, 2, {});
        seeds.push_back(s);
    }
    return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto rig = std::make_unique<Rig>();
    rig->Check();
    Input in(data, size);
    while (!in.empty()) {
        switch (in.U8() % 5) {
            case 0: {
                const Endpoint from = kSources[in.U8() % std::size(kSources)];
                std::vector<uint8_t> packet = in.Bytes(in.U16());
                if (!packet.empty()) rig->Deliver(std::move(packet), from);
                break;
            }
            case 1:
                rig->now += in.U16();
                break;
            case 2:
                rig->engine.Tick(rig->now);
                rig->After();
                break;
            case 3:
                rig->Frame(in.U8());
                break;
            default: {
                const uint8_t t = in.U8();
                rig->Template(t, in.U8());
                break;
            }
        }
        rig->Check();
    }
    return 0;
}
