// The engine's socket side against a UDP socket standing in for the server:
// registration, restart timing, and the checks of Dispatch.
#include <gtest/gtest.h>

#include "harness.h"
#include "protocol/wire.h"

namespace lumo::client::testing {
namespace {

using proto::RegisterResp;

class EngineTest : public ::testing::Test {
protected:
    // The engine's log and check rounds read this clock, which moves only when a test calls
    // Advance; tests then drive a round by hand with CheckRound(NowMs()).
    platform::ManualClock clock_{100000};
    Socket server_;

    // Starts the node and answers its first Register: it is then connected
    // with virtual IP 10.0.0.<vipLast>.
    void Connect(Node& node, uint8_t vipLast, std::vector<proto::NetworkEntry> networks = {}) {
        ASSERT_TRUE(node.Start());
        auto reg = server_.ReceiveCommand(proto::kRegister);
        ASSERT_TRUE(reg);
        RegisterResp r;
        r.virtualMac = node.tap().VirtualMac();
        r.virtualIp = MakeIpv4(10, 0, 0, vipLast);
        // The public endpoint echoes where the Register came from, which is the node's LAN address
        // and service port.
        r.publicIp = reg->from.ip;
        r.publicPort = reg->from.port;
        r.networks = std::move(networks);
        // Answering to reg->from reaches the engine's service socket; the helper then blocks until
        // the engine's own thread logs the connection, so callers see a connected node.
        server_.Send(proto::BuildRegisterResp(r), reg->from);
        ASSERT_TRUE(node.log().WaitFor("Connect to server"));
    }
};

TEST_F(EngineTest, RegisterCarriesTheNodeAndRepeatsAfterTwoSeconds) {
    Node a(1, server_.endpoint(), clock_, "alice");
    ASSERT_TRUE(a.Start());
    auto reg = server_.ReceiveCommand(proto::kRegister);
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg->bytes.size(), 46u);
    proto::Register r;
    ASSERT_TRUE(proto::ParseRegister(reg->bytes, r));
    EXPECT_EQ(r.version, 16);
    EXPECT_EQ(r.nickname, "alice");
    EXPECT_EQ(r.virtualMac, a.tap().VirtualMac());
    // Physical MAC and LAN address come from the Node's host info: index 1 gives 02:BB:00:00:00:01
    // and 127.0.0.(10+1).
    EXPECT_EQ(r.physicalMac, (Mac{0x02, 0xBB, 0, 0, 0, 1}));
    EXPECT_EQ(r.virtualIp, 0u);
    EXPECT_EQ(r.lanIp, MakeIpv4(127, 0, 0, 11));
    EXPECT_EQ(r.port, a.tap().ServicePort());
    EXPECT_EQ(reg->from.port, a.tap().ServicePort());
    EXPECT_EQ(a.log().Count("server IP: 127.0.0.1 : " + std::to_string(server_.port()) + " <0>\r\n"), 1u);
    EXPECT_EQ(a.log().Count("socket created at port: "), 1u);

    // The resend needs more than 2000 ms: at 102000 (2000 after the start at 100000) no Register
    // comes within 300 ms, at 102001 one does.
    clock_.Advance(2000);
    a.tap().CheckRound(clock_.NowMs());
    EXPECT_FALSE(server_.ReceiveCommand(proto::kRegister, 300));
    clock_.Advance(1);
    a.tap().CheckRound(clock_.NowMs());
    EXPECT_TRUE(server_.ReceiveCommand(proto::kRegister, 1000));
}

TEST_F(EngineTest, SilentServerAsksForRestartAfterEighteenSeconds) {
    Node a(1, server_.endpoint(), clock_);
    ASSERT_TRUE(a.Start());
    // With no answer at all, 18000 ms of silence is still tolerated and 18001 sets the restart
    // event, logging the request once.
    clock_.Advance(18000);
    a.tap().CheckRound(clock_.NowMs());
    EXPECT_FALSE(a.tap().RestartEvent().IsSet());
    clock_.Advance(1);
    a.tap().CheckRound(clock_.NowMs());
    EXPECT_TRUE(a.tap().RestartEvent().IsSet());
    EXPECT_EQ(a.log().Count("Service need restart...\r\n"), 1u);
}

TEST_F(EngineTest, ConnectedEngineWatchesTheLastRegisterResp) {
    Node a(1, server_.endpoint(), clock_);
    Connect(a, 5);
    // The nickname query follows the first accepted answer, once connected.
    auto query = server_.ReceiveCommand(proto::kNickname);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->bytes, proto::BuildNicknameQuery(MakeIpv4(10, 0, 0, 5)));
    EXPECT_TRUE(a.tap().Connected());
    EXPECT_EQ(a.tap().VirtualIp(), MakeIpv4(10, 0, 0, 5));
    // The answer's address reaches the memory adapter, which is also set media-connected with the
    // default MTU.
    EXPECT_EQ(a.adapter().Address(), MakeIpv4(10, 0, 0, 5));
    EXPECT_TRUE(a.adapter().MediaConnected());
    EXPECT_EQ(a.adapter().Mtu(), kDefaultMtu);
    // The clock did not move in Connect, so the answer counts as received at 100000: restart stays
    // off at 118000 and comes at 118001.
    clock_.Advance(18000);
    a.tap().CheckRound(clock_.NowMs());
    EXPECT_FALSE(a.tap().RestartEvent().IsSet());
    clock_.Advance(1);
    a.tap().CheckRound(clock_.NowMs());
    EXPECT_TRUE(a.tap().RestartEvent().IsSet());
}

TEST_F(EngineTest, RestartKeepsTheVirtualAddressForTheNextRegister) {
    Node a(1, server_.endpoint(), clock_);
    Connect(a, 7);
    // Stopping the tap threads and then the engine ends the connection but keeps the virtual IP
    // the engine learned.
    a.tap().StopTapThreads();
    a.tap().StopEngine();
    EXPECT_FALSE(a.tap().Connected());
    // Drain drops the first run's Register and nickname query, so the next Register read belongs
    // to the restarted socket.
    server_.Drain();
    ASSERT_TRUE(a.tap().StartSocket());
    auto reg = server_.ReceiveCommand(proto::kRegister);
    ASSERT_TRUE(reg);
    proto::Register r;
    ASSERT_TRUE(proto::ParseRegister(reg->bytes, r));
    EXPECT_EQ(r.virtualIp, MakeIpv4(10, 0, 0, 7));
}

TEST_F(EngineTest, RegisterRespOnlyFromTheServerAndForThisNode) {
    Node a(1, server_.endpoint(), clock_);
    ASSERT_TRUE(a.Start());
    auto reg = server_.ReceiveCommand(proto::kRegister);
    ASSERT_TRUE(reg);
    RegisterResp r;
    r.virtualMac = a.tap().VirtualMac();
    r.virtualIp = MakeIpv4(10, 0, 0, 9);
    Socket other;
    other.Send(proto::BuildRegisterResp(r), a.endpoint());
    ASSERT_TRUE(a.log().WaitFor("RegisterRESP packet not from server\r\n"));
    // Flipping the low bit of the first byte makes the MAC differ from the node's own while the
    // packet truly comes from the server.
    r.virtualMac[0] ^= 1;
    server_.Send(proto::BuildRegisterResp(r), a.endpoint());
    ASSERT_TRUE(a.log().WaitFor("RegisterRESP packet not for " + MacText(a.tap().VirtualMac()) + "\r\n"));
    EXPECT_FALSE(a.tap().Connected());
    EXPECT_EQ(a.tap().VirtualIp(), 0u);
}

// The memory adapter, except that the host never shows the address it was given.
class AddresslessAdapter final : public platform::Adapter {
public:
    explicit AddresslessAdapter(platform::MemoryAdapter& inner) : inner_(inner) {}
    std::vector<std::string> Discover(const std::string& id) override { return inner_.Discover(id); }
    bool Attach(const std::string& name, int* error) override { return inner_.Attach(name, error); }
    unsigned InterfaceIndex() const override { return inner_.InterfaceIndex(); }
    std::optional<Mac> GetMac() override { return inner_.GetMac(); }
    bool SetAddress(Ipv4 ip, Ipv4 netmask) override { return inner_.SetAddress(ip, netmask); }
    bool SetMediaConnected() override { return inner_.SetMediaConnected(); }
    bool SetMtu(unsigned mtu) override { return inner_.SetMtu(mtu); }
    // The only changed call: answering no keeps the engine waiting for the address until its ready
    // wait ends or a stop comes.
    bool HasAddress(const Mac&, Ipv4) override { return false; }
    ssize_t ReadFrame(uint8_t* buffer, size_t capacity, const platform::Event& stop, int* error, bool wait) override {
        return inner_.ReadFrame(buffer, capacity, stop, error, wait);
    }
    bool WaitReadable(const platform::Event& stop) override { return inner_.WaitReadable(stop); }
    bool WriteFrame(const uint8_t* frame, size_t length) override { return inner_.WriteFrame(frame, length); }
    void AddNeighbor(Ipv4 ip, const Mac& mac) override { inner_.AddNeighbor(ip, mac); }
    void DeleteNeighbor(Ipv4 ip, const Mac& mac) override { inner_.DeleteNeighbor(ip, mac); }

private:
    platform::MemoryAdapter& inner_;
};

// The wait for the host to show the adapter's address happens on the
// adapter's read thread: the socket is served meanwhile, and a stop ends it.
TEST_F(EngineTest, WaitingForTheAdapterAddressLeavesTheSocketServed) {
    platform::MemoryAdapter memory(Mac{0x02, 0xAA, 0, 0, 0, 1});
    AddresslessAdapter adapter(memory);
    // A 60000 ms ready wait is far longer than the test, so only the stop at the end can end it.
    Node a(1, server_.endpoint(), clock_, "alice", nullptr, &adapter, 60000);
    Connect(a, 5);
    Socket shell;
    const auto start = std::chrono::steady_clock::now();
    shell.Send(proto::BuildShellHello("alice"), a.endpoint());
    auto report = shell.ReceiveCommand(proto::kStateReport, 3000);
    ASSERT_TRUE(report);
    // The shell gets its state report within 900 ms even though the address wait is still running.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    proto::StateReport s;
    ASSERT_TRUE(proto::ParseStateReport(report->bytes, s));
    EXPECT_EQ(s.virtualIp, 0u);  // not ready
    // The address was still handed to the adapter; only the host's view of it is missing.
    EXPECT_EQ(memory.Address(), MakeIpv4(10, 0, 0, 5));
    const auto stopping = std::chrono::steady_clock::now();
    a.tap().StopTapThreads();
    // The stop ends the 60 s wait at once instead of letting it run out.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::milliseconds(900));
}

// Builds a zero-filled packet of `size` bytes with only the header written; lengthField may differ
// from size so tests can make the two disagree, and the fragment count is always 1.
std::vector<uint8_t> DataPacket(size_t size, uint16_t lengthField, uint8_t version, Ipv4 from, Ipv4 to,
                                uint8_t flags = proto::data::kFlagEncrypted) {
    std::vector<uint8_t> p(size);
    wire::Writer w(p);
    w.U16(proto::hdr::kLength, lengthField);
    w.U8(proto::hdr::kCommand, proto::kData);
    w.U8(proto::data::kFlags, flags);
    w.U8(proto::data::kVersion, version);
    w.U8(proto::data::kFragCount, 1);
    w.U32(proto::data::kSenderIp, from);
    w.U32(proto::data::kReceiverIp, to);
    return p;
}

TEST_F(EngineTest, DataChecksDropBadPacketsWithTheirLogLines) {
    Node a(1, server_.endpoint(), clock_);
    Connect(a, 5);
    const Ipv4 self = MakeIpv4(10, 0, 0, 5), stranger = MakeIpv4(10, 0, 0, 99);
    Socket sender;
    // Each case pairs a bad packet with the line it must log: a 69-byte packet, a length field of
    // 101 or 99 against 100 bytes, and version 15 are each refused, the log showing the length
    // field and version; a good packet from an unknown sender, of 100 or 8192 bytes, fails source
    // lookup, and one without the encrypted flag is dropped naming the sender's endpoint.
    struct Case {
        std::vector<uint8_t> packet;
        std::string line;
    } cases[] = {
        {DataPacket(69, 69, 16, stranger, self), "Invalid packet: size=69, ver=16\r\n"},
        {DataPacket(100, 101, 16, stranger, self), "Invalid packet: size=101, ver=16\r\n"},
        {DataPacket(100, 99, 16, stranger, self), "Invalid packet: size=99, ver=16\r\n"},
        {DataPacket(100, 100, 15, stranger, self), "Invalid packet: size=100, ver=15\r\n"},
        {DataPacket(100, 100, 16, stranger, self), "Packet: cannot locate source: 10.0.0.99, dst=10.0.0.5, cmd=5\r\n"},
        // A datagram far larger than any frame makes is still read whole.
        {DataPacket(8192, 8192, 16, stranger, self), "Packet: cannot locate source: 10.0.0.99, dst=10.0.0.5, cmd=5\r\n"},
        {DataPacket(100, 100, 16, stranger, self, 0),
         "Packet: not encrypted, from " + IpText(sender.endpoint().ip) + ":" + std::to_string(sender.port()) +
             ", dropped\r\n"},
    };
    for (const auto& c : cases) {
        // Lines of one kind come at most once a second: each case in a second of its own.
        clock_.Advance(platform::Log::kLimitedPeriodMs);
        // The 100- and 8192-byte cases log the same line, so the wait is for one more than already
        // seen.
        const size_t seen = a.log().Count(c.line);
        sender.Send(c.packet, a.endpoint());
        EXPECT_TRUE(a.log().WaitFor(c.line, seen + 1)) << c.line;
    }
    // Neither own nor a known peer's address: dropped without a word.
    clock_.Advance(platform::Log::kLimitedPeriodMs);
    // Lines are counted before the three silent packets; afterwards only the marker's line may
    // have been added.
    auto before = a.log().Lines().size();
    sender.Send(DataPacket(100, 100, 16, stranger, MakeIpv4(10, 0, 0, 98)), a.endpoint());
    sender.Send(proto::BuildRegister({}), a.endpoint());  // a code the client does not handle
    // Four bytes whose first byte gives the length 4 and whose command byte is 110.
    std::vector<uint8_t> unknown = {4, 0, 110, 0};
    sender.Send(unknown, a.endpoint());
    // A marker proves the three were handled before it.
    sender.Send(DataPacket(69, 69, 16, 0, 0), a.endpoint());
    // The marker repeats the first case's line, so its second occurrence is awaited.
    ASSERT_TRUE(a.log().WaitFor("Invalid packet: size=69, ver=16\r\n", 2));
    EXPECT_EQ(a.log().Lines().size(), before + 1);
}

TEST_F(EngineTest, ControlRepliesPassFromTheServerToTheShellOnly) {
    Node a(1, server_.endpoint(), clock_);
    Connect(a, 5);
    Socket shell;
    shell.Send(proto::BuildShellHello("me"), a.endpoint());
    // The state report answering the hello is awaited before the server's reply is sent.
    auto report = shell.ReceiveCommand(proto::kStateReport);
    ASSERT_TRUE(report);
    std::vector<uint8_t> reply(37, 0);
    reply[0] = 37;
    reply[2] = proto::kControlReply;
    reply[4] = 4;
    reply[20] = 0x5A;
    server_.Send(reply, a.endpoint());
    auto passed = shell.ReceiveCommand(proto::kControlReply);
    ASSERT_TRUE(passed);
    EXPECT_EQ(passed->bytes, reply);
    Socket stranger;
    stranger.Send(reply, a.endpoint());
    // The same bytes from a socket other than the server are not passed on within 300 ms.
    EXPECT_FALSE(shell.ReceiveCommand(proto::kControlReply, 300));
}

}  // namespace
}  // namespace lumo::client::testing
