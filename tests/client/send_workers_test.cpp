// The send workers: each peer's packets in the order they were queued, a
// bounded queue, and threads that do not grow with the number of peers.
#include <gtest/gtest.h>

#include <fstream>

#include "harness.h"

namespace lumo::client::testing {
namespace {

Packet Numbered(uint32_t n) {
    Packet p(4);
    wire::Writer(p.data(), p.size()).U32(0, n);
    return p;
}

uint32_t NumberOf(const Datagram& d) { return wire::Reader(d.bytes).U32(0); }

TEST(SendWorkers, QueueHoldsEachPeersPacketsInOrderUpToItsBound) {
    platform::Log log(platform::Log::Console::kNone, false);
    Socket receiverA, receiverB;
    platform::UdpSocket socket = platform::UdpSocket::Bind(platform::kLoopback, 0);
    ASSERT_TRUE(socket.valid());
    SendWorkers workers(log, 2);
    // Peers 2 and 3 have workers of their own, 4 shares 2's.
    const Ipv4 a = 2, b = 3, c = 4;
    // Not started: everything stays queued, and a full worker refuses more.
    for (uint32_t i = 0; i < kMaxQueuedPackets + 3; ++i) workers.Queue(a, receiverA.endpoint(), Numbered(i));
    EXPECT_TRUE(workers.Busy(a));
    EXPECT_TRUE(workers.Busy(c));  // behind a's packets on the same worker
    EXPECT_FALSE(workers.Busy(b));
    EXPECT_EQ(workers.TakeDropped(), (std::map<Ipv4, uint32_t>{{a, 3}}));
    EXPECT_TRUE(workers.TakeDropped().empty());
    workers.Discard(a);
    EXPECT_FALSE(workers.Busy(a));

    for (uint32_t i = 0; i < 100; ++i) {
        workers.Queue(a, receiverA.endpoint(), Numbered(i));
        workers.Queue(b, receiverB.endpoint(), Numbered(1000 + i));
    }
    workers.Start(socket);
    for (uint32_t i = 0; i < 100; ++i) {
        auto fromA = receiverA.Receive(), fromB = receiverB.Receive();
        ASSERT_TRUE(fromA && fromB) << i;
        EXPECT_EQ(NumberOf(*fromA), i);
        EXPECT_EQ(NumberOf(*fromB), 1000 + i);
    }
    for (int i = 0; i < 100 && (workers.Busy(a) || workers.Busy(b)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(workers.Busy(a) || workers.Busy(b));
    workers.Stop();
}

size_t ThreadsOfThisProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    return 0;
}

TEST(SendWorkers, TwoHundredPeersAddNoThreads) {
    platform::ManualClock clock{100000};
    Socket server;
    Node node(1, server.endpoint(), clock, "many");
    ASSERT_TRUE(SaveNetworks(node.registry(), {{"big", {"big", "pw", 1}}}));
    ASSERT_TRUE(node.Start());
    auto reg = server.ReceiveCommand(proto::kRegister);
    ASSERT_TRUE(reg);
    const size_t before = ThreadsOfThisProcess();
    proto::RegisterResp r;
    r.virtualMac = node.tap().VirtualMac();
    r.virtualIp = MakeIpv4(10, 0, 0, 2);
    proto::NetworkEntry n;
    n.name = "big";
    n.owner = r.virtualIp;
    n.admins = {r.virtualIp};
    n.members = {r.virtualIp};
    for (uint8_t i = 0; i < 200; ++i) {
        // Nobody listens at these loopback addresses; the Probes go nowhere.
        const Ipv4 lan = MakeIpv4(127, 0, 1, static_cast<uint8_t>(i + 1));
        n.peers.push_back({Mac{0x02, 0xDD, 0, 0, 0, i}, MakeIpv4(10, 0, 0, static_cast<uint8_t>(i + 3)), lan, 9, lan, 9});
        n.members.push_back(n.peers.back().virtualIp);
    }
    r.networks = {n};
    server.Send(proto::BuildRegisterResp(r), reg->from);
    ASSERT_TRUE(node.log().WaitFor("new PEER", 200));
    EXPECT_EQ(node.tap().WithTables([](auto&, auto& peers) { return peers.size(); }), 200u);
    // The adapter's read and write threads start at the first answer; that is all.
    EXPECT_LE(ThreadsOfThisProcess(), before + 2);
}

}  // namespace
}  // namespace lumo::client::testing
