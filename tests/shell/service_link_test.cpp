// The service link against a fake service on a real loopback socket: the
// exact bytes of every command, and the receive path for every datagram the
// service sends.
#include "shell/core/service_link.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fake_service.h"
#include "platform/clock.h"

namespace lumo::shell {
namespace {

using testing::Bytes;
using testing::FakeService;
using testing::HexOf;

// Tests ServiceLink against FakeService over a loopback socket. Each Send* call is compared byte
// for byte with a hand-written datagram, and datagrams injected by the fake are decoded into
// Recorder's handlers, which store every event. SetUp opens the link. Connect sends a hello and
// waits for the answering report, since the own MAC and virtual IP that commands carry come from
// it. PumpUntil drives WaitAndReceive under a three-second bound. Further tests cover malformed
// datagrams, large reports, a changed virtual IP and a silent service.
struct Recorder : ServiceEvents {
    void OnStateReport(const proto::StateReport& r, Ipv4 previous) override {
        reports.push_back(r);
        previousIps.push_back(previous);
    }
    void OnControlReply(const ControlReply& r) override { replies.push_back(r); }
    void OnJoinRequest(const JoinRequest& r) override { requests.push_back(r); }
    void OnNicknameLists(const proto::Nickname& n) override { lists.push_back(n); }
    // Counts events of all four kinds, so a test can show that no junk datagram reached any
    // handler.
    size_t total() const { return reports.size() + replies.size() + requests.size() + lists.size(); }

    std::vector<proto::StateReport> reports;
    std::vector<Ipv4> previousIps;
    std::vector<ControlReply> replies;
    std::vector<JoinRequest> requests;
    std::vector<proto::Nickname> lists;
};

class ServiceLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_.SetState(testing::ConnectedState());
        ASSERT_TRUE(link_.Open());
    }

    // Receives until `done`, at most 3 s.
    bool PumpUntil(const std::function<bool()>& done) {
        // The time left is recomputed on each turn, so several waits share one 3000 ms budget:
        // after 1200 ms, the next wait is at most 1800 ms. Unsigned subtraction stays correct if
        // the counter wraps between the two readings.
        const auto& clock = platform::SystemClock::Instance();
        const uint32_t start = clock.NowMs();
        while (!done()) {
            const uint32_t spent = clock.NowMs() - start;
            if (spent >= 3000) return false;
            link_.WaitAndReceive(events_, static_cast<int>(3000 - spent));
        }
        return true;
    }

    void Connect() {
        ASSERT_TRUE(link_.SendHello("alice"));
        // Commands sent before this report carry zeros in the sender fields, so tests that check
        // sender bytes connect first.
        ASSERT_TRUE(PumpUntil([&] { return !events_.reports.empty(); }));
    }

    // The index-th command the fake recorded, waiting for it.
    std::vector<uint8_t> CommandAt(size_t index) {
        // Commands reach the fake asynchronously, so this waits up to 3 s for index+1 of them. A
        // miss fails the test and returns empty bytes, which differ from any expectation.
        if (!fake_.WaitCommandCount(index + 1, 3000)) {
            ADD_FAILURE() << "command " << index << " never arrived";
            return {};
        }
        return fake_.Commands()[index];
    }

    FakeService fake_;
    // fake_ is declared first and so built first, which means its endpoint exists when link_ is
    // built from it.
    ServiceLink link_{fake_.endpoint()};
    Recorder events_;
};

TEST_F(ServiceLinkTest, HelloBytesAndTheReportThatAnswersIt) {
    Connect();
    EXPECT_EQ(fake_.Hellos(), 1u);
    EXPECT_EQ(fake_.LastHelloNickname(), "alice");
    ASSERT_EQ(events_.reports.size(), 1u);
    EXPECT_EQ(events_.reports[0], testing::ConnectedState());
    // The first report has no earlier address to compare with, so the previous IP is 0.
    EXPECT_EQ(events_.previousIps[0], 0u);
    EXPECT_TRUE(link_.connected());
    const proto::PeerEntry own{{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, MakeIpv4(10, 0, 0, 2),
                               MakeIpv4(198, 18, 0, 5), 10101, MakeIpv4(198, 18, 1, 5), 10101};
    EXPECT_EQ(link_.own(), own);
    // A hello is 20 bytes: length 0x14, code 0x65, a zero byte and the nickname padded to 16.
    EXPECT_EQ(HexOf(proto::BuildShellHello("alice")),
              HexOf(Bytes().Hex("1400 65 00").Text("alice", 16).get()));
}

// Own MAC 02-11-22-33-44-55 and own virtual IP 10.0.0.2 (bytes 02 00 00 0a)
// come from the report; every byte below was written down by hand.
TEST_F(ServiceLinkTest, EveryCommandHasItsExactBytes) {
    Connect();
    const std::string mac = "021122334455", vip = "0200000a";
    JoinRequest joiner{"lab", {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x07}, MakeIpv4(10, 0, 0, 7)};
    NameMap names{{MakeIpv4(10, 0, 0, 3), {"bob", "Bobby"}}, {MakeIpv4(10, 0, 0, 4), {"carol", ""}}};
    proto::NetworkSettings settings{1, 0, {MakeIpv4(10, 0, 0, 3), MakeIpv4(10, 0, 0, 2), MakeIpv4(10, 0, 0, 3)},
                                    {MakeIpv4(10, 0, 0, 9)}};
    struct Case {
        const char* name;
        std::function<bool()> send;
        std::vector<uint8_t> expected;
    };
    // Most commands share a header: a two-byte little-endian length, a code byte, a zero byte, the
    // own MAC and address, ten bytes that RemoveMember and ApproveJoin fill with a MAC and target
    // address, and a 16-byte network name.
    const Case cases[] = {
        {"CreateNetwork: 94 bytes, bytes 56-61 zero", [&] { return link_.SendCreateNetwork("lab", "secret1"); },
         Bytes().Hex("5e00 66 00").Hex(mac).Hex(vip).Zeros(10).Text("lab", 16).Text("secret1", 16)
             .Zeros(6).Zeros(32)},
        {"CreateNetwork with a 20-character name sends its first 15",
         [&] { return link_.SendCreateNetwork("abcdefghijklmnopqrst", "secret1"); },
         Bytes().Hex("5e00 66 00").Hex(mac).Hex(vip).Zeros(10).Text("abcdefghijklmno", 16)
             .Text("secret1", 16).Zeros(38)},
        {"UpdateNetwork: flags, ascending unique admins, blacklist, 32 zero bytes",
         [&] { return link_.SendUpdateNetwork("lab", "secret1", settings); },
         Bytes().Hex("6a00 67 00").Hex(mac).Hex(vip).Zeros(10).Text("lab", 16).Text("secret1", 16)
             .Hex("01 00 0200 0200000a 0300000a 0100 0900000a").Zeros(32)},
        {"DeleteNetwork", [&] { return link_.SendDeleteNetwork("lab"); },
         Bytes().Hex("3800 68 00").Hex(mac).Hex(vip).Zeros(10).Text("lab", 16).Zeros(16)},
        {"JoinNetwork", [&] { return link_.SendJoinNetwork("lab", "pw"); },
         Bytes().Hex("3800 69 00").Hex(mac).Hex(vip).Zeros(10).Text("lab", 16).Text("pw", 16)},
        {"LeaveNetwork", [&] { return link_.SendLeaveNetwork("lab"); },
         Bytes().Hex("3800 6a 00").Hex(mac).Hex(vip).Zeros(10).Text("lab", 16).Zeros(16)},
        {"RemoveMember: target at 20", [&] { return link_.SendRemoveMember("lab", MakeIpv4(10, 0, 0, 7)); },
         Bytes().Hex("3800 6b 00").Hex(mac).Hex(vip).Zeros(6).Hex("0700000a").Text("lab", 16).Zeros(16)},
        {"ApproveJoin: joiner MAC at 14, joiner at 20", [&] { return link_.SendApproveJoin(joiner); },
         Bytes().Hex("3800 6c 00").Hex(mac).Hex(vip).Hex("02aabbccdd07 0700000a").Text("lab", 16).Zeros(16)},
        {"Nickname: own name and every name-map entry ascending", [&] { return link_.SendNickname("alice", names); },
         Bytes().Hex("4400 6d 00").Hex(vip).Text("alice", 16).Hex("0000 0200")
             .Hex("0300000a").Text("Bobby", 16).Hex("0400000a").Zeros(16)},
        {"StopService", [&] { return link_.SendStopService(); }, Bytes().Hex("3800 6f").Zeros(53)},
        {"NetworkOff one network", [&] { return link_.SendNetworkOff("lab"); },
         Bytes().Hex("1800 70 00").Hex(vip).Text("lab", 16)},
        {"NetworkOn every network", [&] { return link_.SendNetworkOn(""); },
         Bytes().Hex("1800 71 00").Hex(vip).Zeros(16)},
    };
    // Commands are checked in the order sent, so the index advances with the cases. A failed send
    // stops at its ASSERT before the index gets ahead.
    size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.send());
        EXPECT_EQ(HexOf(CommandAt(index++)), HexOf(c.expected));
    }
}

TEST_F(ServiceLinkTest, CommandsBeforeAnyReportCarryNoSender) {
    ASSERT_TRUE(link_.SendLeaveNetwork("lab"));
    // Before any report, the MAC, the address and the ten-byte block are all zero, giving 20 zero
    // bytes after the header, and the link is not connected.
    EXPECT_EQ(HexOf(CommandAt(0)), HexOf(Bytes().Hex("3800 6a 00").Zeros(20).Text("lab", 16).Zeros(16).get()));
    EXPECT_FALSE(link_.connected());
}

// Control replies as the server and the services build them, by hand.
TEST_F(ServiceLinkTest, EveryControlReplyKindIsDecoded) {
    Connect();
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        ControlReply expected;
    };
    // Every reply is 37 bytes, with kind at byte 4. Kind 1 carries the server version at byte 13
    // (0x10 is 16, 0x15 is 21), and a nonzero byte after it sets userLimit. The limit forms of
    // kinds 3 and 4 end the name at a NUL and set a later byte, which reads as limitReached.
    const Case cases[] = {
        {"kind 1, user limit", Bytes().Hex("2500 63 00 01").Zeros(8).Hex("10 6d").Zeros(22),
         testing::Reply(1, [&](ControlReply& r) { r.userLimit = true; r.serverVersion = 16; })},
        {"kind 1, version", Bytes().Hex("2500 63 00 01").Zeros(8).Hex("15 00").Zeros(22),
         testing::Reply(1, [&](ControlReply& r) { r.serverVersion = 21; })},
        {"kind 2, must leave", Bytes().Hex("2500 63 01 02 0400000a 0200000a 01").Text("lab", 16).Zeros(7),
         testing::Reply(2, [&](ControlReply& r) { r.otherIp = MakeIpv4(10, 0, 0, 4); r.mustLeave = true; r.network = "lab"; })},
        {"kind 2, mismatch", Bytes().Hex("2500 63 01 02 0400000a 0200000a 00").Text("lab", 16).Zeros(7),
         testing::Reply(2, [&](ControlReply& r) { r.otherIp = MakeIpv4(10, 0, 0, 4); r.network = "lab"; })},
        {"kind 3, name exists (the service's own form)", Bytes().Hex("2500 63 00 03").Zeros(8).Text("lab", 16).Zeros(8),
         testing::Reply(3, [&](ControlReply& r) { r.network = "lab"; })},
        {"kind 3, network limit", Bytes().Hex("2500 63 00 03").Zeros(8).Hex("6c616200 3000").Zeros(18),
         testing::Reply(3, [&](ControlReply& r) { r.network = "lab"; r.limitReached = true; })},
        {"kind 4, no such network", Bytes().Hex("2500 63 00 04").Zeros(8).Text("lab", 16).Zeros(8),
         testing::Reply(4, [&](ControlReply& r) { r.network = "lab"; })},
        {"kind 4, member limit", Bytes().Hex("2500 63 00 04").Zeros(8).Hex("6c616200 3000").Zeros(18),
         testing::Reply(4, [&](ControlReply& r) { r.network = "lab"; r.limitReached = true; })},
        {"kind 9, unknown", Bytes().Hex("2500 63 00 09").Zeros(32), testing::Reply(9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.datagram.size(), 37u);
        // Cleared on each round, so replies[0] is this case's answer.
        events_.replies.clear();
        ASSERT_TRUE(fake_.SendToShell(c.datagram));
        ASSERT_TRUE(PumpUntil([&] { return !events_.replies.empty(); }));
        EXPECT_EQ(events_.replies[0], c.expected);
    }
}

TEST_F(ServiceLinkTest, JoinRequestAndNicknameListsReachTheirHandlers) {
    Connect();
    // The sender fields hold the joiner's MAC and address, followed by ten zero bytes and the
    // network name.
    fake_.SendToShell(Bytes().Hex("3800 6c 00 02aabbccdd07 0700000a").Zeros(10).Text("lab", 16).Zeros(16));
    ASSERT_TRUE(PumpUntil([&] { return !events_.requests.empty(); }));
    EXPECT_EQ(events_.requests[0], (JoinRequest{"lab", {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x07}, MakeIpv4(10, 0, 0, 7)}));

    // A flag, the sender and its own name, the counts of the two lists (one entry each), then each
    // entry as an address and a 16-byte name.
    fake_.SendToShell(Bytes().Hex("4400 6d 01 0200000a").Text("alice", 16).Hex("0100 0100")
                          .Hex("0300000a").Text("bob", 16).Hex("0400000a").Text("Carrie", 16));
    ASSERT_TRUE(PumpUntil([&] { return !events_.lists.empty(); }));
    const proto::Nickname expected{1, MakeIpv4(10, 0, 0, 2), "alice", {{MakeIpv4(10, 0, 0, 3), "bob"}},
                                   {{MakeIpv4(10, 0, 0, 4), "Carrie"}}};
    EXPECT_EQ(events_.lists[0], expected);
}

// Whatever else arrives is dropped without a handler call, and a report cut
// short leaves the own entry as it was.
TEST_F(ServiceLinkTest, DatagramsThatAreNotAnswersAreDropped) {
    std::string diagnostics;
    // The log prints nowhere but feeds an observer, so the test can compare every diagnostic the
    // watched link writes.
    platform::Log log(platform::Log::Console::kNone, false);
    log.SetObserver([&](std::string_view m) { diagnostics += m; });
    ServiceLink watched(fake_.endpoint(), &log);
    ASSERT_TRUE(watched.Open());
    ASSERT_TRUE(watched.SendHello("alice"));  // makes it the shell address
    Recorder seen;
    auto pump = [&] {
        const uint32_t start = platform::SystemClock::Instance().NowMs();
        while (seen.reports.empty() && platform::SystemClock::Instance().NowMs() - start < 3000)
            watched.WaitAndReceive(seen, 100);
    };
    pump();
    ASSERT_EQ(seen.reports.size(), 1u);
    seen = {};

    proto::StateReport other = testing::ConnectedState();
    other.virtualIp = MakeIpv4(10, 0, 0, 99);
    proto::StateNetwork lab;
    lab.name = "lab";
    lab.members = {{MakeIpv4(10, 0, 0, 2), "a", ""}};
    other.networks.push_back(lab);
    std::vector<uint8_t> cut = proto::BuildStateReport(other);
    cut.resize(cut.size() - 1);
    const std::vector<std::vector<uint8_t>> junk = {
        {},                                                        // empty datagram
        Bytes().Hex("0300 64"),                                    // code 100
        Bytes().Hex("2400 63 00 03").Zeros(31),                    // control reply of 36 bytes
        Bytes().Hex("3700 6c 00").Zeros(51),                       // join request of 55 bytes
        Bytes().Hex("1b00 65").Zeros(23),                          // report of 26 bytes
        cut,                                                       // report whose member runs past the end
        proto::BuildShellHello("x"),                               // a ShellHello, 20 bytes of code 101
    };
    for (const auto& d : junk) ASSERT_TRUE(fake_.SendToShell(d));
    // A good report last: once it is in, everything before it was handled.
    fake_.SendToShell(proto::BuildStateReport(testing::ConnectedState()));
    pump();
    EXPECT_EQ(seen.total(), 1u);
    ASSERT_EQ(seen.reports.size(), 1u);
    EXPECT_EQ(seen.previousIps[0], MakeIpv4(10, 0, 0, 2));  // the cut report changed nothing
    // Of all the junk, exactly one diagnostic line is written.
    EXPECT_EQ(diagnostics, "recv() error: 0, 0\r\n");
}

TEST_F(ServiceLinkTest, ReportLargerThanEightKilobytesArrivesWhole) {
    proto::StateNetwork big;
    big.name = "big";
    big.owner = MakeIpv4(10, 0, 0, 2);
    for (uint8_t i = 2; i < 238; ++i) big.members.push_back({MakeIpv4(10, 0, 0, i), "n" + std::to_string(i), ""});
    proto::StateReport state = testing::ConnectedState();
    state.networks = {big};
    ASSERT_GT(proto::BuildStateReport(state).size(), 8192u);
    fake_.SetState(state);
    Connect();
    EXPECT_EQ(events_.reports[0], state);
}

TEST_F(ServiceLinkTest, ChangedVirtualIpIsReportedWithThePreviousOne) {
    Connect();
    fake_.EditState([](proto::StateReport& s) { s.virtualIp = MakeIpv4(10, 0, 0, 7); });
    ASSERT_TRUE(link_.SendHello("alice"));
    ASSERT_TRUE(PumpUntil([&] { return events_.reports.size() == 2; }));
    EXPECT_EQ(events_.previousIps[1], MakeIpv4(10, 0, 0, 2));
    EXPECT_EQ(link_.own().virtualIp, MakeIpv4(10, 0, 0, 7));
}

TEST_F(ServiceLinkTest, SilentServiceEndsTheWaitAtItsBoundOrAtStop) {
    // The fake records hellos but sends no report, so the link never becomes connected.
    fake_.SetAnswering(false);
    ASSERT_TRUE(link_.SendHello("alice"));
    ASSERT_TRUE(fake_.WaitHellos(1, 3000));
    const uint32_t start = platform::SystemClock::Instance().NowMs();
    // With nothing arriving, a 300 ms wait returns 0, and the check accepts any elapsed time of
    // 250 ms or more.
    EXPECT_EQ(link_.WaitAndReceive(events_, 300), 0u);
    EXPECT_GE(platform::SystemClock::Instance().NowMs() - start, 250u);
    platform::Event stop;
    stop.Set();
    // A stop event that is already set makes even a 60 s wait return 0 with nothing received.
    EXPECT_EQ(link_.WaitAndReceive(events_, 60000, &stop), 0u);
    EXPECT_EQ(events_.total(), 0u);
    EXPECT_FALSE(link_.connected());
}

}  // namespace
}  // namespace lumo::shell
