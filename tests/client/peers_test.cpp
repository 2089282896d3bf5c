// Peer links, the frame tunnel and the control channel: engines and fake
// peers on loopback, with a relaying stand-in for the server.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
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
    // Channel 1 goes to the server, 2 and 3 straight to the peer.
    auto first = NextProbe(), second = NextProbe();
    ASSERT_TRUE(first && second);
    // The neighbour entry is made before the first Probe goes out.
    EXPECT_EQ(a.adapter().Neighbors().count({Vip(9), MacText(peerMac)}), 1u);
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
    // Forged by someone where the peer has never been: it would end the link.
    Socket stranger{MakeIpv4(127, 0, 0, 30)};
    stranger.Send(probe, a.endpoint());
    Sync();
    EXPECT_EQ(a.log().Count("ResetPeer by peer"), 0u);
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
    std::vector<std::vector<uint8_t>> frames, cipher;
    for (unsigned i = 0; i < 3; ++i) {
        frames.push_back(RandomFrame(100, a.tap().VirtualMac(), peerMac, 10 + i));
        cipher.emplace_back();
        ASSERT_TRUE(EncryptData("pw", frames.back(), cipher.back()));
    }
    const uint8_t flags = proto::data::kFlagSequenced | proto::data::kFlagEncrypted;
    peer.Send(Data(1, flags, cipher[0]), a.endpoint());
    peer.Send(Data(3, flags, cipher[2]), a.endpoint());
    peer.Send(Data(3, flags, cipher[2]), a.endpoint());  // held once
    peer.Send(Data(2, flags, cipher[1]), a.endpoint());
    peer.Send(Data(2, flags, cipher[1]), a.endpoint());  // old duplicate
    for (const auto& f : frames) {
        auto got = a.adapter().WaitWritten(2000);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, f);
    }
    EXPECT_FALSE(a.adapter().WaitWritten(200));
    peer.Drain();
    peer.Send(Data(300, flags, cipher[0]), a.endpoint());
    auto probe = NextProbe();
    ASSERT_TRUE(probe);
    EXPECT_EQ((*probe)[proto::probe::kReset], 1);
    EXPECT_FALSE(a.adapter().WaitWritten(200));
}

TEST_F(FakePeerTest, UndecodableDataIsDroppedWithItsLogLine) {
    std::vector<uint8_t> garbage(64, 0x77), cipher, forged;
    ASSERT_TRUE(EncryptData("other", garbage, cipher));
    // The right password, but a frame that does not come from the peer's adapter.
    ASSERT_TRUE(EncryptData("pw", RandomFrame(64, a.tap().VirtualMac(), Mac{2, 0, 0, 0, 0, 0x66}, 3), forged));
    struct Case {
        std::vector<uint8_t> packet;
        const char* line;
    } cases[] = {
        {Data(0, proto::data::kFlagEncrypted | proto::data::kFlagCompressed, garbage), "DecompressData error"},
        {Data(0, proto::data::kFlagEncrypted, cipher, "nope"), "m_networks.find error"},
        {Data(0, proto::data::kFlagEncrypted | proto::data::kFlagCompressed, garbage, "lan", 2), "pakcet count error"},
        {Data(0, proto::data::kFlagEncrypted, std::vector<uint8_t>(33, 1)), "DecryptData error"},
        {Data(0, proto::data::kFlagEncrypted, forged), "Data: frame not from 10.0.0.9, dropped"},
    };
    for (const auto& c : cases) {
        peer.Send(c.packet, a.endpoint());
        EXPECT_TRUE(a.log().WaitFor(c.line)) << c.line;
    }
    // Under a wrong key about one block in 256 still ends in valid padding;
    // what it decrypts to never reaches the adapter.
    for (unsigned i = 0; i < 1024; ++i) {
        std::vector<uint8_t> noise;
        ASSERT_TRUE(EncryptData("guess", RandomFrame(64, a.tap().VirtualMac(), peerMac, 100 + i), noise));
        peer.Send(Data(0, proto::data::kFlagEncrypted, noise), a.endpoint());
    }
    // Encrypted and then compressed, as a sender may do it, is accepted.
    std::vector<uint8_t> frame = RandomFrame(150, a.tap().VirtualMac(), peerMac, 5), encrypted;
    ASSERT_TRUE(EncryptData("pw", frame, encrypted));
    std::vector<uint8_t> packed(encrypted.size() * 2 + 67), work(LZO1X_1_MEM_COMPRESS);
    lzo_uint packedLength = packed.size();
    ASSERT_EQ(lzo1x_1_compress(encrypted.data(), encrypted.size(), packed.data(), &packedLength, work.data()),
              LZO_E_OK);
    packed.resize(packedLength);
    peer.Send(Data(0, proto::data::kFlagEncrypted | proto::data::kFlagCompressed, packed), a.endpoint());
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
    // Its frames have nowhere to go.
    clock_.Advance(platform::Log::kLimitedPeriodMs);
    a.adapter().Inject(RandomFrame(100, peerMac, a.tap().VirtualMac(), 5));
    EXPECT_TRUE(a.log().WaitFor("没有路由"));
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

// No frame reaches the adapter from anyone without the password: Data in
// clear text is dropped even from the peer itself, and Data that names the
// peer counts only from the server or from where the peer has been heard.
TEST_F(FakePeerTest, DataCountsOnlyEncryptedAndFromWhereItsSenderIsHeard) {
    auto frame = RandomFrame(100, a.tap().VirtualMac(), peerMac, 21);
    std::vector<uint8_t> cipher;
    ASSERT_TRUE(EncryptData("pw", frame, cipher));
    const auto encrypted = Data(0, proto::data::kFlagEncrypted, cipher);
    Socket stranger{MakeIpv4(127, 0, 0, 30)}, nat{MakeIpv4(127, 0, 0, 21)};

    peer.Send(Data(0, 0, frame), a.endpoint());
    server_.Send(Data(0, proto::data::kFlagRelayed, frame), a.endpoint());
    stranger.Send(encrypted, a.endpoint());
    nat.Send(encrypted, a.endpoint());
    ASSERT_TRUE(a.log().WaitFor("Packet: not encrypted, from 127.0.0.20:" + std::to_string(peer.port())));
    ASSERT_TRUE(a.log().WaitFor("Packet: source 10.0.0.9 not heard at 127.0.0.30:" +
                                std::to_string(stranger.port()) + ", dropped\r\n"));
    Sync();
    EXPECT_FALSE(a.adapter().WaitWritten(200));

    // From the peer's listed address, and relayed by the server.
    for (platform::Endpoint from : {peer.endpoint(), server_.endpoint()}) {
        if (from == peer.endpoint())
            peer.Send(encrypted, a.endpoint());
        else
            server_.Send(encrypted, a.endpoint());
        auto got = a.adapter().WaitWritten(2000);
        ASSERT_TRUE(got) << from.port;
        EXPECT_EQ(*got, frame);
    }
    // A peer behind a NAT shows up at an address the server did not see:
    // once its ProbeReply came from there, its Data counts from there too.
    nat.Send(Reply(3), a.endpoint());
    Sync();
    nat.Send(encrypted, a.endpoint());
    auto got = a.adapter().WaitWritten(2000);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, frame);
}

// Through this node: a packet for another peer is passed on only when its
// sender sent it from where that sender has been heard.
TEST_F(FakePeerTest, RelaysOnlyWhatItsSenderSentFromWhereItIsHeard) {
    Socket other{MakeIpv4(127, 0, 0, 22)}, stranger{MakeIpv4(127, 0, 0, 30)};
    const proto::PeerEntry second{Mac{0x02, 0xCC, 0, 0, 0, 10}, Vip(10), other.endpoint().ip, other.endpoint().port,
                                  other.endpoint().ip, other.endpoint().port};
    Answer(a, 2, {Net("lan", Vip(2), {Entry(), second})});
    ASSERT_TRUE(a.log().WaitFor("new PEER: 10.0.0.10"));
    std::vector<uint8_t> cipher;
    ASSERT_TRUE(EncryptData("pw", RandomFrame(100, second.mac, peerMac, 22), cipher));
    auto packet = Data(0, proto::data::kFlagEncrypted, cipher);
    wire::Writer(packet).U32(proto::data::kReceiverIp, Vip(10));
    other.Drain();
    stranger.Send(packet, a.endpoint());
    EXPECT_FALSE(other.ReceiveCommand(proto::kData, 300));
    peer.Send(packet, a.endpoint());
    auto relayed = other.ReceiveCommand(proto::kData);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->bytes[proto::data::kFlags], proto::data::kFlagEncrypted | proto::data::kFlagRelayed);
}

TEST_F(FakePeerTest, TextsTheSettingsCannotHoldAreRefused) {
    Socket shell;
    shell.Send(proto::BuildShellHello("alice"), a.endpoint());
    ASSERT_TRUE(shell.ReceiveCommand(proto::kStateReport));
    auto send = [&](uint8_t code, const std::string& name, const std::string& password) {
        proto::NetCommand c{code, a.tap().VirtualMac(), Vip(2), {}, 0, name, password};
        shell.Send(code == proto::kCreateNetwork ? proto::BuildNetworkUpdate(c, {}) : proto::BuildNetCommand(c),
                   a.endpoint());
    };
    struct Case {
        uint8_t command;
        std::string name, password;
        std::optional<uint8_t> answer;  // the refusal kind the shell gets
    } cases[] = {
        {proto::kCreateNetwork, "colon:net", "secret11", proto::ctl::kKindCreateRefused},
        {proto::kCreateNetwork, "pwnet", "pass:word", proto::ctl::kKindCreateRefused},
        {proto::kCreateNetwork, "tab\tnet", "secret11", proto::ctl::kKindCreateRefused},
        {proto::kCreateNetwork, "bad\xFFutf8", "secret11", proto::ctl::kKindCreateRefused},
        {proto::kJoinNetwork, "line\nbreak", "secret11", proto::ctl::kKindJoinRefused},
        {proto::kJoinNetwork, "joinnet", "\xC3", proto::ctl::kKindJoinRefused},
        {proto::kUpdateNetwork, "lan", "new:pw", std::nullopt},
    };
    for (const auto& c : cases) {
        send(c.command, c.name, c.password);
        auto reply = shell.ReceiveCommand(proto::kControlReply, c.answer ? 3000 : 300);
        ASSERT_EQ(reply.has_value(), c.answer.has_value()) << c.name;
        if (c.answer) {
            EXPECT_EQ(reply->bytes, proto::BuildNetworkRefusal(*c.answer, c.name, false)) << c.name;
        }
    }
    shell.Send(proto::BuildNickname({0, Vip(2), "bad:nick", {}, {}}), a.endpoint());
    shell.Send(proto::BuildShellHello("ctl\x01nick"), a.endpoint());
    ASSERT_TRUE(shell.ReceiveCommand(proto::kStateReport));
    // Nothing changed, nothing stored, nothing passed on.
    EXPECT_EQ(a.tap().Nickname(), "alice");
    EXPECT_EQ(a.tap().ConfiguredNetworksCopy(), (ConfiguredNetworks{{"lan", {"lan", "pw", 1}}}));
    EXPECT_EQ(ReadConfig(a.registry()).networks, a.tap().ConfiguredNetworksCopy());
    for (uint8_t code : {proto::kCreateNetwork, proto::kJoinNetwork, proto::kUpdateNetwork})
        EXPECT_TRUE(server_.Received(code, 1, 100).empty()) << int(code);
    EXPECT_EQ(server_.Received(proto::kNickname, 2, 200).size(), 1u);  // the query after connecting

    // Names without the faults go through, UTF-8 and spaces in passwords too.
    send(proto::kCreateNetwork, "büro", "pass word");
    Sync();
    EXPECT_EQ(a.tap().ConfiguredNetworksCopy().at("büro").password, "pass word");
    EXPECT_EQ(server_.Received(proto::kCreateNetwork, 1).size(), 1u);
}

// A command is passed on only once its change is stored: a network the
// server holds but a restart would not know is left for good.
TEST_F(FakePeerTest, ACommandThatCannotBeStoredIsNotPassedOn) {
    Socket shell;
    shell.Send(proto::BuildShellHello("alice"), a.endpoint());
    ASSERT_TRUE(shell.ReceiveCommand(proto::kStateReport));
    // The store's directory turns into a file: every write fails.
    const std::string root = a.registry().root();
    std::filesystem::remove_all(root);
    { std::ofstream(root) << "not a directory"; }
    proto::NetCommand create{proto::kCreateNetwork, a.tap().VirtualMac(), Vip(2), {}, 0, "fresh", "secret"};
    shell.Send(proto::BuildNetworkUpdate(create, {}), a.endpoint());
    auto reply = shell.ReceiveCommand(proto::kControlReply);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes, proto::BuildNetworkRefusal(proto::ctl::kKindCreateRefused, "fresh", false));
    proto::NetCommand leave{proto::kLeaveNetwork, a.tap().VirtualMac(), Vip(2), {}, 0, "lan", ""};
    shell.Send(proto::BuildNetCommand(leave), a.endpoint());
    Sync();
    EXPECT_EQ(a.tap().ConfiguredNetworksCopy(), (ConfiguredNetworks{{"lan", {"lan", "pw", 1}}}));
    EXPECT_TRUE(server_.Received(proto::kCreateNetwork, 1, 100).empty());
    EXPECT_TRUE(server_.Received(proto::kLeaveNetwork, 1, 100).empty());
    EXPECT_EQ(a.log().Count("<cfg> network fresh not saved, command 102 not sent\r\n"), 1u);
    std::filesystem::remove(root);
}

TEST_F(FakePeerTest, ANewPasswordNeverReachesTheLog) {
    Socket shell;
    proto::NetCommand update{proto::kUpdateNetwork, a.tap().VirtualMac(), Vip(2), {}, 0, "lan", "Sekr3t-Word"};
    shell.Send(proto::BuildNetCommand(update), a.endpoint());
    ASSERT_TRUE(a.log().WaitFor("<cfg> network lan password changed\r\n"));
    EXPECT_EQ(a.tap().ConfiguredNetworksCopy().at("lan").password, "Sekr3t-Word");
    for (const auto& line : a.log().Lines()) EXPECT_EQ(line.find("Sekr3t"), std::string::npos) << line;
}

// Lines that anyone can cause come once a second, with a count of the rest.
TEST_F(FakePeerTest, AFloodOfBadDatagramsWritesAFewLines) {
    Socket stranger{MakeIpv4(127, 0, 0, 30)};
    std::vector<uint8_t> p = Data(0, proto::data::kFlagEncrypted, std::vector<uint8_t>(32, 1));
    wire::Writer(p).U32(proto::data::kSenderIp, Vip(77));
    const size_t before = a.log().Lines().size();
    for (int i = 0; i < 200; ++i) stranger.Send(p, a.endpoint());
    Sync();
    EXPECT_EQ(a.log().Count("Packet: cannot locate source: 10.0.0.77"), 1u);
    clock_.Advance(platform::Log::kLimitedPeriodMs);
    ASSERT_TRUE(a.log().WaitFor("199 more lines like \"Packet: cannot locate source"));
    EXPECT_LE(a.log().Lines().size(), before + 2);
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
