// Client services and the coordination server on a simulated Internet with
// NATs, loss and partitions, on a virtual clock: registration, the best
// channel between two PCs, the fall back to the relay and the way back, a
// wrong password, a server outage, a silent peer, and lossy cables. Each
// scenario runs from fixed seeds; a failing one prints the lab's logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <set>

#include "tests/client/natlab/natlab.h"

namespace lumo::natlab {
namespace {

const Ipv4 kNatA = MakeIpv4(198, 19, 1, 1);
const Ipv4 kNatB = MakeIpv4(198, 19, 2, 1);
const Ipv4 kLanA = MakeIpv4(198, 18, 1, 2);
const Ipv4 kLanA2 = MakeIpv4(198, 18, 1, 3);
const Ipv4 kLanB = MakeIpv4(198, 18, 2, 2);

constexpr uint8_t kRelay = proto::kChannelRelay;
constexpr uint8_t kPublic = proto::kChannelPublic;
constexpr uint8_t kLan = proto::kChannelLan;

// Runs `scenario` in a new lab for each seed; a lab whose scenario failed
// shows the end of its logs. NATLAB_SEEDS=n runs seeds 1 to n instead, for
// a longer search.
void ForSeeds(std::initializer_list<uint64_t> fixed, const std::function<void(Lab&)>& scenario,
              uint64_t startMs = 1'000'000) {
    std::vector<uint64_t> seeds(fixed);
    if (const char* n = std::getenv("NATLAB_SEEDS")) {
        seeds.clear();
        for (uint64_t i = 1; i <= std::strtoull(n, nullptr, 10); ++i) seeds.push_back(i);
    }
    for (uint64_t seed : seeds) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", clock from " << startMs);
        const bool failedBefore = ::testing::Test::HasFailure();
        Lab lab(seed, startMs);
        scenario(lab);
        if (!failedBefore && ::testing::Test::HasFailure()) {
            const std::string logs = lab.Logs();
            std::cerr << logs.substr(logs.size() > 40000 ? logs.size() - 40000 : 0) << "\n";
        }
    }
}

// What a user does over an unreliable network: the command again until it
// shows, at most `tries` times.
bool Repeat(Lab& lab, const std::function<void()>& act, const std::function<bool()>& done, int tries = 6) {
    for (int i = 0; i < tries; ++i) {
        act();
        if (lab.RunUntil(done, 5000)) return true;
    }
    return false;
}

bool Connected(Lab& lab, std::initializer_list<Node*> nodes, uint64_t limitMs = 15000) {
    return lab.RunUntil([&] {
        for (Node* n : nodes)
            if (!n->Connected()) return false;
        return true;
    }, limitMs);
}

void Join(Lab& lab, Node& member, const std::string& password) {
    ASSERT_TRUE(Repeat(lab, [&] { member.Command(proto::kJoinNetwork, "home", password); },
                       [&] { return member.HasNetwork("home"); }))
        << member.name();
}

// `owner` creates the network "home" and each of `members` joins it with
// `password`.
void MakeNetwork(Lab& lab, Node& owner, std::initializer_list<Node*> members, const std::string& password,
                 const std::string& ownerPassword = "pw") {
    ASSERT_TRUE(Repeat(lab, [&] { owner.Command(proto::kCreateNetwork, "home", ownerPassword); },
                       [&] { return owner.HasNetwork("home"); }));
    for (Node* m : members) Join(lab, *m, password);
}

uint8_t ChannelTo(Node& from, Node& to) {
    auto p = from.Peer(to.VirtualIp());
    return p ? p->sendChannel : 0;
}

bool Linked(Node& a, Node& b, uint8_t channel) { return ChannelTo(a, b) == channel && ChannelTo(b, a) == channel; }

bool LinkedWithin(Lab& lab, Node& a, Node& b, uint8_t channel, uint64_t limitMs) {
    return lab.RunUntil([&] { return Linked(a, b, channel); }, limitMs);
}

// Frames of many sizes from one adapter to the other, 20 ms apart.
struct Traffic {
    Lab& lab;
    uint32_t serial = 0;

    // How many of `count` frames reached `to`'s adapter; every frame that
    // reached it must be one that was sent, whole.
    size_t Send(Node& from, Node& to, int count) {
        std::set<std::vector<uint8_t>> sent;
        const size_t before = to.frames().size();
        for (int i = 0; i < count; ++i) {
            ++serial;
            auto frame = from.MakeFrame(to, serial, 60 + (serial * 97) % 1300);
            if (from.InjectFrame(frame)) sent.insert(frame);
            lab.Run(20);
        }
        lab.Run(500);
        std::set<std::vector<uint8_t>> got;
        for (size_t i = before; i < to.frames().size(); ++i) {
            EXPECT_TRUE(sent.count(to.frames()[i])) << "a frame that was not sent reached " << to.name();
            got.insert(to.frames()[i]);
        }
        return got.size();
    }
};

// Every one of `count` frames arrives, each way.
void FramesBothWays(Traffic& t, Node& a, Node& b, int count) {
    EXPECT_EQ(t.Send(a, b, count), static_cast<size_t>(count)) << a.name() << " to " << b.name();
    EXPECT_EQ(t.Send(b, a, count), static_cast<size_t>(count)) << b.name() << " to " << a.name();
}

uint64_t RelayedData(Lab& lab) { return lab.net().Received(lab.server().host())[proto::kData]; }

// Two PCs, each behind a NAT of its own, in one network.
struct TwoSites {
    Node& a;
    Node& b;
    explicit TwoSites(Lab& lab, Cable cable = {})
        : a(lab.AddNode("alice", kLanA, lab.AddNat(kNatA), cable)), b(lab.AddNode("bob", kLanB, lab.AddNat(kNatB), cable)) {}
};

// Both registered, in the network "home", and linked on the public channel.
void Meet(Lab& lab, TwoSites& s) {
    ASSERT_TRUE(Connected(lab, {&s.a, &s.b}));
    MakeNetwork(lab, s.a, {&s.b}, "pw");
    ASSERT_TRUE(LinkedWithin(lab, s.a, s.b, kPublic, 10000));
}

TEST(Natlab, RegistrationGivesAddressesAndAJoinedNetworkShowsBothPeers) {
    ForSeeds({1, 2, 3}, [](Lab& lab) {
        TwoSites s(lab);
        ASSERT_TRUE(Connected(lab, {&s.a, &s.b}));
        const Ipv4 ipA = s.a.VirtualIp(), ipB = s.b.VirtualIp();
        EXPECT_NE(ipA, ipB);
        for (Ipv4 ip : {ipA, ipB}) {
            EXPECT_GE(ip, MakeIpv4(10, 0, 0, 2));
            EXPECT_LE(ip, MakeIpv4(10, 0, 0, 237));
        }
        MakeNetwork(lab, s.a, {&s.b}, "pw");
        ASSERT_TRUE(lab.RunUntil([&] { return s.a.Peer(ipB) && s.b.Peer(ipA); }, 5000));
        EXPECT_EQ(s.a.Peer(ipB)->networks, std::set<std::string>{"home"});
        EXPECT_EQ(s.b.Peer(ipA)->networks, std::set<std::string>{"home"});
        EXPECT_EQ(s.b.Configured().at("home").password, "pw");
        // The peers' neighbour entries are on the adapters.
        EXPECT_EQ(s.a.neighbors(), (std::map<Ipv4, Mac>{{ipB, s.b.virtualMac()}}));
        EXPECT_EQ(s.b.neighbors(), (std::map<Ipv4, Mac>{{ipA, s.a.virtualMac()}}));
        // The shell sees both members and the adapter's address.
        s.b.FromShell(proto::BuildShellHello("bob"));
        ASSERT_FALSE(s.b.toShell().empty());
        proto::StateReport report;
        ASSERT_TRUE(proto::ParseStateReport(s.b.toShell().back(), report));
        EXPECT_EQ(report.virtualIp, ipB);
        ASSERT_EQ(report.networks.size(), 1u);
        EXPECT_EQ(report.networks[0].owner, ipA);
        EXPECT_EQ(report.networks[0].members.size(), 2u);
        // The server gave each PC the address it keeps.
        lab.server().dispatcher().Inspect([&](const server::PeerDirectory& peers, const server::NetworkDirectory& nets) {
            ASSERT_TRUE(peers.FindByIp(ipA) && peers.FindByIp(ipB));
            EXPECT_EQ(peers.FindByIp(ipA)->mac, s.a.virtualMac());
            EXPECT_EQ(nets.at("home").members, (std::set<Ipv4>{ipA, ipB}));
        });
    });
}

TEST(Natlab, TwoPcsOnOneLanTalkOnTheLanChannel) {
    ForSeeds({1, 2, 3}, [](Lab& lab) {
        const NatId nat = lab.AddNat(kNatA);
        Node& a = lab.AddNode("alice", kLanA, nat);
        Node& b = lab.AddNode("bob", kLanA2, nat);
        ASSERT_TRUE(Connected(lab, {&a, &b}));
        MakeNetwork(lab, a, {&b}, "pw");
        ASSERT_TRUE(LinkedWithin(lab, a, b, kLan, 10000));
        Traffic t{lab};
        const uint64_t relayed = RelayedData(lab);
        FramesBothWays(t, a, b, 20);
        EXPECT_EQ(RelayedData(lab), relayed) << "frames went through the server";
    });
}

TEST(Natlab, BehindTwoNatsHolePunchingGivesThePublicChannel) {
    const auto scenario = [](Lab& lab) {
        TwoSites s(lab, Cable{0, 3, 10, 0});
        ASSERT_NO_FATAL_FAILURE(Meet(lab, s));
        EXPECT_EQ(s.a.Peer(s.b.VirtualIp())->bestReceived, kPublic);
        EXPECT_EQ(s.b.Peer(s.a.VirtualIp())->bestReceived, kPublic);
        Traffic t{lab};
        const uint64_t relayed = RelayedData(lab);
        FramesBothWays(t, s.a, s.b, 20);
        EXPECT_EQ(RelayedData(lab), relayed) << "frames went through the server";
        // Kept through a quiet minute of idle probing.
        EXPECT_FALSE(lab.RunUntil([&] { return !Linked(s.a, s.b, kPublic); }, 60000));
        EXPECT_EQ(t.Send(s.a, s.b, 5), 5u);
    };
    ForSeeds({1, 2, 3}, scenario);
    // The engines' 32-bit clocks wrap during the run.
    ForSeeds({4}, scenario, (uint64_t{1} << 32) - 20'000);
}

// When one side's record of the other outlives the cut (its timeout falls
// later), the other side's relayed Probes keep it alive: seeds 3 and 5 show
// that side sending into the cut unless such a Probe brings it back to the
// relay. Seed 6 runs across the wrap of the engines' 32-bit clocks.
TEST(Natlab, PartitionFallsBackToTheRelayAndBackToDirect) {
    const auto scenario = [](Lab& lab) {
        TwoSites s(lab, Cable{0, 3, 10, 0});
        ASSERT_NO_FATAL_FAILURE(Meet(lab, s));
        Traffic t{lab};

        lab.net().SetPartition(s.a.host(), s.b.host(), true);
        // The direct path is gone; within the peer timeout and a
        // registration both sides carry frames through the server.
        ASSERT_TRUE(lab.RunUntil([&] { return Linked(s.a, s.b, kRelay); }, 40000))
            << "channels " << int(ChannelTo(s.a, s.b)) << " " << int(ChannelTo(s.b, s.a));
        const uint64_t relayed = RelayedData(lab);
        FramesBothWays(t, s.a, s.b, 10);
        EXPECT_EQ(RelayedData(lab), relayed + 20);
        // Frames keep flowing through the server while the partition lasts.
        lab.Run(30000);
        FramesBothWays(t, s.a, s.b, 5);

        lab.net().SetPartition(s.a.host(), s.b.host(), false);
        ASSERT_TRUE(LinkedWithin(lab, s.a, s.b, kPublic, 30000))
            << "channels " << int(ChannelTo(s.a, s.b)) << " " << int(ChannelTo(s.b, s.a));
        const uint64_t before = RelayedData(lab);
        FramesBothWays(t, s.a, s.b, 10);
        EXPECT_EQ(RelayedData(lab), before);
    };
    ForSeeds({1, 2, 3, 4, 5}, scenario);
    ForSeeds({6}, scenario, (uint64_t{1} << 32) - 30'000);
}

// Only alice's packets to bob are lost. Bob hears nothing from alice and
// makes its record of her anew; his Probes then reach her through the server
// and directly, and keep her record of him alive: without a check of her
// channel she would send into the cut for good.
TEST(Natlab, OneWayCutSendsThatWayThroughTheRelay) {
    ForSeeds({1, 2, 3}, [](Lab& lab) {
        TwoSites s(lab);
        ASSERT_NO_FATAL_FAILURE(Meet(lab, s));
        Traffic t{lab};

        lab.net().SetCut(s.a.host(), s.b.host(), true);
        ASSERT_TRUE(lab.RunUntil([&] { return ChannelTo(s.a, s.b) == kRelay && ChannelTo(s.b, s.a) == kPublic; },
                                 40000))
            << "channels " << int(ChannelTo(s.a, s.b)) << " " << int(ChannelTo(s.b, s.a));
        FramesBothWays(t, s.a, s.b, 10);
        // Settled: the peers keep their channels while the cut lasts.
        EXPECT_FALSE(lab.RunUntil([&] { return ChannelTo(s.a, s.b) != kRelay || ChannelTo(s.b, s.a) != kPublic; },
                                  30000));
        FramesBothWays(t, s.a, s.b, 5);

        lab.net().SetCut(s.a.host(), s.b.host(), false);
        ASSERT_TRUE(LinkedWithin(lab, s.a, s.b, kPublic, 30000));
        FramesBothWays(t, s.a, s.b, 5);
    });
}

TEST(Natlab, WrongPasswordCarriesNoFrameAndIsNeverTrusted) {
    ForSeeds({1, 2, 3}, [](Lab& lab) {
        TwoSites s(lab);
        ASSERT_TRUE(Connected(lab, {&s.a, &s.b}));
        s.b.FromShell(proto::BuildShellHello("bob"));
        MakeNetwork(lab, s.a, {&s.b}, "wrong", "right");
        const Ipv4 ipA = s.a.VirtualIp(), ipB = s.b.VirtualIp();
        ASSERT_TRUE(lab.RunUntil([&] { return s.a.Peer(ipB) && s.b.Peer(ipA); }, 5000));
        Traffic t{lab};
        lab.Run(10000);
        EXPECT_EQ(t.Send(s.a, s.b, 10), 0u);
        EXPECT_EQ(t.Send(s.b, s.a, 10), 0u);
        lab.Run(30000);
        EXPECT_EQ(t.Send(s.a, s.b, 10), 0u);
        EXPECT_EQ(t.Send(s.b, s.a, 10), 0u);
        EXPECT_TRUE(s.b.frames().empty());
        EXPECT_TRUE(s.a.frames().empty());
        // The owner never answers the wrong password: bob's side never
        // learns a channel nor takes its password for right.
        EXPECT_EQ(ChannelTo(s.b, s.a), proto::kChannelNone);
        EXPECT_FALSE(s.b.Verified("home"));
        EXPECT_EQ(s.b.Configured().at("home").verified, 0u);
        EXPECT_TRUE(s.a.Verified("home"));
        // Bob's shell was told, through the server.
        const auto notice = proto::BuildPasswordNotice(ipA, ipB, 1, "home");
        EXPECT_NE(std::find(s.b.toShell().begin(), s.b.toShell().end(), notice), s.b.toShell().end());
    });
}

TEST(Natlab, ServerOutageRestartsTheServiceWhichComesBackWithItsAddressAndNetworks) {
    ForSeeds({1, 2, 3}, [](Lab& lab) {
        TwoSites s(lab);
        ASSERT_NO_FATAL_FAILURE(Meet(lab, s));
        const Ipv4 ipA = s.a.VirtualIp(), ipB = s.b.VirtualIp();
        const auto configuredA = s.a.Configured(), configuredB = s.b.Configured();

        lab.server().Stop();
        // Silent for 18 s: each service restarts its socket side, and is
        // then without networks or peers until the server answers.
        ASSERT_TRUE(lab.RunUntil([&] { return s.a.restarts() > 0 && s.b.restarts() > 0; }, 21000));
        lab.Run(1000);
        EXPECT_FALSE(s.a.Connected());
        EXPECT_FALSE(s.a.HasNetwork("home"));
        EXPECT_FALSE(s.a.Peer(ipB));
        EXPECT_TRUE(s.a.neighbors().empty());
        lab.Run(20000);
        EXPECT_GE(s.a.restarts(), 2);

        lab.server().Start();
        ASSERT_TRUE(Connected(lab, {&s.a, &s.b}, 25000));
        EXPECT_EQ(s.a.VirtualIp(), ipA);
        EXPECT_EQ(s.b.VirtualIp(), ipB);
        ASSERT_TRUE(lab.RunUntil([&] { return s.a.HasNetwork("home") && s.b.HasNetwork("home"); }, 5000));
        EXPECT_EQ(s.a.Configured(), configuredA);
        EXPECT_EQ(s.b.Configured(), configuredB);
        ASSERT_TRUE(LinkedWithin(lab, s.a, s.b, kPublic, 10000));
        Traffic t{lab};
        FramesBothWays(t, s.a, s.b, 10);
    });
}

// A peer falls silent by its cable or by its power, and returns.
TEST(Natlab, SilentPeerIsDeletedAfterTheTimeoutAndReturns) {
    for (const bool powerOff : {false, true}) {
        SCOPED_TRACE(powerOff ? "powered off" : "unplugged");
        ForSeeds({1, 2}, [powerOff](Lab& lab) {
            TwoSites s(lab);
            ASSERT_NO_FATAL_FAILURE(Meet(lab, s));
            const Ipv4 ipB = s.b.VirtualIp();

            if (powerOff)
                s.b.PowerOff();
            else
                lab.net().SetUnplugged(s.b.host(), true);
            lab.Run(15000);
            EXPECT_TRUE(s.a.Peer(ipB)) << "deleted before its time";
            ASSERT_TRUE(lab.RunUntil([&] { return !s.a.Peer(ipB); }, 9000));
            EXPECT_TRUE(s.a.neighbors().empty());
            lab.Run(20000);
            EXPECT_FALSE(s.a.Peer(ipB));

            if (powerOff)
                s.b.PowerOn();
            else
                lab.net().SetUnplugged(s.b.host(), false);
            ASSERT_TRUE(Connected(lab, {&s.b}, 25000));
            EXPECT_EQ(s.b.VirtualIp(), ipB);
            ASSERT_TRUE(LinkedWithin(lab, s.a, s.b, kPublic, 15000));
            Traffic t{lab};
            FramesBothWays(t, s.a, s.b, 10);
        });
    }
}

// Two PCs cloned from one image show one adapter MAC: frames for it go to
// the first, and once that one is gone, to the other.
TEST(Natlab, CloneWithTheSameAdapterMacGetsTheFramesWhenTheFirstIsGone) {
    ForSeeds({1, 2}, [](Lab& lab) {
        TwoSites s(lab);
        ASSERT_NO_FATAL_FAILURE(Meet(lab, s));
        Node& clone = lab.AddNode("clone", MakeIpv4(198, 18, 3, 2), lab.AddNat(MakeIpv4(198, 19, 3, 1)), {},
                                  s.b.virtualMac());
        ASSERT_TRUE(Connected(lab, {&clone}));
        Join(lab, clone, "pw");
        ASSERT_TRUE(LinkedWithin(lab, s.a, clone, kPublic, 10000));
        Traffic t{lab};
        EXPECT_EQ(t.Send(s.a, s.b, 5), 5u);
        EXPECT_EQ(t.Send(clone, s.a, 5), 5u);

        const Ipv4 ipB = s.b.VirtualIp();
        s.b.PowerOff();
        ASSERT_TRUE(lab.RunUntil([&] { return !s.a.Peer(ipB); }, 25000));
        EXPECT_EQ(s.a.neighbors(), (std::map<Ipv4, Mac>{{clone.VirtualIp(), clone.virtualMac()}}));
        FramesBothWays(t, s.a, clone, 10);
    });
}

TEST(Natlab, LossyCablesStillRegisterProbeAndCarryFrames) {
    ForSeeds({1, 2, 3}, [](Lab& lab) {
        TwoSites s(lab, Cable{0.2, 5, 40, 0.02});
        ASSERT_TRUE(Connected(lab, {&s.a, &s.b}, 30000));
        MakeNetwork(lab, s.a, {&s.b}, "pw");
        ASSERT_TRUE(LinkedWithin(lab, s.a, s.b, kPublic, 30000));
        Traffic t{lab};
        // Two lossy cables lose about a third of what crosses them.
        EXPECT_GE(t.Send(s.a, s.b, 50), 20u);
        EXPECT_GE(t.Send(s.b, s.a, 50), 20u);
        EXPECT_TRUE(s.b.Verified("home"));
    });
}

}  // namespace
}  // namespace lumo::natlab
