// Chat engines on loopback, each bound to its own 127.x.y.n standing in for
// a virtual IP, port 10108 as on the virtual LAN; real UDP and TCP sockets
// play the parts of peers that misbehave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat_nodes.h"
#include "fake_service.h"
#include "platform/clock.h"
#include "platform/tcp.h"
#include "platform/udp.h"
#include "protocol/wire.h"
#include "shell/core/chat_codec.h"
#include "shell/core/chat_engine.h"

namespace lumo::testing {
namespace {

using namespace shell::chat;
namespace fs = std::filesystem;

// A peer played by hand: a UDP socket on port 10108 of its address.
struct RawPeer {
    explicit RawPeer(uint8_t n) : ip(Address(n)), socket(platform::UdpSocket::Bind(ip, kChatPort)) {
        EXPECT_TRUE(socket.valid());
    }
    void Send(const std::vector<uint8_t>& datagram, Ipv4 to) const {
        ASSERT_FALSE(datagram.empty());
        ASSERT_TRUE(socket.SendTo(datagram.data(), datagram.size(), {to, kChatPort}));
    }
    std::optional<std::vector<uint8_t>> Receive(int timeoutMs = kWaitMs) const {
        if (platform::WaitAny({}, {socket.fd()}, timeoutMs) != 0) return std::nullopt;
        std::vector<uint8_t> buffer(65536);
        platform::Endpoint from;
        bool truncated = false;
        const ssize_t n = socket.RecvFrom(buffer.data(), buffer.size(), from, &truncated, nullptr);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<size_t>(n));
        return buffer;
    }
    Ipv4 ip;
    platform::UdpSocket socket;
};

// A TCP connection to `to`:10108 from `from`, once connected.
platform::TcpSocket ConnectFrom(Ipv4 from, Ipv4 to) {
    int error = 0;
    platform::TcpSocket s = platform::TcpSocket::Connect(from, {to, kChatPort}, &error);
    platform::PollFd fd{s.fd(), true, false};
    platform::Poll({&fd, 1}, kWaitMs);
    EXPECT_EQ(s.ConnectResult(), 0);
    return s;
}

bool SendAll(const platform::TcpSocket& s, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        platform::PollFd fd{s.fd(), true, false};
        if (platform::Poll({&fd, 1}, kWaitMs) <= 0) return false;
        int error = 0;
        const ssize_t n = s.Send(reinterpret_cast<const uint8_t*>(data.data()) + sent, data.size() - sent, &error);
        if (n < 0 && error != EAGAIN) return false;
        if (n > 0) sent += static_cast<size_t>(n);
    }
    return true;
}

// True once the peer closed the connection (end of stream or reset).
bool ClosedByPeer(const platform::TcpSocket& s, int timeoutMs = kWaitMs) {
    const uint32_t start = platform::SystemClock::Instance().NowMs();
    uint8_t buffer[4096];
    while (platform::SystemClock::Instance().NowMs() - start < static_cast<uint32_t>(timeoutMs)) {
        platform::PollFd fd{s.fd(), false, false};
        platform::Poll({&fd, 1}, 200);
        int error = 0;
        const ssize_t n = s.Receive(buffer, sizeof buffer, &error);
        if (n == 0 || (n < 0 && error != EAGAIN)) return true;
    }
    return false;
}

std::string Ident(Ipv4 owner, uint32_t fileId) {
    std::string id(ident::kSize, '\0');
    wire::Writer w(reinterpret_cast<uint8_t*>(id.data()), id.size());
    w.U32(ident::kOwner, owner);
    w.U32(ident::kFileId, fileId);
    return id;
}

class ChatEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = ::testing::TempDir() + "/chat-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // A message or file header of the one-to-one conversation of `from`
    // and `to`, sent by `from`.
    static Header PairHeader(uint8_t type, Ipv4 from, Ipv4 to) { return {type, kOneToOne, from, to, from, {from, to}}; }

    // Three nodes in one group: A opened a chat with B and invited C. The
    // group's conversation on each node.
    struct Group {
        ConversationId a, b, c;
    };
    Group MakeGroup(Node& a, Node& b, Node& c) {
        const ConversationId id = a.engine->OpenConversation(kOneToOne, a.ip, b.ip);
        a.engine->Invite(id, {c.ip});
        auto atB = b.events.Wait([&](const Event& e) {
            return e.kind == EventKind::kConversationOpened && e.conversationKind == kGroup;
        });
        auto atC = c.events.Wait(Is(EventKind::kConversationOpened));
        EXPECT_TRUE(atB && atC);
        return {id, atB ? atB->conversation : 0, atC ? atC->conversation : 0};
    }

    std::string root_;
};

TEST_F(ChatEngineTest, HelloGoesAsOneMessageOfItsSizeAndTheReplyLandsInTheSameConversation) {
    Node a(2, root_);
    RawPeer watcher(3);
    const ConversationId id = a.engine->OpenConversation(kOneToOne, a.ip, watcher.ip);
    a.engine->SendMessage(id, "hello");
    auto sent = watcher.Receive();
    ASSERT_TRUE(sent);
    // 21 + 4 x 2 members + "hello\r\n" + the font text.
    EXPECT_EQ(sent->size(), 21 + 8 + 7 + SenderFontText().size());
    EXPECT_EQ(HexOf(*sent), HexOf(BuildMessage(PairHeader(kChat, a.ip, watcher.ip), "hello\r\n", SenderFontText())));
    EXPECT_FALSE(watcher.Receive(300)) << "one datagram only";

    // Two engines: the receiver opens the conversation, its reply reaches
    // the sender's conversation of the same pair.
    Node b(4, root_);
    const ConversationId ab = a.engine->OpenConversation(kOneToOne, a.ip, b.ip);
    a.engine->SendMessage(ab, "hello");
    auto atB = b.events.Wait(Is(EventKind::kMessage, a.ip));
    ASSERT_TRUE(atB);
    EXPECT_EQ(atB->text, "hello");
    EXPECT_EQ(atB->a, a.ip);
    EXPECT_EQ(atB->b, b.ip);
    EXPECT_EQ(b.events.Count(Is(EventKind::kConversationOpened)), 1u);
    // The user at B answers from the conversation the message opened, or
    // opens one with A: the same one, the pair in the other order.
    EXPECT_EQ(b.engine->OpenConversation(kOneToOne, b.ip, a.ip), atB->conversation);
    b.engine->SendMessage(atB->conversation, "hi\nthere");
    auto atA = a.events.Wait(Is(EventKind::kMessage, b.ip));
    ASSERT_TRUE(atA);
    EXPECT_EQ(atA->conversation, ab);
    EXPECT_EQ(atA->text, "hi\nthere");
    // A's own two conversations, no third.
    EXPECT_EQ(a.events.Count(Is(EventKind::kConversationOpened)), 2u);
}

TEST_F(ChatEngineTest, InvitationMakesAGroupOnEveryMemberAndQuitLeavesIt) {
    Node a(2, root_), b(3, root_), c(4, root_);
    const Group g = MakeGroup(a, b, c);
    auto atC = c.events.Wait(Is(EventKind::kConversationOpened));
    ASSERT_TRUE(atC);
    EXPECT_EQ(atC->conversationKind, kGroup);
    EXPECT_EQ(atC->a, a.ip);
    EXPECT_EQ(atC->b, b.ip);
    EXPECT_EQ(atC->members, (std::vector<Ipv4>{a.ip, b.ip, c.ip}));

    // A message to the group reaches both others in their group window.
    c.engine->SendMessage(g.c, "hi all");
    auto atA = a.events.Wait(Is(EventKind::kMessage, c.ip));
    auto atB = b.events.Wait(Is(EventKind::kMessage, c.ip));
    ASSERT_TRUE(atA && atB);
    EXPECT_EQ(atA->conversation, g.a);
    EXPECT_EQ(atB->conversation, g.b);
    EXPECT_EQ(atB->conversationKind, kGroup);

    // Closing the group window at B: the others drop B.
    b.engine->CloseConversation(g.b);
    auto leftA = a.events.Wait(Is(EventKind::kMemberLeft, b.ip));
    auto leftC = c.events.Wait(Is(EventKind::kMemberLeft, b.ip));
    ASSERT_TRUE(leftA && leftC);
    EXPECT_EQ(leftA->members, (std::vector<Ipv4>{a.ip, c.ip}));
    EXPECT_EQ(leftC->members, (std::vector<Ipv4>{a.ip, c.ip}));
}

TEST_F(ChatEngineTest, ClosingAOneToOneWindowSendsNothing) {
    Node a(2, root_);
    RawPeer watcher(3);
    const ConversationId id = a.engine->OpenConversation(kOneToOne, a.ip, watcher.ip);
    a.engine->CloseConversation(id);
    EXPECT_FALSE(watcher.Receive(500));
}

TEST_F(ChatEngineTest, DatagramsThatLieAboutTheirSenderOrNameOutsidersAreDropped) {
    Node a(2, root_);
    RawPeer peer(3);
    // Claims to come from .4.
    Header h = PairHeader(kChat, Address(4), a.ip);
    peer.Send(BuildMessage(h, "forged\r\n", ""), a.ip);
    // Names an address outside the virtual network as a member, and 0.
    Header outsider = PairHeader(kChat, peer.ip, a.ip);
    outsider.members = {peer.ip, a.ip, MakeIpv4(8, 8, 8, 8), 0};
    peer.Send(BuildMessage(outsider, "real\r\n", ""), a.ip);
    auto real = a.events.Wait(Is(EventKind::kMessage, peer.ip));
    ASSERT_TRUE(real);
    EXPECT_EQ(real->text, "real");
    EXPECT_EQ(real->members, (std::vector<Ipv4>{peer.ip, a.ip}));
    EXPECT_EQ(a.events.Count(Is(EventKind::kMessage)), 1u);
}

// Sends `path` from `owner` to every other member of its conversation `id`;
// each receiver accepts by its own reaction.
void ExpectWholeFileAt(Node& owner, ConversationId id, const std::string& path,
                       const std::vector<Node*>& receivers) {
    const ChatEngine::SendResult sent = owner.engine->SendFile(id, path);
    ASSERT_EQ(sent.error, 0);
    const std::string data = Contents(path);
    for (Node* r : receivers) {
        auto done = owner.events.Wait(Is(EventKind::kFileComplete, r->ip));
        ASSERT_TRUE(done) << IpText(r->ip);
        EXPECT_EQ(done->done, data.size());
        auto saved = r->events.Wait(Is(EventKind::kFileComplete));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->file, sent.file);
        EXPECT_EQ(saved->size, data.size());
        EXPECT_EQ(fs::path(saved->path).parent_path(), fs::path(r->dir));
        EXPECT_TRUE(Contents(saved->path) == data) << saved->path << " differs";
    }
    EXPECT_TRUE(owner.events.Wait(Is(EventKind::kFileClosed)));
}

TEST_F(ChatEngineTest, AFileToTwoReceiversArrivesWholeAtBoth) {
    Node a(2, root_), b(3, root_, AcceptEveryOffer), c(4, root_, AcceptEveryOffer);
    const Group g = MakeGroup(a, b, c);
    const std::string path = root_ + "/photo.jpg";
    WriteRandomFile(path, 3 * 1024 * 1024 + 17, 1);
    ExpectWholeFileAt(a, g.a, path, {&b, &c});
    // The offer carried the owner's path; each receiver saved the base name.
    EXPECT_TRUE(fs::exists(b.dir + "/photo.jpg"));
    EXPECT_TRUE(fs::exists(c.dir + "/photo.jpg"));
}

TEST_F(ChatEngineTest, FilesOfEverySizeArriveWhole) {
    Node a(2, root_), b(3, root_, AcceptEveryOffer);
    const ConversationId id = a.engine->OpenConversation(kOneToOne, a.ip, b.ip);
    // Empty, one piece, an exact multiple of 4096, one byte past a piece.
    const size_t sizes[] = {0, 4096, 64 * 4096, 1024 * 1024 + 1};
    int n = 0;
    for (size_t size : sizes) {
        const std::string path = root_ + "/file" + std::to_string(n++) + ".bin";
        WriteRandomFile(path, size, static_cast<uint32_t>(size));
        ExpectWholeFileAt(a, id, path, {&b});
        b.events.Clear();
        a.events.Clear();
    }
}

TEST_F(ChatEngineTest, FilesAboveFourGibibytesArriveSparseWithSixtyFourBitProgress) {
    Node a(2, root_), b(3, root_, AcceptEveryOffer);
    const ConversationId id = a.engine->OpenConversation(kOneToOne, a.ip, b.ip);
    // A sparse file: 4.5 GiB of zeros with a few bytes in the middle and at
    // the end; the receiver keeps the zeros as holes.
    const std::string path = root_ + "/big.img";
    const uint64_t size = (9ull << 30) / 2;
    {
        std::ofstream(path, std::ios::binary);
        fs::resize_file(path, size);
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(5ull << 30) / 2);
        f << "middle";
        f.seekp(static_cast<std::streamoff>(size - 3));
        f << "end";
    }
    ASSERT_EQ(a.engine->SendFile(id, path).error, 0);
    auto saved = b.events.Wait(Is(EventKind::kFileComplete), 300000);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->size, size);
    EXPECT_EQ(fs::file_size(saved->path), size);
    std::ifstream in(saved->path, std::ios::binary);
    std::string got(6, '\0');
    in.seekg(static_cast<std::streamoff>(5ull << 30) / 2);
    in.read(got.data(), 6);
    EXPECT_EQ(got, "middle");
    in.seekg(static_cast<std::streamoff>(size - 3));
    got.resize(3);
    in.read(got.data(), 3);
    EXPECT_EQ(got, "end");
    auto done = a.events.Wait(Is(EventKind::kFileComplete, b.ip));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->done, size);
    // The owner heard progress past 4 GiB from the receiver.
    EXPECT_GT(a.events.Count([&](const Event& e) { return e.kind == EventKind::kFileProgress && e.done > (4ull << 30); }) +
                  a.events.Count([&](const Event& e) { return e.kind == EventKind::kFileProgress && e.sent > (4ull << 30); }),
              0u);
    // About ten progress events a second for the one transfer, not one per
    // piece (on a loaded machine a thread may tell one late, so the count
    // over the whole time is what is held to the pace).
    const std::vector<uint32_t> times = b.events.TimesOf(Is(EventKind::kFileProgress));
    ASSERT_GE(times.size(), 2u);
    EXPECT_LE(times.size(), (times.back() - times.front()) / kProgressPeriodMs + 3);
}

TEST_F(ChatEngineTest, RefusingAnOfferTellsTheOwnerAndSavesNothing) {
    Node a(2, root_), b(3, root_, [](ChatEngine& engine, const Event& e) {
        if (e.kind == EventKind::kFileOffered) engine.RefuseFile(e.conversation, e.file);
    });
    const std::string path = root_ + "/no.txt";
    WriteRandomFile(path, 1000, 2);
    const ConversationId id = a.engine->OpenConversation(kOneToOne, a.ip, b.ip);
    ASSERT_EQ(a.engine->SendFile(id, path).error, 0);
    EXPECT_TRUE(a.events.Wait(Is(EventKind::kFileRefused, b.ip)));
    EXPECT_TRUE(a.events.Wait(Is(EventKind::kFileClosed)));
    EXPECT_TRUE(b.events.Wait(Is(EventKind::kFileRefused)));
    EXPECT_TRUE(fs::is_empty(b.dir));
}

TEST_F(ChatEngineTest, TheOwnerCancelsInTheMiddle) {
    Node a(2, root_), b(3, root_, AcceptEveryOffer);
    const std::string path = root_ + "/long.img";
    std::ofstream(path, std::ios::binary);
    fs::resize_file(path, 64ull << 30);
    const ConversationId id = a.engine->OpenConversation(kOneToOne, a.ip, b.ip);
    const ChatEngine::SendResult sent = a.engine->SendFile(id, path);
    ASSERT_EQ(sent.error, 0);
    ASSERT_TRUE(a.events.Wait([](const Event& e) { return e.kind == EventKind::kFileProgress && e.sent > 0; }));
    a.engine->CancelFile(id, sent.file);
    auto cancelled = a.events.Wait(Is(EventKind::kFileCancelled));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->peer, 0u);
    EXPECT_TRUE(a.events.Wait(Is(EventKind::kFileClosed)));
    // The stop datagram and the end of the connection race each other;
    // the receiver tells whichever came first.
    auto atB = b.events.Wait(Is(EventKind::kFileCancelled, a.ip));
    ASSERT_TRUE(atB);
    EXPECT_TRUE(atB->text == text::kCanceledSending ||
                atB->text.find("the sender closed the connection") != std::string::npos)
        << atB->text;
    EXPECT_TRUE(b.events.Wait(Is(EventKind::kFileClosed)));
    EXPECT_EQ(b.events.Count(Is(EventKind::kFileComplete)), 0u);
    // What arrived stays, short of the whole.
    EXPECT_LT(fs::file_size(b.dir + "/long.img"), 64ull << 30);
}

TEST_F(ChatEngineTest, AConnectFailureShowsAsCanceledReceiving) {
    Node a(2, root_);
    // The receiver accepts but has no file listen socket.
    RawPeer receiver(3);
    const std::string path = root_ + "/x.bin";
    WriteRandomFile(path, 5000, 3);
    const ConversationId id = a.engine->OpenConversation(kOneToOne, a.ip, receiver.ip);
    const ChatEngine::SendResult sent = a.engine->SendFile(id, path);
    ASSERT_EQ(sent.error, 0);
    auto offer = receiver.Receive();
    ASSERT_TRUE(offer);
    Datagram d;
    ASSERT_TRUE(ParseDatagram(*offer, d));
    EXPECT_EQ(d.header.type, kFileOffer);
    EXPECT_EQ(d.file.size, 5000u);
    EXPECT_EQ(d.file.path.substr(d.file.baseOffset), "x.bin");
    receiver.Send(BuildFileMessage(PairHeader(kFileAccept, receiver.ip, a.ip),
                                   {a.ip, sent.file.fileId, 5000, 0, 0, "/r/x.bin"}),
                  a.ip);
    EXPECT_TRUE(a.events.Wait(Is(EventKind::kFileAccepted, receiver.ip)));
    auto failed = a.events.Wait(Is(EventKind::kFileCancelled, receiver.ip));
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->text.find("cannot connect"), std::string::npos) << failed->text;
    EXPECT_TRUE(a.events.Wait(Is(EventKind::kFileClosed)));
}

// A hand-played owner that offers files to the engine `a`.
class HandOwner {
public:
    HandOwner(uint8_t n, Node& receiver) : peer_(n), receiver_(receiver) {}
    Ipv4 ip() const { return peer_.ip; }
    void Offer(uint32_t fileId, uint64_t size, const std::string& path, uint16_t baseOffset = 0) {
        peer_.Send(BuildFileMessage(Header{kFileOffer, kOneToOne, peer_.ip, receiver_.ip, peer_.ip,
                                           {peer_.ip, receiver_.ip}},
                                    {peer_.ip, fileId, size, 0, baseOffset, path}),
                   receiver_.ip);
    }
    void Stop(uint32_t fileId, uint64_t size) {
        peer_.Send(BuildFileMessage(Header{kFileStop, kOneToOne, peer_.ip, receiver_.ip, peer_.ip,
                                           {peer_.ip, receiver_.ip}},
                                    {peer_.ip, fileId, size, 0, 0, "x"}),
                   receiver_.ip);
    }
    // A message after the others: once it shows, they were handled.
    void Mark(const std::string& text) {
        peer_.Send(BuildMessage(Header{kChat, kOneToOne, peer_.ip, receiver_.ip, peer_.ip, {peer_.ip, receiver_.ip}},
                                text + "\r\n", ""),
                   receiver_.ip);
        EXPECT_TRUE(receiver_.events.Wait([&](const Event& e) { return e.kind == EventKind::kMessage && e.text == text; }));
    }
    // Waits for the receiver's accept of `fileId`.
    bool Accepted(uint32_t fileId) {
        while (auto got = peer_.Receive()) {
            Datagram d;
            if (ParseDatagram(*got, d) && d.header.type == kFileAccept && d.file.fileId == fileId) return true;
        }
        return false;
    }

private:
    RawPeer peer_;
    Node& receiver_;
};

TEST_F(ChatEngineTest, ASecondOfferWithTheSameIdIsIgnored) {
    Node a(2, root_);
    HandOwner owner(3, a);
    owner.Offer(7, 10, "first.txt");
    owner.Offer(7, 20, "second.txt");
    owner.Mark("after");
    EXPECT_EQ(a.events.Count(Is(EventKind::kFileOffered)), 1u);
    auto offer = a.events.Wait(Is(EventKind::kFileOffered));
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->name, "first.txt");
    EXPECT_EQ(offer->size, 10u);
}

TEST_F(ChatEngineTest, OnlyTheOwnersConnectionNamingAnAcceptedFileIsLetIn) {
    Node a(2, root_, AcceptEveryOffer);
    HandOwner owner(3, a);
    owner.Offer(11, 10, "data.bin");
    ASSERT_TRUE(owner.Accepted(11));

    // An identification that matches no entry.
    platform::TcpSocket stranger = ConnectFrom(owner.ip(), a.ip);
    ASSERT_TRUE(SendAll(stranger, Ident(owner.ip(), 12)));
    EXPECT_TRUE(ClosedByPeer(stranger));
    // The right file id from another member's address.
    platform::TcpSocket other = ConnectFrom(Address(4), a.ip);
    ASSERT_TRUE(SendAll(other, Ident(owner.ip(), 11) + "intruder"));
    EXPECT_TRUE(ClosedByPeer(other));

    // The owner's own connection; what it sends past the offered size is
    // not written, and the receiver closes at the size.
    platform::TcpSocket real = ConnectFrom(owner.ip(), a.ip);
    ASSERT_TRUE(SendAll(real, Ident(owner.ip(), 11) + "0123456789" + "past the size"));
    auto saved = a.events.Wait(Is(EventKind::kFileComplete));
    ASSERT_TRUE(saved);
    EXPECT_EQ(Contents(saved->path), "0123456789");
    EXPECT_TRUE(ClosedByPeer(real));
    // A second connection for the finished file is not let in.
    platform::TcpSocket again = ConnectFrom(owner.ip(), a.ip);
    ASSERT_TRUE(SendAll(again, Ident(owner.ip(), 11) + "more"));
    EXPECT_TRUE(ClosedByPeer(again));
    EXPECT_EQ(Contents(saved->path), "0123456789");
}

TEST_F(ChatEngineTest, AConnectionWhoseEntryWasDeletedIsClosed) {
    Node a(2, root_, AcceptEveryOffer);
    HandOwner owner(3, a);
    owner.Offer(21, 1000, "slow.bin");
    ASSERT_TRUE(owner.Accepted(21));
    platform::TcpSocket data = ConnectFrom(owner.ip(), a.ip);
    ASSERT_TRUE(SendAll(data, Ident(owner.ip(), 21) + "first bytes"));
    ASSERT_TRUE(a.events.Wait(Is(EventKind::kFileAccepted)));
    // The owner cancels while its connection is open.
    owner.Stop(21, 1000);
    ASSERT_TRUE(a.events.Wait(Is(EventKind::kFileCancelled, owner.ip())));
    EXPECT_TRUE(a.events.Wait(Is(EventKind::kFileClosed)));
    EXPECT_TRUE(ClosedByPeer(data));
    EXPECT_EQ(a.events.Count(Is(EventKind::kFileComplete)), 0u);
}

TEST_F(ChatEngineTest, HostileNamesLandInsideTheReceiveFolderAndTakenNamesAreKept) {
    Node a(2, root_, AcceptEveryOffer);
    HandOwner owner(3, a);
    std::ofstream(a.dir + "/notes.txt") << "mine";
    struct Case {
        uint32_t id;
        std::string path;
        uint16_t offset;
        std::string saved;
    };
    const std::vector<Case> cases = {
        {31, "../../escape.txt", 0, "escape.txt"},
        {32, "/x/..", 3, kUnnamedFile},
        {33, "C:\\docs\\notes.txt", 8, "notes (1).txt"},
    };
    for (const Case& c : cases) {
        owner.Offer(c.id, 4, c.path, c.offset);
        ASSERT_TRUE(owner.Accepted(c.id)) << c.path;
        platform::TcpSocket data = ConnectFrom(owner.ip(), a.ip);
        ASSERT_TRUE(SendAll(data, Ident(owner.ip(), c.id) + "abcd"));
        auto saved = a.events.Wait(
            [&](const Event& e) { return e.kind == EventKind::kFileComplete && e.file.fileId == c.id; });
        ASSERT_TRUE(saved) << c.path;
        EXPECT_EQ(saved->path, a.dir + "/" + c.saved);
        EXPECT_EQ(Contents(saved->path), "abcd");
    }
    EXPECT_FALSE(fs::exists(root_ + "/escape.txt"));
    EXPECT_FALSE(fs::exists(fs::path(root_).parent_path() / "escape.txt"));
    EXPECT_EQ(Contents(a.dir + "/notes.txt"), "mine");
}

TEST_F(ChatEngineTest, OneProgramPerAddressAndRebindingFollowsTheAddress) {
    Node a(2, root_);
    // Another program on the same address.
    ChatEngine second(EngineConfig{});
    const ChatEngine::BindResult held = second.SetOwnIp(a.ip);
    EXPECT_EQ(held.udpError, EADDRINUSE);
    EXPECT_EQ(held.tcpError, EADDRINUSE);
    // A moves to a new address: the old one is free, the new one taken.
    EXPECT_TRUE(a.engine->SetOwnIp(Address(5)).ok());
    EXPECT_TRUE(second.SetOwnIp(a.ip).ok());
    EXPECT_EQ(second.SetOwnIp(Address(5)).udpError, EADDRINUSE);
    // Without an address nothing is bound.
    EXPECT_TRUE(a.engine->SetOwnIp(0).ok());
    EXPECT_TRUE(second.SetOwnIp(Address(5)).ok());
}

}  // namespace
}  // namespace lumo::testing
