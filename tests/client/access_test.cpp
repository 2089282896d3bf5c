// What another local user can do: the control channel answers only root and
// members of the group "lumo", as the kernel names the sending socket's
// owner.
#include <gtest/gtest.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdio>

#include "harness.h"
#include "tests/hex.h"

// The process environment, passed to posix_spawnp so helpers run with the test's own environment.
extern char** environ;

namespace lumo::client::testing {
namespace {

// kUser is outside the group and kMember is added to it in SetUp; the refusal log line below names
// 1000.
constexpr uid_t kUser = 1000;
constexpr uid_t kMember = 1001;

// Every datagram the socket gets within `ms`.
std::vector<Datagram> Collect(Socket& s, int ms) {
    std::vector<Datagram> all;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Polls in 10 ms receives until the deadline, so the call takes about ms even when nothing
    // arrives.
    while (std::chrono::steady_clock::now() < end)
        if (auto d = s.Receive(10)) all.push_back(std::move(*d));
    return all;
}

// A node whose socket owners come from a fixed table instead of the kernel, so each test decides
// which uid sends from which port.
class ControlAccess : public ::testing::Test {
protected:
    // A manual clock, so the log's rate-limit period passes only when a test calls Advance.
    platform::ManualClock clock_{100000};
    Socket server_;
    // Sockets no table names are refused: their owner is unknown.
    platform::FixedSocketOwners owners_{std::nullopt};
    // a_ receives a pointer to owners_; owners_ is declared before a_, so it is constructed first.
    Node a_{1, server_.endpoint(), clock_, "alice", &owners_};

    void SetUp() override {
        owners_.AddMember(kMember);
        ASSERT_TRUE(a_.Start());
    }
    // Answered only once the engine handled everything sent before.
    void Sync() {
        Socket root;
        // Owner uid 0 is root, which is answered, so this hello's state report arrives only after
        // the queued datagrams were processed.
        owners_.SetOwner(root.port(), 0);
        root.Send(proto::BuildShellHello("alice"), a_.endpoint());
        ASSERT_TRUE(root.ReceiveCommand(proto::kStateReport));
    }
};

TEST_F(ControlAccess, OnlyRootAndGroupMembersAreAnswered) {
    struct Case {
        std::optional<uid_t> owner;
        bool answered;
    } cases[] = {{0, true}, {kMember, true}, {kUser, false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        Socket shell;
        owners_.SetOwner(shell.port(), c.owner);
        shell.Send(proto::BuildShellHello("alice"), a_.endpoint());
        // The streamed owner, or -1 for unknown, names the failing case.
        EXPECT_EQ(shell.ReceiveCommand(proto::kStateReport, c.answered ? 3000 : 300).has_value(), c.answered)
            << (c.owner ? static_cast<int>(*c.owner) : -1);
    }
}

// A plain user sends a hello, a network create, a join, a nickname, a network-off and a stop
// request. None may change the node or draw an answer.
TEST_F(ControlAccess, OthersChangeNothingStopNothingAndAreCounted) {
    Socket shell;
    owners_.SetOwner(shell.port(), kUser);
    proto::NetCommand create{proto::kCreateNetwork, a_.tap().VirtualMac(), 0, {}, 0, "office", "secret11"};
    // The join differs from the create only in its command and network name.
    proto::NetCommand join = create;
    join.command = proto::kJoinNetwork;
    join.name = "other";
    const std::vector<std::vector<uint8_t>> commands = {
        proto::BuildShellHello("mallory"),
        proto::BuildNetworkUpdate(create, {}),
        proto::BuildNetCommand(join),
        proto::BuildNickname({0, 0, "mallory", {}, {}}),
        proto::BuildNetworkOnOff(proto::kNetworkOff, 0, "office"),
        proto::BuildStopService(),
    };
    for (const auto& c : commands) shell.Send(c, a_.endpoint());
    // Sync's root hello is answered only after the six datagrams were handled, so the checks below
    // see their effect.
    Sync();
    // No exit, no configured network and an unchanged nickname show that each command was dropped.
    EXPECT_FALSE(a_.tap().ExitEvent().IsSet());
    EXPECT_TRUE(a_.tap().ConfiguredNetworksCopy().empty());
    EXPECT_EQ(a_.tap().Nickname(), "alice");
    EXPECT_TRUE(Collect(shell, 200).empty());
    // Byte 2 is compared with the command code. Only register messages may reach the server, so
    // none of the plain user's network commands was passed on.
    for (const auto& d : Collect(server_, 300)) EXPECT_EQ(d.bytes[2], proto::kRegister);
    // One line for the lot within a second; the rest are counted and told.
    const std::string line = "Control: 127.0.0.1:" + std::to_string(shell.port()) +
                             " refused, user 1000 is neither root nor in group lumo\r\n";
    // Six refusals within one period log a single line.
    EXPECT_EQ(a_.log().Count(line), 1u);
    clock_.Advance(platform::Log::kLimitedPeriodMs);
    // After a full period the next log reports the held-back lines: 5, the six refusals minus the
    // one printed.
    EXPECT_TRUE(a_.log().WaitFor("5 more lines like \"Control: %s:%d refused", 1, 3000));
}

// The kernel's answers, for sockets of this process.
TEST(SocketOwners, TheKernelNamesTheOwnerOfALocalSocket) {
    const platform::Endpoint receiver{MakeIpv4(127, 0, 0, 11), proto::kServicePort};
    Socket bound;  // on 127.0.0.1
    platform::UdpSocket any = platform::UdpSocket::Bind(0, 0);  // as the shell binds
    ASSERT_TRUE(any.valid());
    // The socket bound to any address is looked up with a loopback source, as a datagram from it
    // would appear.
    for (platform::Endpoint source : {bound.endpoint(), platform::Endpoint{platform::kLoopback, any.LocalPort()}}) {
        EXPECT_EQ(platform::UdpOwnerBySockDiag(source, receiver), ::getuid()) << source.port;
        EXPECT_EQ(platform::UdpOwnerByProcNet(source, receiver), ::getuid()) << source.port;
        EXPECT_EQ(platform::LinuxSocketOwners().UdpOwner(source, receiver), ::getuid());
    }
    // A port whose socket closed at the end of the block has no owner in either table.
    uint16_t closed;
    {
        Socket gone;
        closed = gone.port();
    }
    EXPECT_FALSE(platform::UdpOwnerBySockDiag({platform::kLoopback, closed}, receiver));
    EXPECT_FALSE(platform::UdpOwnerByProcNet({platform::kLoopback, closed}, receiver));
}

// Eight upper-case hex digits, zero-padded; text holds them plus the terminator.
std::string Hex8(uint32_t word) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", word);
    return text;
}

// An address as /proc/net/udp prints it: the network-order word as a number.
std::string ProcAddress(Ipv4 ip, uint16_t port) {
    char p[5];
    std::snprintf(p, sizeof p, "%04X", port);
    return Hex8(htonl(ip)) + ":" + p;
}

// IPv6 form: sixteen zero digits for the first two words, w2 as the third word, and the IPv4
// address last. htonl(0xFFFF) as w2 gives an IPv4-mapped address.
std::string ProcAddress6(uint32_t w2, Ipv4 ip, uint16_t port) {
    char p[5];
    std::snprintf(p, sizeof p, "%04X", port);
    return "0000000000000000" + Hex8(w2) + Hex8(htonl(ip)) + ":" + p;
}

// One /proc/net/udp line with slot 7, state 07 and the given uid; the other columns are fixed
// filler.
std::string Row(const std::string& local, const std::string& remote, int uid) {
    return "  7: " + local + " " + remote + " 07 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) +
           "        0 12345 2 0000000000000000 0\n";
}

TEST(SocketOwners, ProcTableRows) {
    const std::string head =
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
        "pointer drops\n";
    const platform::Endpoint source{platform::kLoopback, 0x2775}, receiver{MakeIpv4(127, 0, 0, 11), 10101};
    const std::string none = ProcAddress(0, 0);
    const std::string self = ProcAddress(source.ip, source.port);
    // A row names the owner when its local address is the source, or any address on the source
    // port, and its remote is unset or is the receiver. Two matching rows with different uids
    // leave the sender unknown, while equal uids still name it. IPv6 rows count when unspecified
    // or mapping the source. A link-local row, a cut-short row, bad hex and empty text give no
    // owner.
    struct Case {
        std::string rows;
        std::optional<uid_t> owner;
    } cases[] = {
        {Row(self, none, 1000), 1000},
        {Row(ProcAddress(0, source.port), none, 0), 0},  // any address
        {Row(ProcAddress(source.ip, 0x2776), none, 1000), std::nullopt},
        {Row(ProcAddress(MakeIpv4(127, 0, 0, 2), source.port), none, 1000), std::nullopt},
        {Row(self, ProcAddress(receiver.ip, receiver.port), 1000), 1000},
        {Row(self, ProcAddress(receiver.ip, 999), 1000), std::nullopt},  // connected elsewhere
        {Row(self, none, 1000) + Row(ProcAddress(0, source.port), none, 0), std::nullopt},  // who sent?
        {Row(self, none, 1000) + Row(ProcAddress(0, source.port), none, 1000), 1000},
        {Row(ProcAddress6(0, 0, source.port), ProcAddress6(0, 0, 0), 33), 33},
        {Row(ProcAddress6(htonl(0xFFFF), source.ip, source.port), ProcAddress6(0, 0, 0), 34), 34},
        {Row(ProcAddress6(htonl(0xFFFF), MakeIpv4(10, 0, 0, 1), source.port), ProcAddress6(0, 0, 0), 34),
         std::nullopt},
        {Row("FE800000000000000000000000000001:2775", ProcAddress6(0, 0, 0), 35), std::nullopt},
        {"  7: " + self + " " + none + " 07 x\n", std::nullopt},  // cut short
        {Row(self, none, 1000).replace(0, 5, "  7: zz"), std::nullopt},
        {Row("0100007G:2775", none, 1000), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::UdpOwnerInTable(head + c.rows, source, receiver), c.owner) << c.rows;
}

TEST(SocketOwners, GroupMembershipFromTheUserDatabase) {
    platform::LinuxSocketOwners owners;
    // An unknown group or an unknown uid gives false.
    EXPECT_TRUE(owners.InGroup(0, "root"));  // root's primary group
    EXPECT_FALSE(owners.InGroup(0, "lumo-test-no-such-group"));
    if (passwd* nobody = ::getpwnam("nobody")) {
        EXPECT_FALSE(owners.InGroup(nobody->pw_uid, "root"));
    }
    EXPECT_FALSE(owners.InGroup(0x7FFFFFF0, "root"));  // no such user
}

// Runs args[0], searched on PATH, and returns its exit status. It returns -1 when the program
// cannot start or does not exit normally.
int RunHelper(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // argv points into copy's strings, which stay alive through the spawn; data() on the non-const
    // copies gives the char* that posix_spawnp takes.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The engine with the kernel's answers: a socket of root (or of a member)
// is answered; run as root, a sender running as nobody is not, and cannot
// stop the service.
TEST(RealControlAccess, RootIsAnsweredNobodyIsNot) {
    platform::ManualClock clock{100000};
    Socket server;
    platform::LinuxSocketOwners owners;
    Node a(1, server.endpoint(), clock, "alice", &owners);
    ASSERT_TRUE(a.Start());
    // The expectations follow this value, so the test holds whether it runs as root, as a group
    // member or as neither.
    const bool allowed = ::getuid() == 0 || owners.InGroup(::getuid(), platform::kLumoGroup);
    Socket shell;
    shell.Send(proto::BuildShellHello("alice"), a.endpoint());
    EXPECT_EQ(shell.ReceiveCommand(proto::kStateReport, allowed ? 3000 : 300).has_value(), allowed);
    const std::string ip = IpText(a.endpoint().ip), port = std::to_string(a.endpoint().port);
    const std::string hello = lumo::testing::Hex(proto::BuildShellHello("alice"));
    // The helper sends the hex packet and waits 3000 ms; the test expects exit 0 exactly when
    // allowed.
    EXPECT_EQ(RunHelper({LUMO_SEND_HELPER, ip, port, hello, "3000"}), allowed ? 0 : 1);

    // Switching to nobody needs root, so non-root runs end here after the checks above.
    if (::getuid() != 0) GTEST_SKIP() << "running a sender as nobody needs root";
    passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no user nobody or no setpriv";
    const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
    // setpriv runs the helper with nobody's uid and gid and clears the supplementary groups, so no
    // inherited group can let it through.
    const std::vector<std::string> asNobody = {"setpriv", "--reuid=" + uid, "--regid=" + gid, "--clear-groups"};
    auto run = [&](const std::vector<uint8_t>& packet, const char* waitMs) {
        std::vector<std::string> args = asNobody;
        for (const std::string& s : {std::string(LUMO_SEND_HELPER), ip, port, lumo::testing::Hex(packet),
                                     std::string(waitMs)})
            args.push_back(s);
        return RunHelper(args);
    };
    // Neither the hello nor the stop request from nobody gets an answer, so both runs exit with 1.
    EXPECT_EQ(run(proto::BuildShellHello("nobody"), "500"), 1);
    EXPECT_EQ(run(proto::BuildStopService(), "100"), 1);
    // Handled by now: a later ShellHello of root is answered after it.
    shell.Send(proto::BuildShellHello("alice"), a.endpoint());
    ASSERT_TRUE(shell.ReceiveCommand(proto::kStateReport));
    // The service did not exit on nobody's stop request.
    EXPECT_FALSE(a.tap().ExitEvent().IsSet());
    EXPECT_TRUE(a.log().WaitFor("refused, user " + uid + " is neither root nor in group lumo"));
}

}  // namespace
}  // namespace lumo::client::testing
