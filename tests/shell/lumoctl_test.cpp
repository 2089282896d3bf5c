// lumoctl as a real process against the fake service: what it sends, what it
// prints (text and JSON) and how it exits.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_service.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "shell/core/settings.h"

namespace lumo::testing {
namespace {

// The same four addresses the "lab" and "zoo" networks use in the shared fixtures; kEve is the
// blacklisted address.
const Ipv4 kSelf = MakeIpv4(10, 0, 0, 2);
const Ipv4 kBob = MakeIpv4(10, 0, 0, 3);
const Ipv4 kCarol = MakeIpv4(10, 0, 0, 4);
const Ipv4 kDan = MakeIpv4(10, 0, 0, 5);
const Ipv4 kEve = MakeIpv4(10, 0, 0, 9);

// A one-member network: the owner is its only administrator and member, named "alice" when it is
// this PC and "owner" otherwise. Callers overwrite admins and members as needed.
proto::StateNetwork Network(const std::string& name, const std::string& password, Ipv4 owner) {
    proto::StateNetwork n;
    n.name = name;
    n.password = password;
    n.owner = owner;
    n.admins = {owner};
    n.members = {{owner, owner == kSelf ? "alice" : "owner", ""}};
    return n;
}

// Two networks: "lab", owned here, with a peer; "zoo", owned by carol and
// switched off here.
proto::StateReport LabState() {
    // Built on ConnectedState, whose MAC, public and LAN addresses are those StatusInWords expects
    // in its first lines.
    proto::StateReport s = ConnectedState();
    proto::StateNetwork lab = Network("lab", "secret1", kSelf);
    // A nonzero needApproval prints as "new members need an administrator's approval"; zoo keeps
    // the default and prints "off, the password is enough to join".
    lab.needApproval = 1;
    lab.admins = {kSelf, kBob};
    // bob has the given name "Bobby", printed as "bob, named "Bobby" by you"; dan has no nickname
    // and prints "(no nickname)".
    lab.members = {{kSelf, "alice", ""}, {kBob, "bob", "Bobby"}, {kDan, "", ""}};
    lab.blacklist = {kEve};
    // One peer for bob; its two channel numbers show in StatusInWords as "sending: direct public"
    // and "best received: direct LAN".
    lab.peers = {{{{0x02, 0, 0, 0, 0, 0x03}, kBob, MakeIpv4(198, 18, 0, 6), 10101, MakeIpv4(198, 18, 1, 6), 10101}, 3, 2}};
    proto::StateNetwork zoo = Network("zoo", "secret2", kCarol);
    // Both flags set: status prints "yes, nobody can join" and "yes, the other members do not see
    // this PC in it".
    zoo.locked = 1;
    zoo.switchedOff = 1;
    zoo.members = {{kSelf, "alice", ""}, {kCarol, "carol", ""}};
    s.networks = {lab, zoo};
    return s;
}

class LumoctlTest : public ::testing::Test {
protected:
    // The process id and test name keep each test's root separate; removing it first drops
    // leftovers of an earlier run.
    void SetUp() override {
        root_ = ::testing::TempDir() + "/lumoctl-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        // The tool puts this nickname into its ShellHello, which StatusInWords checks through
        // LastHelloNickname.
        Store().SetString(shell::kSettingsKey, "nickname", "alice");
        fake_.SetState(LabState());
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    platform::Registry Store() { return platform::Registry(root_ + "/etc/lumo"); }
    std::vector<std::string> Env() { return {"LUMO_ROOT=" + root_, "HOME=" + root_}; }

    // Every run goes to the fake and waits up to 3000 ms for a change to show; RunProcess itself
    // kills the tool after 30 s.
    ChildProcess::Result Run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--service", fake_.address(), "--wait", "3000"});
        return RunProcess(LUMOCTL_PATH, args, Env(), 30000);
    }

    // The one command the fake received, checked to be the only one. A
    // command the tool sent just before it exited may still be on its way.
    std::vector<uint8_t> OnlyCommand() {
        // The wait covers a command still in flight when the tool exits; the count check then
        // fails if more than one arrived.
        fake_.WaitCommandCount(1, 3000);
        auto all = fake_.Commands();
        EXPECT_EQ(all.size(), 1u);
        // An empty result makes a following byte comparison fail instead of indexing an empty
        // list.
        return all.empty() ? std::vector<uint8_t>{} : all[0];
    }

    // Plays the server for one command: the reaction's change shows in the
    // following reports.
    void Apply(uint8_t code, std::function<void(const proto::NetCommand&, proto::StateReport&)> change) {
        // The change is made under the fake's lock, so every StateReport sent after the command
        // carries it and the tool, watching the reports, sees its change take effect.
        fake_.OnCommand(code, [change](std::span<const uint8_t> packet, FakeService& f) {
            proto::NetCommand c;
            proto::ParseNetCommand(packet, c);
            f.EditState([&](proto::StateReport& s) { change(c, s); });
        });
    }

    // The same for the Nickname request.
    void ApplyNickname(std::function<void(const proto::Nickname&, proto::StateMember&)> change) {
        // The change is offered each member of every network, so a name reaches a PC in all
        // networks it shares with this one.
        fake_.OnCommand(proto::kNickname, [change](std::span<const uint8_t> packet, FakeService& f) {
            proto::Nickname n;
            proto::ParseNickname(packet, n);
            f.EditState([&](proto::StateReport& s) {
                for (auto& net : s.networks)
                    for (auto& m : net.members) change(n, m);
            });
        });
    }

    std::string root_;
    FakeService fake_;
};

TEST_F(LumoctlTest, StatusInWords) {
    auto r = Run({"status"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Service:     " + fake_.address() + "\n"
              "Virtual IP:  10.0.0.2 (MAC 02-11-22-33-44-55)\n"
              "Public:      198.18.0.5:10101\n"
              "LAN:         198.18.1.5:10101\n"
              "Networks:    2\n"
              "\n"
              "Network \"lab\"\n"
              "  Owner:           10.0.0.2 (you)\n"
              "  Approval:        new members need an administrator's approval\n"
              "  Locked:          no\n"
              "  Switched off:    no\n"
              "  Administrators:  10.0.0.2, 10.0.0.3\n"
              "  Blacklist:       10.0.0.9\n"
              "  Members (3):\n"
              "    10.0.0.2  alice (you)\n"
              "    10.0.0.3  bob, named \"Bobby\" by you\n"
              "    10.0.0.5  (no nickname)\n"
              "  Peers (1):\n"
              "    10.0.0.3  bob  sending: direct public, best received: direct LAN\n"
              "        public 198.18.0.6:10101, LAN 198.18.1.6:10101, MAC 02-00-00-00-00-03\n"
              "\n"
              "Network \"zoo\"\n"
              "  Owner:           10.0.0.4\n"
              "  Approval:        off, the password is enough to join\n"
              "  Locked:          yes, nobody can join\n"
              "  Switched off:    yes, the other members do not see this PC in it\n"
              "  Administrators:  10.0.0.4\n"
              "  Blacklist:       none\n"
              "  Members (2):\n"
              "    10.0.0.2  alice (you)\n"
              "    10.0.0.4  carol\n"
              "  Peers (0):\n");
    // status sends one ShellHello and no command: it only reads the report.
    EXPECT_EQ(fake_.Hellos(), 1u);
    EXPECT_EQ(fake_.LastHelloNickname(), "alice");  // the nickname of the settings
    EXPECT_TRUE(fake_.Commands().empty());
}

// With both channels 0 the JSON names the sending channel "relayed" and the best received one
// "nothing received yet".
TEST_F(LumoctlTest, StatusAsJson) {
    proto::StateReport s = LabState();
    s.networks.resize(1);
    s.networks[0].peers[0].sendChannel = 0;
    s.networks[0].peers[0].bestReceived = 0;
    fake_.SetState(s);
    auto r = Run({"status", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              R"({"command":"status","connected":true,"virtualIp":"10.0.0.2","mac":"02-11-22-33-44-55",)"
              R"("nickname":"alice","publicAddress":"198.18.0.5:10101","lanAddress":"198.18.1.5:10101",)"
              R"("networks":[{"name":"lab","owner":"10.0.0.2","needApproval":true,"locked":false,)"
              R"("switchedOff":false,"admins":["10.0.0.2","10.0.0.3"],"blacklist":["10.0.0.9"],)"
              R"("members":[{"ip":"10.0.0.2","nickname":"alice","givenName":""},)"
              R"({"ip":"10.0.0.3","nickname":"bob","givenName":"Bobby"},{"ip":"10.0.0.5","nickname":"","givenName":""}],)"
              R"("peers":[{"ip":"10.0.0.3","nickname":"bob","mac":"02-00-00-00-00-03",)"
              R"("publicAddress":"198.18.0.6:10101","lanAddress":"198.18.1.6:10101","sendChannel":0,)"
              R"("send":"relayed","bestReceivedChannel":0,"bestReceived":"nothing received yet"}]}],)"
              R"("ok":true,"exitCode":0,"message":""})"
              "\n");
}

// This PC's line takes the settings nickname "alicia" while the report's own entry is empty.
TEST_F(LumoctlTest, StatusShowsTheSettingsNicknameForThisPc) {
    proto::StateReport s = LabState();
    s.networks[0].members[0].nickname = "";  // the service has not learnt it yet
    fake_.SetState(s);
    Store().SetString(shell::kSettingsKey, "nickname", "alicia");
    auto r = Run({"status"});
    ASSERT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("    10.0.0.2  alicia (you)\n  "), std::string::npos) << r.out;
}

TEST_F(LumoctlTest, StatusOfANodeNotConnectedAndNamesFromThePeersMadeSafe) {
    proto::StateReport s = LabState();
    s.virtualIp = 0;
    s.networks[0].members[1].nickname = "b\x1b[2Jb";
    fake_.SetState(s);
    auto r = Run({"status"});
    ASSERT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("Virtual IP:  not connected\n"), std::string::npos);
    EXPECT_NE(r.out.find("10.0.0.3  b\\x1b[2Jb, named"), std::string::npos);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    r = Run({"status", "--json"});
    // Virtual IP 0 prints as "not connected" in text and as null in JSON.
    EXPECT_NE(r.out.find(R"("connected":false,"virtualIp":null)"), std::string::npos);
    EXPECT_NE(r.out.find(R"("nickname":"b\u001b[2Jb")"), std::string::npos);
}

// Hellos are recorded but unanswered, so the tool gives up after its 300 ms timeout with exit code
// 2 and sends no command.
TEST_F(LumoctlTest, SilentServiceTimesOutWithItsAddress) {
    fake_.SetAnswering(false);
    auto r = Run({"--timeout", "300", "status"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lumoctl: no answer from the service at " + fake_.address() +
                         " within 300 ms (is it running?)\n");
    r = Run({"leave", "lab", "--json", "--timeout", "300"});
    EXPECT_EQ(r.code, 2);
    // With --json the error still goes to standard output as one JSON line, carrying the exit
    // code.
    EXPECT_EQ(r.out, R"({"command":"leave","network":"lab","ok":false,"exitCode":2,"error":"no answer from the service at )" +
                         fake_.address() + R"x( within 300 ms (is it running?)"})x" "\n");
    EXPECT_TRUE(fake_.Commands().empty());
}

// The notice arrives before the state changes, so the tool prints it as a note on standard error
// and still succeeds on the new network.
TEST_F(LumoctlTest, CreateShowsTheNewNetworkAndWhatElseArrived) {
    // The network shows, and a password notice comes in while the tool waits.
    fake_.OnCommand(proto::kCreateNetwork, [](std::span<const uint8_t> packet, FakeService& f) {
        proto::NetCommand c;
        proto::ParseNetCommand(packet, c);
        f.SendToShell(proto::BuildPasswordNotice(kCarol, kSelf, 0, "zoo"));
        // The owner is the sender's virtual IP from the command, so the new network shows this PC
        // as owner.
        f.EditState([&](proto::StateReport& s) { s.networks.push_back(Network(c.name, c.password, c.virtualIp)); });
    });
    auto r = Run({"create", "new", "secret9"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "created network \"new\"; you are its owner and administrator\n");
    EXPECT_EQ(r.err, "lumoctl: note: password mismatch in network \"zoo\" with 10.0.0.4: the two nodes cannot communicate\n");
    const auto sent = OnlyCommand();
    // 94 bytes: the hex part is 14 bytes, then 10 zeros, two 16-byte text fields and 38 zeros: 14
    // + 10 + 16 + 16 + 38.
    ASSERT_EQ(sent.size(), 94u);
    EXPECT_EQ(HexOf(sent), HexOf(Bytes().Hex("5e00 66 00 021122334455 0200000a").Zeros(10).Text("new", 16)
                                     .Text("secret9", 16).Zeros(38).get()));
}

// Answers the service or the server gives are errors with exit code 3.
TEST_F(LumoctlTest, RefusalsAreErrors) {
    // Only the refusal naming the created network ends the command; the one about "lab2" is
    // printed as a note first, and the tool exits with 3.
    fake_.OnCommand(proto::kCreateNetwork, [](std::span<const uint8_t>, FakeService& f) {
        f.SendToShell(proto::BuildNetworkExists("lab2"));  // about another name: not the answer
        f.SendToShell(proto::BuildNetworkExists("taken"));
    });
    auto r = Run({"create", "taken", "secret9"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "lumoctl: note: cannot create network \"lab2\": a network of that name already exists\n"
              "lumoctl: cannot create network \"taken\": a network of that name already exists\n");

    // The answer comes last: the tool ends on it, having seen the other first.
    fake_.OnCommand(proto::kJoinNetwork, [](std::span<const uint8_t>, FakeService& f) {
        f.SendToShell(proto::BuildPasswordNotice(kCarol, kSelf, 0, "full"));
        // A reply built by hand; the expected JSON below shows how the tool reads it and why join
        // ends with exit code 3.
        f.SendToShell(Bytes().Hex("2500 63 00 04").Zeros(8).Text("full", 16).Zeros(8));
    });
    r = Run({"join", "full", "pw", "--json"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, R"({"command":"join","network":"full","reply":{"kind":4,"network":"full","limitReached":false},)"
                     R"("notes":["password mismatch in network \"full\" with 10.0.0.4: the two nodes cannot communicate"],)"
                     R"("ok":false,"exitCode":3,"error":"cannot join network \"full\": no network of that name exists"})"
                     "\n");
}

TEST_F(LumoctlTest, ChangeThatNeverShowsIsReported) {
    // No reaction changes the state, so the network never shows and the tool exits with 4 after
    // 400 ms, yet it sent the join exactly once.
    auto r = Run({"--wait", "400", "join", "quiet", "pw"});
    EXPECT_EQ(r.code, 4);
    EXPECT_NE(r.err.find("lumoctl: network \"quiet\" did not show within 400 ms: it may need an administrator's approval"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(HexOf(OnlyCommand()), HexOf(Bytes().Hex("3800 69 00 021122334455 0200000a").Zeros(10).Text("quiet", 16)
                                              .Text("pw", 16).get()));
}

// What the service or server would drop without a word is refused before
// anything is sent, with the reason.
TEST_F(LumoctlTest, CommandsThatCannotWorkNowSendNothing) {
    // Three variants of LabState: "lab" owned and administered by bob, "lab" owned here with bob
    // its only administrator, and a node with no virtual IP.
    proto::StateReport guest = LabState();
    guest.networks[0].owner = kBob;
    guest.networks[0].admins = {kBob};
    proto::StateReport ownerNoAdmin = LabState();
    ownerNoAdmin.networks[0].admins = {kBob};
    proto::StateReport offline = LabState();
    offline.virtualIp = 0;
    struct Case {
        proto::StateReport state;
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {LabState(), {"leave", "none"}, "you are not a member of network \"none\""},
        {LabState(), {"join", "lab", "pw"}, "you are already a member of network \"lab\""},
        {LabState(), {"delete", "zoo"}, "only the owner (10.0.0.4) can delete network \"zoo\""},
        {ownerNoAdmin, {"delete", "lab"}, "you own network \"lab\" but are no longer one of its administrators, and the server deletes networks only for administrators"},
        {guest, {"approve", "lab", "10.0.0.7"}, "you are not an administrator of network \"lab\""},
        {LabState(), {"approve", "lab", "10.0.0.3"}, "10.0.0.3 is already a member of network \"lab\""},
        {LabState(), {"kick", "lab", "10.0.0.2"}, "10.0.0.2 owns network \"lab\" and cannot be removed"},
        {LabState(), {"kick", "lab", "10.0.0.7"}, "10.0.0.7 is not a member of network \"lab\""},
        {guest, {"set", "lab", "--lock", "on"}, "you are not an administrator of network \"lab\""},
        {LabState(), {"off", "none"}, "you are not a member of network \"none\""},
        {LabState(), {"name", "10.0.0.2", "me"}, "10.0.0.2 is this PC; use lumoctl nickname to change its name"},
        {offline, {"create", "new", "secret9"}, "the service is not connected to a server yet (it has no virtual IP); see lumoctl status and lumoctl config"},
    };
    for (const auto& c : cases) {
        // Failures are labelled with the command and its first argument.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        fake_.SetState(c.state);
        auto r = Run(c.args);
        EXPECT_EQ(r.code, 5);
        EXPECT_EQ(r.err, "lumoctl: " + c.error + "\n");
    }
    EXPECT_TRUE(fake_.Commands().empty());
}

// Each line is refused with exit code 1, a hint to --help and nothing on standard output; the
// empty list, with no command at all, is one of them.
TEST_F(LumoctlTest, WrongCommandLinesAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"create", "ab", "secret9"},
        {"create", "lab", "short"},
        {"create", "lab"},
        {"status", "extra"},
        {"approve", "lab", "10.0.0"},
        {"approve", "lab", "10.0.0.7", "--mac", "zz"},
        {"set", "lab"},
        {"set", "lab", "--lock", "maybe"},
        {"kick", "lab", "10.0.0.7", "--lock", "on"},
        {"nickname", "?who"},
        {"nickname", "sixteen-chars-xx"},
        {"config", "--port", "70000"},
        {"watch", "--for", "soon"},
        {"--timeout", "0", "status"},
        {"--service", "nowhere", "status"},
    };
    for (const auto& args : cases) {
        auto r = RunProcess(LUMOCTL_PATH, args, Env(), 30000);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_NE(r.err.find("(see lumoctl --help)"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(fake_.Hellos(), 0u);
}

// Texts the stored settings could not hold, or the server would ignore, are
// refused before anything is sent, with the rule and the value.
TEST_F(LumoctlTest, TextsThatCannotBeStoredAreRefusedWithTheValue) {
    // The literal is split because "\xffcd" would be read as one escape; split, the string holds
    // a, b, 0xff, c, d, and 0xff makes it invalid UTF-8.
    const std::string invalid = "ab\xff" "cd";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Lengths are counted in bytes, not characters: names need 3 to 15, passwords 6 to 15, and
    // control characters are shown as \xNN.
    const std::vector<Case> cases = {
        {{"create", "my net", "secret42"}, "the network name \"my net\" contains a space"},
        {{"join", "my net", "secret42"}, "the network name \"my net\" contains a space"},
        {{"create", "colon:net", "secret11"}, "the network name \"colon:net\" contains a colon"},
        {{"create", "pwnet", "pass:word"}, "the password \"pass:word\" contains a colon"},
        {{"join", "pwnet", "pass:word"}, "the password \"pass:word\" contains a colon"},
        {{"create", "tab\tnet", "secret11"}, "the network name \"tab\\x09net\" contains a control character"},
        {{"create", invalid, "secret11"}, "the network name \"" + invalid + "\" is not valid UTF-8"},
        {{"create", "sixteen-bytes-xx", "secret11"},
         "the network name \"sixteen-bytes-xx\" has 16 bytes; it must have 3 to 15"},
        // Six characters of three bytes: 18 bytes.
        {{"create", "\xe7\xbd\x91\xe7\xbb\x9c\xe7\xbd\x91\xe7\xbb\x9c\xe7\xbd\x91\xe7\xbb\x9c", "secret11"},
         "the network name \"\xe7\xbd\x91\xe7\xbb\x9c\xe7\xbd\x91\xe7\xbb\x9c\xe7\xbd\x91\xe7\xbb\x9c\" has 18 bytes; "
         "it must have 3 to 15"},
        {{"create", "ab", "secret11"}, "the network name \"ab\" has 2 bytes; it must have 3 to 15"},
        {{"create", "lab", "short"}, "the password \"short\" has 5 bytes; it must have 6 to 15"},
        {{"nickname", "al:ce"}, "the nickname \"al:ce\" contains a colon"},
        {{"config", "--nickname", "al\x1b"}, "the nickname \"al\\x1b\" contains a control character"},
        {{"name", "10.0.0.3", "bo:b"}, "the given name \"bo:b\" contains a colon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // Run passes the fake's address, so the Hellos check below shows the refusals happen
        // before any contact with the service.
        auto r = Run(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "lumoctl: " + c.error + " (see lumoctl --help)\n");
    }
    EXPECT_EQ(fake_.Hellos(), 0u);
    EXPECT_TRUE(fake_.Commands().empty());
    // Neither refused nickname reached the store: it still holds "alice".
    EXPECT_EQ(Store().GetString(shell::kSettingsKey, "nickname", 16), "alice");
}

// Options stand anywhere on the line; each command has its own help.
TEST_F(LumoctlTest, OptionsAnywhereAndValueChecksOfTheParser) {
    // Leaving removes the named network, so the tool sees it gone in the next report.
    Apply(proto::kLeaveNetwork, [](const proto::NetCommand& c, proto::StateReport& s) {
        std::erase_if(s.networks, [&](const proto::StateNetwork& n) { return n.name == c.name; });
    });
    // The options come between and after the arguments, and --wait takes its value after an "="
    // sign.
    auto r = RunProcess(LUMOCTL_PATH, {"leave", "--wait=3000", "zoo", "--json", "--service", fake_.address()}, Env(), 30000);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, R"({"command":"leave","network":"zoo","ok":true,"exitCode":0,"message":"left network \"zoo\""})" "\n");

    // An octet of 256 is out of range, and the error names the option and the value.
    r = RunProcess(LUMOCTL_PATH, {"set", "lab", "--admin-add", "10.0.0.256"}, Env(), 30000);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "lumoctl: --admin-add: takes a virtual IP address, not \"10.0.0.256\" (see lumoctl --help)\n");
    r = RunProcess(LUMOCTL_PATH, {"config", "--port", "70000", "--json"}, Env(), 30000);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, R"x({"command":"config","ok":false,"exitCode":1,"error":"--port: takes a port number from 1 to )x"
                     R"x(65535, not \"70000\" (see lumoctl --help)"})x" "\n");
    r = RunProcess(LUMOCTL_PATH, {"frobnicate", "--json"}, Env(), 30000);
    EXPECT_EQ(r.out, R"x({"command":"","ok":false,"exitCode":1,"error":"unknown command \"frobnicate\" (see lumoctl --help)"})x"
                     "\n");
    // Help wins over a wrong line.
    r = RunProcess(LUMOCTL_PATH, {"config", "--port", "70000", "--help"}, Env(), 30000);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("Usage: lumoctl config", 0), 0u) << r.out;
    // Of all the runs above, only the leave reached the fake.
    EXPECT_EQ(fake_.Commands().size(), 1u);
}

TEST_F(LumoctlTest, HelpNamesEveryCommandAndTheExitCodes) {
    auto r = RunProcess(LUMOCTL_PATH, {"--help"}, Env(), 30000);
    EXPECT_EQ(r.code, 0);
    for (const char* word : {"status", "create", "join", "leave", "delete", "approve", "kick", "set", "off",
                             "on", "nickname", "name", "config", "stop", "watch", "Exit codes:",
                             "2  no answer from the service", "--service HOST:PORT"})
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    for (const char* command : {"status", "create", "join", "leave", "delete", "approve", "kick", "set", "off",
                                "on", "nickname", "name", "config", "stop", "watch"}) {
        // rfind with position 0 checks that the output starts with the command's usage line.
        r = RunProcess(LUMOCTL_PATH, {command, "--help"}, Env(), 30000);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out.rfind(std::string("Usage: lumoctl ") + command, 0), 0u) << r.out;
    }
    EXPECT_EQ(fake_.Hellos(), 0u);
}

// Each reaction makes the server's change visible in the report, so each command ends as soon as
// it sees the change.
TEST_F(LumoctlTest, LeaveDeleteAndKickWatchForTheChange) {
    Apply(proto::kLeaveNetwork, [](const proto::NetCommand& c, proto::StateReport& s) {
        std::erase_if(s.networks, [&](const proto::StateNetwork& n) { return n.name == c.name; });
    });
    auto r = Run({"leave", "zoo"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "left network \"zoo\"\n");
    EXPECT_EQ(HexOf(OnlyCommand()), HexOf(Bytes().Hex("3800 6a 00 021122334455 0200000a").Zeros(10).Text("zoo", 16)
                                              .Zeros(16).get()));

    Apply(proto::kRemoveMember, [](const proto::NetCommand& c, proto::StateReport& s) {
        // The member is removed from networks[0], which is "lab" in this fixture's LabState.
        std::erase_if(s.networks[0].members, [&](const proto::StateMember& m) { return m.virtualIp == c.target; });
    });
    r = Run({"kick", "lab", "10.0.0.5"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "removed 10.0.0.5 from network \"lab\"\n");
    // The fake keeps every command of the test, so the kick is the second one; at throws if fewer
    // arrived.
    EXPECT_EQ(HexOf(fake_.Commands().at(1)), HexOf(Bytes().Hex("3800 6b 00 021122334455 0200000a").Zeros(6)
                                                       .Hex("0500000a").Text("lab", 16).Zeros(16).get()));

    Apply(proto::kDeleteNetwork, [](const proto::NetCommand& c, proto::StateReport& s) {
        std::erase_if(s.networks, [&](const proto::StateNetwork& n) { return n.name == c.name; });
    });
    r = Run({"delete", "lab", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, R"({"command":"delete","network":"lab","ok":true,"exitCode":0,"message":"deleted network \"lab\""})"
                     "\n");
}

// The new member shows in "lab", ending the wait; the MAC given with --mac is carried in the
// command.
TEST_F(LumoctlTest, ApproveSendsTheJoinerWithItsMac) {
    Apply(proto::kApproveJoin, [](const proto::NetCommand& c, proto::StateReport& s) {
        s.networks[0].members.push_back({c.target, "", ""});
    });
    auto r = Run({"approve", "lab", "10.0.0.7", "--mac", "02-AA-BB-CC-DD-07"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "approved: 10.0.0.7 is now a member of network \"lab\"\n");
    EXPECT_EQ(HexOf(OnlyCommand()), HexOf(Bytes().Hex("3800 6c 00 021122334455 0200000a 02aabbccdd07 0700000a")
                                              .Text("lab", 16).Zeros(16).get()));
}

// The server takes the whole settings, so the tool sends the current password ("secret1" from the
// report) with every list, not only the options given.
TEST_F(LumoctlTest, SetSendsTheWholeSettingsWithTheCurrentPassword) {
    fake_.OnCommand(proto::kUpdateNetwork, [](std::span<const uint8_t> packet, FakeService& f) {
        proto::NetworkSettings ns;
        proto::ParseNetworkSettings(packet, ns);
        f.EditState([&](proto::StateReport& s) {
            s.networks[0].needApproval = ns.needApproval;
            s.networks[0].locked = ns.locked;
            s.networks[0].admins = ns.admins;
            s.networks[0].blacklist = ns.blacklist;
        });
    });
    auto r = Run({"set", "lab", "--lock", "on", "--admin-add", "10.0.0.5", "--admin-add", "10.0.0.4",
                  "--admin-del", "10.0.0.3", "--black-del", "10.0.0.9", "--black-add", "10.0.0.8"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "network \"lab\" now has approval on, locked yes, administrators 10.0.0.2, 10.0.0.4, "
                     "10.0.0.5, blacklist 10.0.0.8\n");
    EXPECT_EQ(HexOf(OnlyCommand()),
              HexOf(Bytes().Hex("6e00 67 00 021122334455 0200000a").Zeros(10).Text("lab", 16).Text("secret1", 16)
                        .Hex("01 01 0300 0200000a 0400000a 0500000a 0100 0800000a").Zeros(32).get()));

    // Both values already hold in the updated state, so nothing is sent and the command count
    // stays at 1.
    r = Run({"set", "lab", "--lock", "on", "--approval", "on"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "nothing to change: network \"lab\" already has approval on, locked yes, administrators "
                     "10.0.0.2, 10.0.0.4, 10.0.0.5, blacklist 10.0.0.8\n");
    EXPECT_EQ(fake_.Commands().size(), 1u);
}

TEST_F(LumoctlTest, OffAndOnWatchTheSwitchedOffFlag) {
    // The name field is read straight from the packet; an empty name switches every network off.
    fake_.OnCommand(proto::kNetworkOff, [](std::span<const uint8_t> packet, FakeService& f) {
        wire::Reader rd(packet);
        const std::string name = rd.Text(proto::onoff::kName, kTextField);
        f.EditState([&](proto::StateReport& s) {
            for (auto& n : s.networks)
                if (name.empty() || n.name == name) n.switchedOff = 1;
        });
    });
    // Without a network name the command goes out with an empty name field and covers all
    // networks.
    auto r = Run({"off"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "switched all your networks off: the other members no longer see this PC there\n");
    EXPECT_EQ(HexOf(OnlyCommand()), HexOf(Bytes().Hex("1800 70 00 0200000a").Zeros(16).get()));

    // No reaction is set for switching on, so "lab" stays switched off and the tool exits with 4
    // after 300 ms.
    r = Run({"--wait", "300", "on", "lab"});  // nobody switches it on
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.err, "lumoctl: network \"lab\" did not show as switched on within 300 ms\n");
    EXPECT_EQ(HexOf(fake_.Commands().at(1)), HexOf(Bytes().Hex("1800 71 00 0200000a").Text("lab", 16).get()));
}

TEST_F(LumoctlTest, GivenNameGoesOutWithEveryNameOfTheMap) {
    ApplyNickname([](const proto::Nickname& n, proto::StateMember& m) {
        for (const auto& e : n.names)
            if (e.virtualIp == m.virtualIp) m.givenName = e.name;
    });
    auto r = Run({"name", "10.0.0.4", "Caz"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "10.0.0.4 is now named \"Caz\"\n");
    // Own nickname from the settings, then every member of every network.
    EXPECT_EQ(HexOf(OnlyCommand()),
              HexOf(Bytes().Hex("6c00 6d 00 0200000a").Text("alice", 16).Hex("0000 0400")
                        .Hex("0200000a").Zeros(16).Hex("0300000a").Text("Bobby", 16)
                        .Hex("0400000a").Text("Caz", 16).Hex("0500000a").Zeros(16).get()));

    // Naming bob by his own nickname clears his given name, which is sent; the next run finds no
    // given name to clear and sends nothing, leaving two commands in all.
    r = Run({"name", "10.0.0.3", "bob"});  // its own nickname: the given name goes
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "10.0.0.3 shows its own nickname again\n");
    r = Run({"name", "10.0.0.3", ""});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "10.0.0.3 has no given name\n");
    EXPECT_EQ(fake_.Commands().size(), 2u);
}

// This PC's entry takes the nickname the command carries, so the tool sees the new name in the
// report.
TEST_F(LumoctlTest, NicknameIsSavedSentAndThenCarriedByTheHellos) {
    ApplyNickname([](const proto::Nickname& n, proto::StateMember& m) {
        if (m.virtualIp == n.virtualIp) m.nickname = n.nickname;
    });
    auto r = Run({"nickname", "alicia"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "nickname set to \"alicia\"\n");
    EXPECT_EQ(Store().GetString(shell::kSettingsKey, "nickname", 16), "alicia");
    // serverPort was not set before, so its presence shows the whole settings were written, not
    // only the nickname.
    EXPECT_EQ(Store().GetDword(shell::kSettingsKey, "serverPort"), 11118u);  // all seven values written
    const auto sent = OnlyCommand();
    ASSERT_GE(sent.size(), 28u);
    // 28 bytes: 8 of header hex, the 16-byte nickname field and 4 more bytes; the map that follows
    // is not compared here.
    EXPECT_EQ(HexOf(std::span(sent).first(28)), HexOf(Bytes().Hex("6c00 6d 00 0200000a").Text("alicia", 16)
                                                          .Hex("0000 0400").get()));
    EXPECT_EQ(fake_.LastHelloNickname(), "alicia");

    // With the service silent, the nickname is still saved and the run succeeds, with the lack of
    // an answer reported on standard error.
    fake_.SetAnswering(false);
    r = Run({"--timeout", "300", "nickname", "al"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "nickname saved as \"al\"\n");
    EXPECT_NE(r.err.find("no answer from the service"), std::string::npos);
    EXPECT_EQ(Store().GetString(shell::kSettingsKey, "nickname", 16), "al");
}

TEST_F(LumoctlTest, StopEndsWhenTheServiceFallsSilent) {
    // The reaction silences the fake, which the tool takes as the service having stopped: exit
    // code 0.
    fake_.OnCommand(proto::kStopService, [](std::span<const uint8_t>, FakeService& f) { f.SetAnswering(false); });
    auto r = Run({"--timeout", "300", "stop"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "the service stopped\n");
    // 56 bytes: two of hex header, one command byte and 53 zeros.
    EXPECT_EQ(HexOf(OnlyCommand()), HexOf(Bytes().Hex("3800 6f").Zeros(53).get()));

    fake_.SetAnswering(true);
    // An empty reaction replaces the previous one, so the service keeps answering and stop exits
    // with 4 after its 500 ms wait.
    fake_.OnCommand(proto::kStopService, {});
    r = Run({"--timeout", "300", "--wait", "500", "stop"});
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.err, "lumoctl: the service still answers within 500 ms\n");
}

TEST_F(LumoctlTest, WatchPrintsArrivalsAsJsonLinesUntilSigterm) {
    // SendToShell goes to the source of the last ShellHello, so the test waits for the watcher's
    // first hello before sending it anything.
    ChildProcess watch(LUMOCTL_PATH, {"--service", fake_.address(), "watch", "--json"}, Env());
    ASSERT_TRUE(fake_.WaitHellos(1, 10000));
    fake_.SendToShell(Bytes().Hex("2500 63 00 04").Zeros(8).Hex("66756c6c00 3000").Zeros(17));
    fake_.SendToShell(Bytes().Hex("3800 6c 00 02aabbccdd07 0700000a").Zeros(10).Text("lab", 16).Zeros(16));
    fake_.SendToShell(proto::BuildPasswordNotice(kCarol, kSelf, 1, "zoo"));
    // Each datagram becomes one JSON line, in arrival order.
    const auto lines = watch.ReadLines(3, 10000);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"event":"control-reply","kind":4,"network":"full","limitReached":true,)"
                        R"("text":"cannot join network \"full\": the network already has its maximum number of members"})");
    EXPECT_EQ(lines[1], R"({"event":"join-request","network":"lab","ip":"10.0.0.7","mac":"02-AA-BB-CC-DD-07",)"
                        R"("text":"10.0.0.7 (MAC 02-AA-BB-CC-DD-07) asks to join network \"lab\"",)"
                        R"("approve":"lumoctl approve lab 10.0.0.7 --mac 02-AA-BB-CC-DD-07"})");
    EXPECT_EQ(lines[2], R"({"event":"control-reply","kind":2,"network":"zoo","otherIp":"10.0.0.4","mustLeave":true,)"
                        R"("text":"wrong password for network \"zoo\": 10.0.0.4, which holds the verified password, )"
                        R"(cannot read your traffic; leave the network and join again with the right password"})");
    // It keeps the service's shell address by saying hello every second.
    const size_t hellos = fake_.Hellos();
    // The watcher's next hello is expected within five seconds.
    EXPECT_TRUE(fake_.WaitHellos(hellos + 1, 5000));
    watch.Signal(SIGTERM);
    auto r = watch.Wait(10000);
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(LumoctlTest, WatchTellsSilenceAndItsEnd) {
    // A silent service does not end watch: it prints one warning line and keeps going.
    fake_.SetAnswering(false);
    ChildProcess watch(LUMOCTL_PATH, {"--service", fake_.address(), "--timeout", "300", "watch"}, Env());
    auto lines = watch.ReadLines(1, 10000);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "no answer from the service at " + fake_.address() +
                            " within 300 ms (is it running?); still watching");
    fake_.SetAnswering(true);
    // The count includes lines already read, as the indices show: the second line is the one after
    // the warning.
    lines = watch.ReadLines(2, 10000);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "the service answers again");
    // The apostrophe in the name makes the printed approve command quote it for a shell, as
    // 'Bo'\''s lab'.
    ASSERT_TRUE(fake_.SendToShell(Bytes().Hex("3800 6c 00 02aabbccdd07 0700000a").Zeros(10).Text("Bo's lab", 16).Zeros(16)));
    lines = watch.ReadLines(3, 10000);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "join request: 10.0.0.7 (MAC 02-AA-BB-CC-DD-07) asks to join network \"Bo's lab\"; "
                        "approve with: lumoctl approve 'Bo'\\''s lab' 10.0.0.7 --mac 02-AA-BB-CC-DD-07");
    watch.Signal(SIGINT);
    EXPECT_EQ(watch.Wait(10000).code, 0);
}

TEST_F(LumoctlTest, WatchForSomeSecondsEndsByItself) {
    // --for takes fractions of a second: the watch ends by itself after 0.5 s with nothing
    // printed, having said hello at least once.
    auto r = Run({"watch", "--for", "0.5"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_GE(fake_.Hellos(), 1u);
}

TEST_F(LumoctlTest, ConfigShowsAndSavesAsSystemConfigurationDoes) {
    // Showing the settings writes nothing: serverPort stays absent from the store.
    auto r = Run({"config"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Server address: (not set)\nServer port:    11118\nNickname:       alice\n");
    EXPECT_FALSE(Store().GetDword(shell::kSettingsKey, "serverPort").has_value());  // showing writes nothing

    // Only the nickname: saved and sent, no restart.
    r = Run({"config", "--nickname", "bea", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, R"({"command":"config","serverAddr":"","serverPort":11118,"nickname":"bea","store":")" + root_ +
                         R"(/etc/lumo","ok":true,"exitCode":0,"message":"saved"})" + "\n");
    // Changing only the nickname sends a Nickname command to the service.
    EXPECT_EQ(proto::CommandOf(OnlyCommand()), proto::kNickname);
    EXPECT_EQ(Store().GetString(shell::kSettingsKey, "nickname", 16), "bea");

    // A new server before the service "Lumo" is installed: saved for its
    // first start, which is a success.
    r = Run({"config", "--server", "198.18.0.1", "--port", "11119"});
    // With the service not installed, saving counts as success; the saved settings also get
    // display mode 2.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Server address: 198.18.0.1\nServer port:    11119\nNickname:       bea\n"
                     "saved; the service \"Lumo\" is not installed yet and will use them when it starts\n");
    EXPECT_EQ(r.err, "");
    const shell::ShellSettings saved = shell::LoadSettings(Store());
    EXPECT_EQ(saved.serverAddr, "198.18.0.1");
    EXPECT_EQ(saved.serverPort, 11119);
    EXPECT_EQ(saved.displayMode, 2u);

    // Only a server address: the port stays at the server's default.
    Store().DeleteValue(shell::kSettingsKey, "serverPort");
    // With the stored port deleted, a server address alone writes the default port 11118.
    r = Run({"config", "--server", "1.2.3.4"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(shell::LoadSettings(Store()).serverPort, 11118);
    EXPECT_EQ(Store().GetDword(shell::kSettingsKey, "serverPort"), 11118u);
}

// The service "Lumo" under the built-in supervisor: a new server restarts it,
// and the new instance reads the new address.
TEST_F(LumoctlTest, ConfigRestartsTheServiceWithTheNewServer) {
    // getenv's pointer may not outlive a setenv, so its text is copied before LUMO_ROOT is
    // changed.
    const char* previous = std::getenv("LUMO_ROOT");
    const std::string saved = previous ? previous : "";
    ::setenv("LUMO_ROOT", root_.c_str(), 1);
    auto supervisor = platform::ServiceManager::Supervisor();
    // Whatever happens below, the stand-in service is stopped and the
    // environment restored.
    struct Cleanup {
        platform::ServiceManager& manager;
        const char* previous;
        std::string saved;
        // The destructor also runs when an ASSERT returns early, so the service is always stopped
        // and LUMO_ROOT restored.
        ~Cleanup() {
            platform::StopAndWait(manager, shell::kServiceName);
            if (previous) ::setenv("LUMO_ROOT", saved.c_str(), 1);
            else ::unsetenv("LUMO_ROOT");
        }
    } cleanup{*supervisor, previous, saved};
    ASSERT_TRUE(supervisor->Create({shell::kServiceName, "Lumo", FAKE_LUMO_PATH, {}, {}}));
    ASSERT_TRUE(platform::StartAndWait(*supervisor, shell::kServiceName));
    auto r = Run({"config", "--server", "198.18.0.1", "--port", "11119"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Server address: 198.18.0.1\nServer port:    11119\nNickname:       alice\n"
                     "saved; the service \"Lumo\" was restarted to use the new server\n");
    EXPECT_EQ(supervisor->Query(shell::kServiceName), platform::ServiceState::kRunning);
    EXPECT_TRUE(platform::StopAndWait(*supervisor, shell::kServiceName));
    std::ifstream out(root_ + "/run/lumo/Lumo.out");
    std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "serverAddr= serverPort=11118\nserverAddr=198.18.0.1 serverPort=11119\n");
}

}  // namespace
}  // namespace lumo::testing
