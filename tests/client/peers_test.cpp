// Peer links, the frame tunnel and the control channel: engines and fake
// peers on loopback, with a relaying stand-in for the server.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include <lzo/lzo1x.h>

#include "client/cipher.h"
#include "harness.h"

namespace lumo::client::testing {
namespace {

constexpr Ipv4 Vip(uint8_t last) { return MakeIpv4(10, 0, 0, last); }

proto::NetworkEntry Net(const std::string& name, Ipv4 owner, std::vector<proto::PeerEntry> peers) {
    proto::NetworkEntry n;
    n.name = name;
    n.owner = owner;
    n.admins = {owner};
    n.members = {owner};
    for (const auto& p : peers) n.members.push_back(p.virtualIp);
    n.peers = std::move(peers);
    return n;
}

void Configure(Node& n, const std::string& name, const std::string& password, uint32_t verified) {
    ASSERT_TRUE(SaveNetworks(n.registry(), {{name, {name, password, verified}}}));
}

class PeerTest : public ::testing::Test {
protected:
    platform::ManualClock clock_{500000};
    RelayServer server_;

    void Answer(Node& n, uint8_t vip, std::vector<proto::NetworkEntry> networks) {
        proto::RegisterResp r;
        r.virtualMac = n.tap().VirtualMac();
        r.virtualIp = Vip(vip);
        r.publicIp = n.lanIp();
        r.publicPort = n.tap().ServicePort();
        r.networks = std::move(networks);
        server_.Route(Vip(vip), n.endpoint());
        server_.Send(proto::BuildRegisterResp(r), n.endpoint());
    }
    void Start(Node& n) { ASSERT_TRUE(n.Start()); }
    void Connect(Node& n, uint8_t vip, std::vector<proto::NetworkEntry> networks) {
        Answer(n, vip, std::move(networks));
        ASSERT_TRUE(n.log().WaitFor("Connect to server"));
    }
};

TEST_F(PeerTest, TwoEnginesLinkOnTheLanChannelAndCarryFrames) {
    Node a(1, server_.endpoint(), clock_, "alice"), b(2, server_.endpoint(), clock_, "bob");
    Configure(a, "lan", "pw", 1);
    Configure(b, "lan", "pw", 0);
    Start(a);
    Start(b);
    Connect(a, 2, {Net("lan", Vip(2), {b.Entry(Vip(3))})});
    Connect(b, 3, {Net("lan", Vip(2), {a.Entry(Vip(2))})});
    // Whichever connected first probed a node that did not know it yet; the
    // next round of idle Probes links both ways.
    ASSERT_TRUE(a.log().WaitFor("new PEER") && b.log().WaitFor("new PEER"));
    clock_.Advance(2001);
    a.tap().CheckRound(clock_.NowMs());
    b.tap().CheckRound(clock_.NowMs());
    ASSERT_TRUE(a.log().WaitFor("10.0.0.3 channel: 3\r\n"));
    ASSERT_TRUE(b.log().WaitFor("10.0.0.2 channel: 3\r\n"));
    // B proved its password to the verified owner and saved that.
    EXPECT_EQ(b.tap().ConfiguredNetworksCopy().at("lan").verified, 1u);
    EXPECT_EQ(ReadConfig(b.registry()).networks.at("lan").verified, 1u);

    for (size_t size : {60u, 512u, 1500u, 4096u}) {
        auto frame = RandomFrame(size, b.tap().VirtualMac(), a.tap().VirtualMac(), static_cast<unsigned>(size));
        a.adapter().Inject(frame);
        auto got = b.adapter().WaitWritten(3000);
        ASSERT_TRUE(got) << size;
        EXPECT_EQ(*got, frame);
        auto back = RandomFrame(size, a.tap().VirtualMac(), b.tap().VirtualMac(), static_cast<unsigned>(size + 1));
        b.adapter().Inject(back);
        got = a.adapter().WaitWritten(3000);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, back);
    }
    // A frame for no peer goes nowhere.
    a.adapter().Inject(RandomFrame(60, Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, a.tap().VirtualMac(), 7));
    EXPECT_TRUE(a.log().WaitFor("没有路由"));
}

TEST_F(PeerTest, WrongPasswordGetsTheNoticeAndNoFrameThrough) {
    Node a(1, server_.endpoint(), clock_), b(2, server_.endpoint(), clock_);
    Configure(a, "lan", "pw", 1);
    Configure(b, "lan", "wrong", 0);
    Start(a);
    Start(b);
    Socket shell;
    shell.Send(proto::BuildShellHello("bob"), b.endpoint());
    ASSERT_TRUE(shell.ReceiveCommand(proto::kStateReport));
    Connect(a, 2, {Net("lan", Vip(2), {b.Entry(Vip(3))})});
    Connect(b, 3, {Net("lan", Vip(2), {a.Entry(Vip(2))})});
    auto notice = shell.ReceiveCommand(proto::kControlReply);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->bytes, proto::BuildPasswordNotice(Vip(2), Vip(3), 1, "lan"));
    EXPECT_EQ(b.tap().ConfiguredNetworksCopy().at("lan").verified, 0u);

    auto frame = RandomFrame(200, a.tap().VirtualMac(), b.tap().VirtualMac(), 3);
    b.adapter().Inject(frame);
    auto got = a.adapter().WaitWritten(1000);
    EXPECT_TRUE(!got || *got != frame);
}

// A node and a hand-driven peer socket on 127.0.0.20.
class FakePeerTest : public PeerTest {
protected:
    Node a{1, server_.endpoint(), clock_, "alice"};
    Socket peer{MakeIpv4(127, 0, 0, 20)};
    const Mac peerMac{0x02, 0xCC, 0, 0, 0, 9};

    void TearDown() override {
        if (HasFailure())
            for (const auto& l : a.log().Lines()) std::fprintf(stderr, "  log: %s", l.c_str());
    }
    void SetUp() override {
        Configure(a, "lan", "pw", 1);
        Start(a);
        Connect(a, 2, {Net("lan", Vip(2), {Entry()})});
        ASSERT_TRUE(a.log().WaitFor("new PEER"));
    }
    proto::PeerEntry Entry() const {
        return {peerMac, Vip(9), peer.endpoint().ip, peer.endpoint().port, peer.endpoint().ip, peer.endpoint().port};
    }
    // Returns once the engine has handled everything sent to it before.
    void Sync() {
        Socket shell;
        shell.Send(proto::BuildShellHello(a.tap().Nickname()), a.endpoint());
        ASSERT_TRUE(shell.ReceiveCommand(proto::kStateReport));
    }
    // The next Probe the peer socket gets, with its channel byte.
    std::optional<std::vector<uint8_t>> NextProbe(int timeoutMs = 2000) {
        auto d = peer.ReceiveCommand(proto::kProbe, timeoutMs);
        if (!d) return std::nullopt;
        return d->bytes;
    }
    std::vector<uint8_t> Reply(uint8_t probeChannel, uint8_t verified = 1) {
        std::vector<uint8_t> p(proto::probereply::kSize);
        wire::Writer w(p);
        w.U16(0, static_cast<uint16_t>(p.size()));
        w.U8(proto::hdr::kCommand, proto::kProbeReply);
        w.U8(proto::probereply::kChannel, 3);
        w.U8(proto::probereply::kProbeChannel, probeChannel);
        w.U8(proto::probereply::kVerified, verified);
        w.Text(proto::probereply::kNetwork, 16, "lan");
        w.Text(proto::probereply::kNickname, 16, "peer");
        w.U32(proto::probereply::kReplierIp, Vip(9));
        w.U32(proto::probereply::kProberIp, Vip(2));
        return p;
    }
    std::vector<uint8_t> Data(uint32_t sequence, uint8_t flags, std::span<const uint8_t> payload,
                              const std::string& network = "lan", uint8_t fragCount = 1) {
        std::vector<uint8_t> p(proto::data::kHeaderSize + payload.size());
        wire::Writer w(p);
        w.U16(0, static_cast<uint16_t>(p.size()));
        w.U8(proto::hdr::kCommand, proto::kData);
        w.U8(proto::data::kChannel, 3);
        w.U8(proto::data::kFlags, flags);
        w.U8(proto::data::kVersion, 16);
        w.U8(proto::data::kFragCount, fragCount);
        w.U32(proto::data::kSequence, sequence);
        w.Text(proto::data::kNetwork, 16, network);
        w.U32(proto::data::kSenderIp, Vip(9));
        w.U32(proto::data::kReceiverIp, Vip(2));
        w.Bytes(proto::data::kPayload, payload.data(), payload.size());
        return p;
    }
};

TEST_F(FakePeerTest, NewPeerIsProbedOnEveryChannelThenOnTheBestOnly) {
    const std::string endpoint = "127.0.0.20:" + std::to_string(peer.port());
    EXPECT_EQ(a.log().Count("new PEER: 10.0.0.9, " + endpoint + ", " + endpoint + ", network: lan\r\n"), 1u);
    EXPECT_EQ(a.adapter().Neighbors().count({Vip(9), MacText(peerMac)}), 1u);
    // Channel 1 goes to the server, 2 and 3 straight to the peer.
    auto first = NextProbe(), second = NextProbe();
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)[3], 2);
    EXPECT_EQ((*second)[3], 3);
    EXPECT_EQ(first->size(), 47u);  // the owner is verified: no check text
    ASSERT_EQ(server_.Relayed(proto::kProbe, 1).size(), 1u);
    EXPECT_EQ(server_.Relayed(proto::kProbe)[0][3], 1);

    peer.Send(Reply(3), a.endpoint());
    ASSERT_TRUE(a.log().WaitFor("10.0.0.9 channel: 3\r\n"));
    auto next = NextProbe();
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)[3], 3);
    // A worse channel reported later neither lowers the link nor is logged.
    peer.Send(Reply(2), a.endpoint());
    ASSERT_TRUE(NextProbe());
    EXPECT_EQ(a.log().Count("channel: 2"), 0u);
    EXPECT_EQ(server_.Relayed(proto::kProbe, 2, 200).size(), 1u);
    // Twenty replies are counted, each answered with a Probe; the 21st is not.
    for (int i = 2; i < 20; ++i) {
        peer.Send(Reply(3), a.endpoint());
        ASSERT_TRUE(NextProbe()) << i;
    }
    peer.Send(Reply(3), a.endpoint());
    EXPECT_FALSE(NextProbe(500));
    // The reply's nickname reaches the state report.
    Socket shell;
    shell.Send(proto::BuildShellHello("alice"), a.endpoint());
    auto report = shell.ReceiveCommand(proto::kStateReport);
    ASSERT_TRUE(report);
    proto::StateReport s;
    ASSERT_TRUE(proto::ParseStateReport(report->bytes, s));
    ASSERT_EQ(s.networks.size(), 1u);
    ASSERT_EQ(s.networks[0].peers.size(), 1u);
    EXPECT_EQ(s.networks[0].peers[0].sendChannel, 3);
    EXPECT_EQ(s.networks[0].peers[0].entry, Entry());
    EXPECT_EQ(s.networks[0].members[1].nickname, "peer");
    EXPECT_EQ(s.virtualIp, Vip(2));
}

TEST_F(FakePeerTest, FramesLeaveEncryptedAndNumbered) {
    peer.Send(Reply(3), a.endpoint());
    ASSERT_TRUE(a.log().WaitFor("10.0.0.9 channel: 3\r\n"));
    for (uint32_t seq = 1; seq <= 2; ++seq) {
        auto frame = RandomFrame(1500, peerMac, a.tap().VirtualMac(), seq);
        a.adapter().Inject(frame);
        auto d = peer.ReceiveCommand(proto::kData);
        ASSERT_TRUE(d);
        wire::Reader r(d->bytes);
        EXPECT_EQ(d->bytes.size(), 70u + 1504u);
        EXPECT_EQ(r.U16(0), d->bytes.size());
        EXPECT_EQ(r.U8(proto::data::kChannel), 3);
        EXPECT_EQ(r.U8(proto::data::kFlags), proto::data::kFlagEncrypted);
        EXPECT_EQ(r.U32(proto::data::kSequence), seq);
        EXPECT_EQ(r.U8(proto::data::kFragCount), 1);
        EXPECT_EQ(r.Text(proto::data::kNetwork, 16), "lan");
        EXPECT_EQ(r.U32(proto::data::kSenderIp), Vip(2));
        EXPECT_EQ(r.U32(proto::data::kReceiverIp), Vip(9));
        std::vector<uint8_t> plain;
        ASSERT_TRUE(DecryptData("pw", std::span(d->bytes).subspan(70), plain));
        EXPECT_EQ(plain, frame);
        EXPECT_EQ(std::search(d->bytes.begin(), d->bytes.end(), frame.begin() + 12, frame.begin() + 40),
                  d->bytes.end());
    }
}

TEST_F(FakePeerTest, ProbeFromAPeerThatNeverAnsweredIsProbedBack) {
    auto probe = [&] {
        std::vector<uint8_t> p(proto::probe::kSize);
        wire::Writer w(p);
        w.U16(0, 47);
        w.U8(2, proto::kProbe);
        w.U8(proto::probe::kChannel, 3);
        w.U8(proto::probe::kVersion, 16);
        w.Text(proto::probe::kNetwork, 16, "lan");
        w.U32(proto::probe::kSenderIp, Vip(9));
        w.U32(proto::probe::kReceiverIp, Vip(2));
        return p;
    };
    // Our first Probe went out at creation; a Probe from the peer within a
    // second of it only gets the reply.
    peer.Drain();
    peer.Send(probe(), a.endpoint());
    ASSERT_TRUE(peer.ReceiveCommand(proto::kProbeReply));
    EXPECT_FALSE(NextProbe(300));
    // Later, the peer evidently missed it: probe back, once.
    clock_.Advance(1001);
    peer.Send(probe(), a.endpoint());
    ASSERT_TRUE(NextProbe());
    peer.Send(probe(), a.endpoint());
    ASSERT_TRUE(peer.ReceiveCommand(proto::kProbeReply));
    peer.Drain();
    EXPECT_FALSE(NextProbe(300));
    // Once the peer has answered, its Probes are only answered.
    peer.Send(Reply(3), a.endpoint());
    ASSERT_TRUE(a.log().WaitFor("10.0.0.9 channel: 3\r\n"));
    clock_.Advance(1001);
    peer.Drain();
    peer.Send(probe(), a.endpoint());
    ASSERT_TRUE(peer.ReceiveCommand(proto::kProbeReply));
    EXPECT_FALSE(NextProbe(300));
}

TEST_F(FakePeerTest, ResetProbeResetsWithoutReply) {
    peer.Drain();
    std::vector<uint8_t> probe(proto::probe::kSize);
    wire::Writer w(probe);
    w.U16(0, 47);
    w.U8(2, proto::kProbe);
    w.U8(proto::probe::kChannel, 3);
    w.U8(proto::probe::kVersion, 16);
    w.U8(proto::probe::kReset, 1);
    w.Text(proto::probe::kNetwork, 16, "lan");
    w.U32(proto::probe::kSenderIp, Vip(9));
    w.U32(proto::probe::kReceiverIp, Vip(2));
    peer.Send(probe, a.endpoint());
    ASSERT_TRUE(a.log().WaitFor("ResetPeer by peer: 10.0.0.9\r\n"));
    EXPECT_FALSE(peer.ReceiveCommand(proto::kProbeReply, 300));
    // Unreset, the same Probe is answered on the channels from the send channel up.
    w.U8(proto::probe::kReset, 0);
    peer.Send(probe, a.endpoint());
    auto reply = peer.ReceiveCommand(proto::kProbeReply);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes[proto::probereply::kProbeChannel], 3);
    EXPECT_EQ(reply->bytes[proto::probereply::kVerified], 1);
}

TEST_F(FakePeerTest, SequencedDeliveryReordersAndResetsOnAJump) {
    std::vector<std::vector<uint8_t>> frames;
    for (unsigned i = 0; i < 3; ++i) frames.push_back(RandomFrame(100, a.tap().VirtualMac(), peerMac, 10 + i));
    peer.Send(Data(1, proto::data::kFlagSequenced, frames[0]), a.endpoint());
    peer.Send(Data(3, proto::data::kFlagSequenced, frames[2]), a.endpoint());
    peer.Send(Data(3, proto::data::kFlagSequenced, frames[2]), a.endpoint());  // held once
    peer.Send(Data(2, proto::data::kFlagSequenced, frames[1]), a.endpoint());
    peer.Send(Data(2, proto::data::kFlagSequenced, frames[1]), a.endpoint());  // old duplicate
    for (const auto& f : frames) {
        auto got = a.adapter().WaitWritten(2000);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, f);
    }
    EXPECT_FALSE(a.adapter().WaitWritten(200));
    peer.Drain();
    peer.Send(Data(300, proto::data::kFlagSequenced, frames[0]), a.endpoint());
    auto probe = NextProbe();
    ASSERT_TRUE(probe);
    EXPECT_EQ((*probe)[proto::probe::kReset], 1);
    EXPECT_FALSE(a.adapter().WaitWritten(200));
}

TEST_F(FakePeerTest, UndecodableDataIsDroppedWithItsLogLine) {
    std::vector<uint8_t> garbage(64, 0x77), cipher;
    ASSERT_TRUE(EncryptData("other", garbage, cipher));
    struct Case {
        std::vector<uint8_t> packet;
        const char* line;
    } cases[] = {
        {Data(0, proto::data::kFlagCompressed, garbage), "DecompressData error"},
        {Data(0, proto::data::kFlagEncrypted, cipher, "nope"), "m_networks.find error"},
        {Data(0, proto::data::kFlagEncrypted | proto::data::kFlagCompressed, garbage, "lan", 2), "pakcet count error"},
        {Data(0, proto::data::kFlagEncrypted, std::vector<uint8_t>(33, 1)), "DecryptData error"},
    };
    for (const auto& c : cases) {
        peer.Send(c.packet, a.endpoint());
        EXPECT_TRUE(a.log().WaitFor(c.line)) << c.line;
    }
    // Compressed and encrypted the way a sender may do it is accepted.
    // Output beyond four times the payload is refused, so the frame must not
    // shrink more than that.
    std::vector<uint8_t> frame = RandomFrame(150, a.tap().VirtualMac(), peerMac, 5);
    frame.insert(frame.end(), frame.begin(), frame.end());
    std::vector<uint8_t> packed(400), work(LZO1X_1_MEM_COMPRESS);
    lzo_uint packedLength = packed.size();
    ASSERT_EQ(lzo1x_1_compress(frame.data(), frame.size(), packed.data(), &packedLength, work.data()), LZO_E_OK);
    packed.resize(packedLength);
    peer.Send(Data(0, proto::data::kFlagCompressed, packed), a.endpoint());
    auto got = a.adapter().WaitWritten(2000);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, frame);
    EXPECT_FALSE(a.adapter().WaitWritten(100));
}

TEST_F(FakePeerTest, FramesKeepComingWhileTheAdapterStops) {
    peer.Send(Reply(3), a.endpoint());
    ASSERT_TRUE(a.log().WaitFor("10.0.0.9 channel: 3\r\n"));
    // The largest frame and a broadcast on the way out, before the stop.
    a.adapter().Inject(RandomFrame(4096, peerMac, a.tap().VirtualMac(), 1));
    auto big = peer.ReceiveCommand(proto::kData);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->bytes.size(), 70u + CipherLength(4096));
    a.adapter().Inject(RandomFrame(60, Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, a.tap().VirtualMac(), 2));
    ASSERT_TRUE(a.log().WaitFor("没有路由"));
    // Frames in both directions while the adapter threads stop: nothing
    // breaks, and what was queued is dropped.
    auto in = RandomFrame(300, a.tap().VirtualMac(), peerMac, 3);
    std::vector<uint8_t> cipher;
    ASSERT_TRUE(EncryptData("pw", in, cipher));
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (int i = 0; i < 3000 && !stop; ++i) {
            a.adapter().Inject(RandomFrame(200, peerMac, a.tap().VirtualMac(), static_cast<unsigned>(i)));
            peer.Send(Data(0, proto::data::kFlagEncrypted, cipher), a.endpoint());
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a.tap().StopTapThreads();
    stop = true;
    feeder.join();
    EXPECT_TRUE(a.log().WaitFor("TapWriteThread EXIT.\r\n"));
    a.tap().StopEngine();
}

TEST_F(FakePeerTest, AReceiveStampedAfterTheRoundReadItsClockKeepsThePeer) {
    // The receive thread stamps the peer at T while a round still holds T - 1.
    const uint32_t round = clock_.NowMs() - 1;
    peer.Send(Reply(3), a.endpoint());
    ASSERT_TRUE(a.log().WaitFor("10.0.0.9 channel: 3\r\n"));
    a.tap().CheckRound(round);
    EXPECT_EQ(a.log().Count("deleted"), 0u);
    EXPECT_FALSE(a.tap().RestartEvent().IsSet());
}

TEST_F(FakePeerTest, SilentPeerIsDeletedAfterTwentySeconds) {
    clock_.Advance(2001);
    // The server keeps answering, so that only the peer is silent.
    Answer(a, 2, {Net("lan", Vip(2), {Entry()})});
    Sync();
    peer.Drain();
    a.tap().CheckRound(clock_.NowMs());
    EXPECT_TRUE(NextProbe());  // idle over 2 s: probed
    clock_.Advance(18000);
    a.tap().CheckRound(clock_.NowMs());
    ASSERT_TRUE(a.log().WaitFor("peer: 10.0.0.9 deleted, idle time: 20, networks: 1\r\n"));
    EXPECT_TRUE(a.adapter().Neighbors().empty());
    EXPECT_TRUE(a.log().WaitFor("Peer: 10.0.0.9 send thread exit\r\n"));
}

TEST_F(FakePeerTest, RegisterRespRebuildsTheTables) {
    auto peers = [&] { return a.tap().WithTables([](auto&, auto& byIp) { return byIp.size(); }); };
    // The same answer again creates nothing and probes nobody.
    auto probesBefore = server_.Relayed(proto::kProbe, 1).size();
    Answer(a, 2, {Net("lan", Vip(2), {Entry()})});
    Answer(a, 2, {Net("lan", Vip(2), {Entry(), a.Entry(Vip(2))})});  // own address listed: no peer
    Sync();
    EXPECT_EQ(a.log().Count("new PEER"), 1u);
    EXPECT_EQ(peers(), 1u);
    EXPECT_EQ(server_.Relayed(proto::kProbe, probesBefore + 1, 200).size(), probesBefore);
    // One record for a peer in two networks; a network without a password is left.
    Answer(a, 2, {Net("lan", Vip(2), {Entry()}), Net("lan2", Vip(9), {Entry()})});
    ASSERT_TRUE(a.log().WaitFor("network: lan2, CAN NOT get password!!!\r\n"));
    auto leave = server_.Received(proto::kLeaveNetwork, 1);
    ASSERT_EQ(leave.size(), 1u);
    proto::NetCommand c;
    ASSERT_TRUE(proto::ParseNetCommand(leave[0], c));
    EXPECT_EQ(leave[0].size(), 56u);
    EXPECT_EQ(c.name, "lan2");
    EXPECT_EQ(c.virtualIp, Vip(2));
    EXPECT_EQ(c.mac, a.tap().VirtualMac());
    EXPECT_EQ(peers(), 1u);
    EXPECT_EQ(a.tap().WithTables([](auto&, auto& byIp) { return byIp.begin()->second->networks.size(); }), 2u);
    // Dropping one network keeps the peer; dropping all deletes it.
    Answer(a, 2, {Net("lan2", Vip(9), {Entry()})});
    Sync();
    EXPECT_EQ(peers(), 1u);
    Answer(a, 2, {});
    ASSERT_TRUE(a.log().WaitFor("peer: 10.0.0.9 deleted"));
    EXPECT_EQ(peers(), 0u);
    EXPECT_EQ(a.tap().WithTables([](auto& nets, auto&) { return nets.size(); }), 0u);
}

TEST_F(FakePeerTest, ControlCommandsFollowTheTables) {
    Socket shell;
    auto command = [&](uint8_t code, const std::string& name, const std::string& password = "") {
        proto::NetCommand c{code, a.tap().VirtualMac(), Vip(2), {}, 0, name, password};
        auto p = code == proto::kCreateNetwork ? proto::BuildNetworkUpdate(c, {}) : proto::BuildNetCommand(c);
        shell.Send(p, a.endpoint());
        return p;
    };
    shell.Send(proto::BuildShellHello("alice"), a.endpoint());
    ASSERT_TRUE(shell.ReceiveCommand(proto::kStateReport));

    // Create for a listed network: only the kind-3 answer.
    command(proto::kCreateNetwork, "lan", "x");
    auto exists = shell.ReceiveCommand(proto::kControlReply);
    ASSERT_TRUE(exists);
    EXPECT_EQ(exists->bytes, proto::BuildNetworkExists("lan"));
    EXPECT_EQ(a.tap().ConfiguredNetworksCopy().at("lan").password, "pw");

    auto created = command(proto::kCreateNetwork, "fresh", "secret");
    auto joined = command(proto::kJoinNetwork, "other", "guess");
    command(proto::kDeleteNetwork, "lan2");  // not in the table: nothing
    Sync();
    auto configured = a.tap().ConfiguredNetworksCopy();
    ASSERT_EQ(configured.count("fresh") + configured.count("other"), 2u);
    EXPECT_EQ(configured.at("fresh"), (ConfiguredNetwork{"fresh", "secret", 1}));
    EXPECT_EQ(configured.at("other"), (ConfiguredNetwork{"other", "guess", 0}));
    EXPECT_EQ(ReadConfig(a.registry()).networks, configured);
    auto forwarded = server_.Received(proto::kCreateNetwork, 1);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0], created);
    auto joinedAtServer = server_.Received(proto::kJoinNetwork, 1);
    ASSERT_EQ(joinedAtServer.size(), 1u);
    EXPECT_EQ(joinedAtServer[0], joined);
    EXPECT_TRUE(server_.Received(proto::kDeleteNetwork, 1, 200).empty());

    // The nickname: unchanged is forwarded without Probes, changed probes every peer.
    peer.Drain();
    proto::Nickname same{0, Vip(2), "alice", {}, {}};
    shell.Send(proto::BuildNickname(same), a.endpoint());
    proto::Nickname renamed{0, Vip(2), "alicia", {}, {{Vip(9), "friend"}}};
    shell.Send(proto::BuildNickname(renamed), a.endpoint());
    auto probe = NextProbe();
    ASSERT_TRUE(probe);
    EXPECT_EQ(wire::Reader(*probe).Text(proto::probe::kNickname, 16), "alicia");
    EXPECT_EQ(server_.Received(proto::kNickname, 3).size(), 3u);  // with the query after connecting
    EXPECT_EQ(a.tap().Nickname(), "alicia");

    shell.Send(proto::BuildStopService(), a.endpoint());
    EXPECT_EQ(platform::WaitAny({&a.tap().ExitEvent()}, {}, 2000), 0);
}

}  // namespace
}  // namespace lumo::client::testing
