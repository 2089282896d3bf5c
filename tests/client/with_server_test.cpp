// Client engines against the real LumoServer program on loopback: networks
// made through the control channel, frames between the engines' adapters,
// approval, a wrong password, and a server outage.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "harness.h"
#include "tests/server/server_process.h"
#include "tests/server/test_util.h"

namespace lumo::client::testing {
namespace {

using namespace std::chrono_literals;
using server::test::ServerProcess;

// Polls the condition every 50 ms until the limit, then checks once more after the deadline, so a
// condition that becomes true during the last sleep still counts; with the default 8000 ms that is
// about 160 polls.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 8000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

class WithServer : public ::testing::Test {
protected:
    // Declared before server_, so the directory exists when server_ is built from its path.
    server::test::TempDir dir_;
    ServerProcess server_{dir_.path()};
    uint16_t port_ = server::test::FreeUdpPort();
    const platform::Clock& clock_ = platform::SystemClock::Instance();

    // ASSERT here stops the test before its body runs if the server program cannot start on the
    // chosen port.
    void SetUp() override { ASSERT_TRUE(server_.Start(port_)); }
    platform::Endpoint ServerEndpoint() const { return {platform::kLoopback, port_}; }

    void StartConnected(Node& n) {
        ASSERT_TRUE(n.Start());
        // Waits for the first "Connect to server" log line, then for the tap to report itself
        // connected; both must hold before a test sends commands.
        ASSERT_TRUE(n.log().WaitFor("Connect to server", 1, 8000));
        ASSERT_TRUE(Eventually([&] { return n.tap().Connected(); }));
    }
    // A command as the shell builds it, sent from a shell socket on loopback.
    void Command(Node& n, Socket& shell, uint8_t code, const std::string& name, const std::string& password = "",
                 Ipv4 target = 0, proto::NetworkSettings settings = {}) {
        proto::NetCommand c{code, n.tap().VirtualMac(), n.tap().VirtualIp(), {}, target, name, password};
        // Only create and update carry network settings, so only they use BuildNetworkUpdate;
        // join, leave and approve go out as plain commands and ignore the settings argument.
        bool withSettings = code == proto::kCreateNetwork || code == proto::kUpdateNetwork;
        shell.Send(withSettings ? proto::BuildNetworkUpdate(c, settings) : proto::BuildNetCommand(c), n.endpoint());
    }
    static bool HasNetwork(Node& n, const std::string& name) {
        // Networks are keyed by name in the first table that WithTables hands over.
        return n.tap().WithTables([&](auto& nets, auto&) { return nets.count(name) > 0; });
    }
    static bool HasPeer(Node& n, Ipv4 ip) {
        // Peers are keyed by virtual IP in the second table.
        return n.tap().WithTables([&](auto&, auto& peers) { return peers.count(ip) > 0; });
    }
    // Tries a few times while the link settles; 4 tries for what must fail.
    static bool FramePasses(Node& from, Node& to, unsigned seed, int attempts = 20) {
        // The same frame is injected on every try, so any delivered frame equal to it proves the
        // path. At 250 ms per wait, 20 tries bound the check near 5 s, and 4 tries near 1 s.
        auto f = RandomFrame(1000, to.tap().VirtualMac(), from.tap().VirtualMac(), seed);
        for (int attempt = 0; attempt < attempts; ++attempt) {
            from.adapter().Inject(f);
            auto got = to.adapter().WaitWritten(250);
            if (got && *got == f) return true;
        }
        return false;
    }
};

TEST_F(WithServer, CreateJoinAndCarryFrames) {
    Node a(1, ServerEndpoint(), clock_, "alice"), b(2, ServerEndpoint(), clock_, "bob");
    StartConnected(a);
    StartConnected(b);
    const Ipv4 ipA = a.tap().VirtualIp(), ipB = b.tap().VirtualIp();
    EXPECT_GE(ipA, MakeIpv4(10, 0, 0, 2));
    EXPECT_LE(ipA, MakeIpv4(10, 0, 0, 237));
    EXPECT_NE(ipA, ipB);

    Socket shellA, shellB;
    Command(a, shellA, proto::kCreateNetwork, "lan", "pw");
    ASSERT_TRUE(Eventually([&] { return HasNetwork(a, "lan"); }));
    Command(b, shellB, proto::kJoinNetwork, "lan", "pw");
    ASSERT_TRUE(Eventually([&] { return HasPeer(a, ipB) && HasPeer(b, ipA); }));
    // Frames are sent only after both sides log channel 3 for each other, the same channel the
    // state report below must show.
    ASSERT_TRUE(Eventually([&] {
        return a.log().Count(IpText(ipB) + " channel: 3") && b.log().Count(IpText(ipA) + " channel: 3");
    }));
    EXPECT_TRUE(FramePasses(a, b, 1));
    EXPECT_TRUE(FramePasses(b, a, 2));

    // The shell sees both members, with the nicknames the peers sent.
    shellA.Send(proto::BuildShellHello("alice"), a.endpoint());
    auto report = shellA.ReceiveCommand(proto::kStateReport);
    ASSERT_TRUE(report);
    proto::StateReport s;
    ASSERT_TRUE(proto::ParseStateReport(report->bytes, s));
    EXPECT_EQ(s.virtualIp, ipA);
    ASSERT_EQ(s.networks.size(), 1u);
    // The creator owns the network; members count both nodes, while peers lists only the other
    // node.
    EXPECT_EQ(s.networks[0].owner, ipA);
    ASSERT_EQ(s.networks[0].members.size(), 2u);
    ASSERT_EQ(s.networks[0].peers.size(), 1u);
    EXPECT_EQ(s.networks[0].peers[0].sendChannel, 3);

    // Leaving ends the link on both sides.
    Command(b, shellB, proto::kLeaveNetwork, "lan");
    ASSERT_TRUE(Eventually([&] { return !HasNetwork(b, "lan") && !HasPeer(b, ipA); }));
    // Beyond the live tables, the stored list of configured networks must also be empty after
    // leaving.
    EXPECT_TRUE(b.tap().ConfiguredNetworksCopy().empty());
}

TEST_F(WithServer, JoinWithApprovalFromTheAdmin) {
    Node a(1, ServerEndpoint(), clock_, "alice"), c(3, ServerEndpoint(), clock_, "carol");
    StartConnected(a);
    StartConnected(c);
    Socket shellA, shellC;
    Command(a, shellA, proto::kCreateNetwork, "club", "pw");
    ASSERT_TRUE(Eventually([&] { return HasNetwork(a, "club"); }));
    // The first settings field turns on approval, as the wait below checks through needApproval;
    // a's own IP is passed in the settings' list.
    Command(a, shellA, proto::kUpdateNetwork, "club", "pw", 0, {1, 0, {a.tap().VirtualIp()}, {}});
    ASSERT_TRUE(Eventually([&] {
        return a.tap().WithTables([](auto& nets, auto&) { return nets.at("club").needApproval == 1; });
    }));
    // The admin's shell must be known to get the request.
    shellA.Send(proto::BuildShellHello("alice"), a.endpoint());
    ASSERT_TRUE(shellA.ReceiveCommand(proto::kStateReport));
    Command(c, shellC, proto::kJoinNetwork, "club", "pw");
    auto request = shellA.ReceiveCommand(proto::kApproveJoin, 5000);
    ASSERT_TRUE(request);
    proto::NetCommand r;
    ASSERT_TRUE(proto::ParseNetCommand(request->bytes, r));
    EXPECT_EQ(r.virtualIp, c.tap().VirtualIp());
    // Target 0 in the forwarded request; the joiner's own IP identifies who asks.
    EXPECT_EQ(r.target, 0u);
    EXPECT_EQ(r.name, "club");
    // Until the admin approves, the joiner must not hold the network.
    EXPECT_FALSE(HasNetwork(c, "club"));
    // The approval names the joiner's IP as the target.
    Command(a, shellA, proto::kApproveJoin, "club", "", c.tap().VirtualIp());
    ASSERT_TRUE(Eventually([&] { return HasNetwork(c, "club") && HasPeer(a, c.tap().VirtualIp()); }));
    EXPECT_TRUE(FramePasses(c, a, 3));
}

TEST_F(WithServer, WrongPasswordGetsTheNoticeAndNoFrames) {
    Node a(1, ServerEndpoint(), clock_), b(2, ServerEndpoint(), clock_);
    StartConnected(a);
    StartConnected(b);
    Socket shellA, shellB;
    Command(a, shellA, proto::kCreateNetwork, "lan", "right");
    ASSERT_TRUE(Eventually([&] { return HasNetwork(a, "lan"); }));
    shellB.Send(proto::BuildShellHello("bob"), b.endpoint());
    ASSERT_TRUE(shellB.ReceiveCommand(proto::kStateReport));
    Command(b, shellB, proto::kJoinNetwork, "lan", "wrong");
    auto notice = shellB.ReceiveCommand(proto::kControlReply, 8000);
    ASSERT_TRUE(notice);
    // The notice must match byte for byte: owner IP, joiner IP, 1 and the network name.
    EXPECT_EQ(notice->bytes, proto::BuildPasswordNotice(a.tap().VirtualIp(), b.tap().VirtualIp(), 1, "lan"));
    // Four tries each way keeps the failing checks short.
    EXPECT_FALSE(FramePasses(b, a, 4, 4));
    EXPECT_FALSE(FramePasses(a, b, 5, 4));
}

// A restart of the service keeps every network it stored; a name or a
// password that the stored settings cannot hold is refused before anything
// reaches the server, so nothing is lost for it.
TEST_F(WithServer, RestartKeepsEveryNetworkAndColonsAreRefused) {
    Node a(1, ServerEndpoint(), clock_, "alice");
    StartConnected(a);
    Socket shell;
    shell.Send(proto::BuildShellHello("alice"), a.endpoint());
    ASSERT_TRUE(shell.ReceiveCommand(proto::kStateReport));
    const std::map<std::string, std::string> created = {
        {"office", "secret11"}, {"home", "pass word"}, {"büro", "pässwörd"}, {"longest-name-15", "longest-pass-15"}};
    for (const auto& [name, password] : created) Command(a, shell, proto::kCreateNetwork, name, password);
    ASSERT_TRUE(Eventually([&] {
        return std::all_of(created.begin(), created.end(), [&](const auto& n) { return HasNetwork(a, n.first); });
    }));
    for (const auto& [name, password] : std::map<std::string, std::string>{{"colon:net", "secret11"},
                                                                             {"pwnet", "pass:word"}}) {
        Command(a, shell, proto::kCreateNetwork, name, password);
        auto refused = shell.ReceiveCommand(proto::kControlReply);
        ASSERT_TRUE(refused) << name;
        // Each colon in a name or password brings the create refusal for that name, with false as
        // the last field.
        EXPECT_EQ(refused->bytes, proto::BuildNetworkRefusal(proto::ctl::kKindCreateRefused, name, false));
    }

    // What the service does at a restart: stop, read the settings, start.
    a.tap().StopTapThreads();
    a.tap().StopEngine();
    a.tap().LoadConfig();
    ASSERT_TRUE(a.tap().StartSocket());
    ASSERT_TRUE(Eventually([&] {
        return a.tap().Connected() &&
               std::all_of(created.begin(), created.end(), [&](const auto& n) { return HasNetwork(a, n.first); });
    }));
    a.tap().WithTables([&](auto& nets, auto&) {
        // An equal count shows that no refused network was stored alongside the four created ones.
        EXPECT_EQ(nets.size(), created.size());
        for (const auto& [name, password] : created) EXPECT_EQ(nets.at(name).password, password) << name;
        return 0;
    });
    EXPECT_EQ(a.log().Count("CAN NOT get password"), 0u);
    // "colon" is checked as well, so a name cut at its colon would also be caught.
    EXPECT_FALSE(HasNetwork(a, "colon:net") || HasNetwork(a, "colon") || HasNetwork(a, "pwnet"));
}

// What the service body does on the restart event.
void ServeRestarts(Node& n) {
    // The socket side is restarted only when the restart event is set; otherwise nothing happens.
    if (n.tap().RestartEvent().IsSet()) n.tap().RestartSocketSide();
}

TEST_F(WithServer, ServerOutageRestartsAndReconnectsWithTheSameAddresses) {
    Node a(1, ServerEndpoint(), clock_), b(2, ServerEndpoint(), clock_);
    StartConnected(a);
    StartConnected(b);
    const Ipv4 ipA = a.tap().VirtualIp(), ipB = b.tap().VirtualIp();
    Socket shellA, shellB;
    Command(a, shellA, proto::kCreateNetwork, "lan", "pw");
    ASSERT_TRUE(Eventually([&] { return HasNetwork(a, "lan"); }));
    Command(b, shellB, proto::kJoinNetwork, "lan", "pw");
    ASSERT_TRUE(Eventually([&] { return HasPeer(a, ipB) && HasPeer(b, ipA); }));

    server_.Kill();
    // Node a gets a long wait for noticing the outage; b's shorter wait starts only after a has
    // logged it.
    ASSERT_TRUE(a.log().WaitFor("Service need restart...\r\n", 1, 25000));
    ASSERT_TRUE(b.log().WaitFor("Service need restart...\r\n", 1, 5000));
    ServeRestarts(a);
    ServeRestarts(b);
    // Same port as before, so the nodes' stored server endpoint still reaches it.
    ASSERT_TRUE(server_.Start(port_));
    ASSERT_TRUE(Eventually([&] { return a.tap().Connected() && b.tap().Connected(); }, 10000ms));
    // After reconnecting, each node keeps the virtual IP it had before the outage.
    EXPECT_EQ(a.tap().VirtualIp(), ipA);
    EXPECT_EQ(b.tap().VirtualIp(), ipB);
    // Each learns of the other from its next RegisterRESP (every 2 s); the
    // bound is wide for a machine loaded by other tests, and each side's
    // log says what happened when it is passed.
    const auto logs = [&] {
        std::string text;
        for (Node* n : {&a, &b}) {
            text += "---- node\n";
            for (const std::string& line : n->log().Lines()) text += line;
        }
        return text;
    };
    // The log text is built only when the assertion fails, since gtest evaluates the streamed
    // message only then.
    ASSERT_TRUE(Eventually([&] { return HasPeer(a, ipB) && HasPeer(b, ipA); }, 20000ms)) << logs();
    EXPECT_TRUE(FramePasses(a, b, 6));
}

}  // namespace
}  // namespace lumo::client::testing
