/*
 * Runs chat conversations and file offers on one engine thread, which owns the UDP chat socket,
 * the TCP listen socket, the unnamed data connections and every conversation. Public methods
 * either Post a task or use Call to run it on that thread and wait for its result. The Run loop
 * polls a wake handle and the sockets, parses each datagram and routes it by type to OnChat or the
 * file handlers, which report through Emit. A file's owner offers it, receivers accept it, and a
 * FileSender per receiver or a FileReceiver per accepted data connection does the copying. Their
 * threads report back only by posting tasks that carry a serial, so reports from an ended transfer
 * are ignored.
 */
#include "shell/core/chat_engine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "protocol/text_rules.h"
#include "protocol/wire.h"

namespace lumo::shell::chat {
namespace {

constexpr int kListenBacklog = 10;
// Datagrams and connections taken per wake-up before the others get a turn.
constexpr int kRoundLimit = 64;
// The poll timeout, so DropStaleConnections runs at least about once a second even with no
// traffic.
constexpr int kHousekeepingMs = 1000;

// What a received message shows: "\n" line breaks, the closing one left off.
std::string ShownText(std::string text) {
    // Only one closing "\r\n" is removed, so "hi\r\n\r\n" first becomes "hi\r\n" and then "hi\n"
    // below.
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A "\r" is dropped only when a "\n" follows it; a lone "\r" is kept.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// The pieces a typed text goes out as, each with "\r\n" line breaks and
// short enough for one message with its closing line break.
std::vector<std::string> MessagePieces(const std::string& typed) {
    std::string text;
    for (size_t i = 0; i < typed.size(); ++i) {
        // A bare "\n" gets a "\r" put before it; an existing "\r\n" is left as it is. An empty
        // text gives no pieces, so nothing is sent.
        if (typed[i] == '\n' && (i == 0 || typed[i - 1] != '\r')) text += '\r';
        text += typed[i];
    }
    // Leaves room for the "\r\n" that SendMessage appends, so a piece plus its break stays within
    // kMaxMessageText.
    constexpr size_t kPiece = kMaxMessageText - 2;
    std::vector<std::string> pieces;
    std::string_view rest = text;
    while (!rest.empty()) {
        // The loop only moves on if this returns a non-empty prefix of `rest`.
        std::string piece = CutUtf8(rest, kPiece);
        // A line break stays whole.
        if (piece.size() < rest.size() && piece.size() > 1 && piece.back() == '\r') piece.pop_back();
        rest.remove_prefix(piece.size());
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

// Example: "/tmp/a.txt" gives 5, where "a.txt" begins; a path with no '/' gives 0.
size_t BaseOffsetOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? 0 : slash + 1;
}

// Only the first id of the run is random; SendFile then counts up and skips ids the conversation
// already uses.
uint32_t RandomFileId() {
    std::random_device random;
    return static_cast<uint32_t>(random());
}

}  // namespace

// The thread starts Run as soon as the engine is built. With no log given, messages go to quiet_.
ChatEngine::ChatEngine(EngineConfig config)
    : config_(std::move(config)),
      log_(config_.log ? config_.log : &quiet_),
      nextFileId_(RandomFileId()),
      thread_([this] { Run(); }) {}

ChatEngine::~ChatEngine() { Stop(); }

// Setting the wake handle ends the current Poll at once instead of after up to a second. A second
// Stop finds the thread not joinable and just returns.
void ChatEngine::Stop() {
    stopping_ = true;
    wake_.Set();
    if (thread_.joinable()) thread_.join();
}

// Times are uint32 milliseconds. Checks of the form now - then stay right when the counter wraps,
// because the subtraction is unsigned.
uint32_t ChatEngine::Now() const { return platform::SystemClock::Instance().NowMs(); }

void ChatEngine::Post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.Set();
}

// On the engine thread the task runs at once, because waiting for a task queued behind itself
// would never end. Elsewhere the caller blocks on the future, which is why capturing locals by
// reference in the task is fine.
template <typename T>
T ChatEngine::Call(std::function<T()> task) {
    if (OnEngineThread()) return task();
    std::promise<T> promise;
    std::future<T> result = promise.get_future();
    Post([&] { promise.set_value(task()); });
    return result.get();
}

void ChatEngine::RunTasks() {
    // Reset comes before the swap, so a Post made while these tasks run sets the handle again and
    // gets its own round.
    wake_.Reset();
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        tasks.swap(tasks_);
    }
    // Tasks run outside the lock, so a task may Post further tasks.
    for (auto& task : tasks) task();
}

void ChatEngine::Run() {
    buffer_.resize(kReceiveBuffer);
    std::vector<platform::PollFd> fds;
    while (!stopping_) {
        fds.clear();
        fds.push_back({wake_.fd(), false, false});
        const size_t chatAt = fds.size();
        // The list is rebuilt every round because tasks can replace the sockets and connections
        // come and go.
        if (chatSocket_.valid()) fds.push_back({chatSocket_.fd(), false, false});
        const size_t listenAt = fds.size();
        if (listenSocket_.valid()) fds.push_back({listenSocket_.fd(), false, false});
        const size_t unnamedAt = fds.size();
        for (const Unnamed& u : unnamed_) fds.push_back({u.socket.fd(), false, false});
        // These flags record what was actually polled, because the tasks run below may open or
        // close sockets and change valid().
        const bool chatPolled = chatSocket_.valid(), listenPolled = listenSocket_.valid();

        platform::Poll(fds, kHousekeepingMs);

        // Readiness of a socket that a task below closes or replaces only
        // leads to a read that finds nothing.
        if (fds[0].ready) RunTasks();
        if (chatPolled && fds[chatAt].ready) ReceiveDatagrams();
        if (listenPolled && fds[listenAt].ready) AcceptConnections();
        // Connections accepted just now come after the polled ones.
        auto it = unnamed_.begin();
        // The unnamed entries were polled in list order starting at unnamedAt. Entries appended by
        // AcceptConnections lie past fds.size() and wait for the next round.
        for (size_t i = unnamedAt; i < fds.size() && it != unnamed_.end(); ++i) {
            bool done = false;
            if (fds[i].ready) ReadIdentification(*it, done);
            it = done ? unnamed_.erase(it) : std::next(it);
        }
        DropStaleConnections();
    }
    // What the threads told before the stop is handled (a file that
    // arrived whole is told as such); then every transfer ends here, on the
    // thread that owns it.
    RunTasks();
    // Clearing the conversations destroys every file entry with its sender and receiver, while the
    // queued tasks that refer to them have already run.
    conversations_.clear();
    unnamed_.clear();
    chatSocket_.Close();
    listenSocket_.Close();
}

// ---- sockets ------------------------------------------------------------------------

ChatEngine::BindResult ChatEngine::SetOwnIp(Ipv4 ip) {
    // The bind runs on the engine thread, and the caller waits for its errors.
    return Call<BindResult>([this, ip] { return Rebind(ip); });
}

ChatEngine::BindResult ChatEngine::Rebind(Ipv4 ip) {
    BindResult r;
    // Binding the same address again does nothing when both sockets are up, or when the address is
    // 0. If either socket had failed, both are closed and tried again.
    if (ip == ownIp_ && (ip == 0 || (chatSocket_.valid() && listenSocket_.valid()))) return r;
    chatSocket_.Close();
    listenSocket_.Close();
    ownIp_ = ip;
    // Address 0 leaves both sockets closed, so nothing is sent or received until a real address is
    // set.
    if (ip == 0) return r;
    chatSocket_ = platform::UdpSocket::Bind(ip, kChatPort, &r.udpError);
    if (!chatSocket_.valid()) log_->Printf("StartChatSocket FAILED: %d\r\n", r.udpError);
    listenSocket_ = platform::TcpSocket::Listen(ip, kChatPort, kListenBacklog, &r.tcpError);
    if (!listenSocket_.valid()) log_->Printf("StartListenSocket(%d) ERROR: %d\r\n", kChatPort, r.tcpError);
    return r;
}

void ChatEngine::SetReceiveDir(std::string dir) {
    // Not waited for. Offers that arrive later build their paths in the new directory.
    Post([this, dir = std::move(dir)] { config_.receiveDir = dir; });
}

void ChatEngine::ReceiveDatagrams() {
    for (int i = 0; i < kRoundLimit && chatSocket_.valid(); ++i) {
        platform::Endpoint from;
        bool truncated = false;
        int error = 0;
        const ssize_t n = chatSocket_.RecvFrom(buffer_.data(), buffer_.size(), from, &truncated, &error);
        // The socket is drained, so this round ends.
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return;
        // An empty datagram is logged and skipped; any other error ends the round.
        if (n <= 0) {
            log_->PrintfLimited("recv() error: %d, %d\r\n", n < 0 ? error : 0, static_cast<int>(n));
            if (n < 0) return;
            continue;
        }
        // Longer than any datagram a shell builds.
        if (truncated) continue;
        Handle({buffer_.data(), static_cast<size_t>(n)}, from.ip);
    }
}

void ChatEngine::Handle(std::span<const uint8_t> datagram, Ipv4 from) {
    Datagram d;
    if (!ParseDatagram(datagram, d)) {
        log_->PrintfLimited("chat datagram of %d bytes from %s dropped: malformed\r\n",
                            static_cast<int>(datagram.size()), IpText(from).c_str());
        return;
    }
    OnDatagram(d, from);
}

void ChatEngine::Dispatch(std::span<const uint8_t> datagram, Ipv4 from) {
    Call<bool>([this, datagram, from] {
        // Runs Handle on the engine thread while the caller waits, so the bytes behind the span
        // stay valid for the whole call.
        Handle(datagram, from);
        // Call needs a value to set on its promise, so this task returns a bool.
        return true;
    });
}

void ChatEngine::AcceptConnections() {
    for (int i = 0; i < kRoundLimit && listenSocket_.valid(); ++i) {
        platform::Endpoint peer;
        int error = 0;
        platform::TcpSocket s = listenSocket_.Accept(&peer, &error);
        if (!s.valid()) {
            // EAGAIN means nothing more is pending, so only other errors are logged.
            if (error != EAGAIN && error != EWOULDBLOCK) log_->PrintfLimited("accept ERROR: %d\r\n", error);
            return;
        }
        if (unnamed_.size() >= kMaxUnnamedConnections) {
            log_->PrintfLimited("file connection from %s closed: too many unnamed connections\r\n",
                                IpText(peer.ip).c_str());
            // The accepted socket is dropped at the end of this turn of the loop.
            continue;
        }
        log_->Printf("accept OK: %d\r\n", s.fd());
        Unnamed u;
        u.socket = std::move(s);
        u.peer = peer.ip;
        u.acceptedMs = Now();
        unnamed_.push_back(std::move(u));
    }
}

void ChatEngine::ReadIdentification(Unnamed& u, bool& done) {
    int error = 0;
    // The identification may arrive in several reads; u.have counts the bytes kept in u.ident
    // across wake-ups.
    const ssize_t n = u.socket.Receive(u.ident + u.have, ident::kSize - u.have, &error);
    // Nothing to read yet: done stays false and the entry waits for its next readiness or its
    // timeout.
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return;
    // Closed or failed before it named a file.
    done = true;
    if (n <= 0) return;
    u.have += static_cast<size_t>(n);
    // Partial: the entry stays in the list and keeps its bytes.
    if (u.have < ident::kSize) {
        done = false;
        return;
    }
    wire::Reader r(u.ident, ident::kSize);
    const FileRef ref{r.U32(ident::kOwner), r.U32(ident::kFileId)};
    // Only the owner's own connection writes into an accepted file, once.
    for (auto& [id, c] : conversations_) {
        for (FileEntry& f : c.files) {
            if (!(f.ref == ref) || f.own || f.state != FileState::kReceiving || f.receiver || !f.file.valid() ||
                u.peer != ref.owner)
                continue;
            // The serial tells this receiver's reports apart from those of any earlier receiver of
            // the same entry.
            const uint64_t serial = nextSerial_++;
            const ConversationId cid = c.id;
            f.receiverSerial = serial;
            f.receiver = std::make_unique<FileReceiver>(
                std::move(u.socket), std::move(f.file), f.size, config_.timeouts.stallMs,
                [this, cid, ref, serial](uint64_t bytes) {
                    // These callbacks run on the receiver's thread and only post, so the entry
                    // itself is changed only on the engine thread.
                    Post([=, this] { OnReceiverProgress(cid, ref, serial, bytes); });
                },
                [this, cid, ref, serial](const TransferEnd& end) {
                    Post([=, this] { OnReceiverEnd(cid, ref, serial, end); });
                });
            // done is still true. The entry, whose socket has been moved into the receiver, is
            // removed, and the receiver keeps the connection.
            return;
        }
    }
    // No accepted file matched. done is true, so the connection is dropped.
    log_->PrintfLimited("Cannot locate socket\r\n");
}

void ChatEngine::DropStaleConnections() {
    const uint32_t now = Now();
    // Connections that have not named a file within identifyTimeoutMs are removed.
    unnamed_.remove_if([&](const Unnamed& u) { return now - u.acceptedMs >= config_.identifyTimeoutMs; });
}

// ---- conversations ------------------------------------------------------------------

ChatEngine::Conversation* ChatEngine::Find(ConversationId id) {
    auto it = conversations_.find(id);
    return it == conversations_.end() ? nullptr : &it->second;
}

ChatEngine::Conversation* ChatEngine::Find(uint8_t kind, Ipv4 a, Ipv4 b) {
    for (auto& [id, c] : conversations_)
        if (c.kind == kind && ((c.a == a && c.b == b) || (c.a == b && c.b == a))) return &c;
    return nullptr;
}

bool ChatEngine::MayBeMember(Ipv4 ip) const {
    const Ipv4 host = ip & 0x00FFFFFFu;
    // Only addresses with the same top 8 bits as the own address are members. A host part (low 24
    // bits) of all zeros or all ones is never a member, and no address is while the own address is
    // 0. Example: with own 0x0A010203, 0x0A000005 passes but 0x0A000000 and 0x0AFFFFFF do not.
    return ownIp_ != 0 && (ip >> 24) == (ownIp_ >> 24) && host != 0 && host != 0x00FFFFFFu;
}

bool ChatEngine::AddMember(Conversation& c, Ipv4 ip) {
    // True only when the address was really added. Duplicates, ineligible addresses and a full
    // list all give false.
    if (!MayBeMember(ip) || c.members.size() >= kMaxMembers ||
        std::find(c.members.begin(), c.members.end(), ip) != c.members.end())
        return false;
    c.members.push_back(ip);
    return true;
}

ChatEngine::Conversation* ChatEngine::Create(uint8_t kind, Ipv4 a, Ipv4 b) {
    if (conversations_.size() >= kMaxConversations) {
        log_->PrintfLimited("conversation of %s and %s not opened: too many conversations\r\n",
                            IpText(a).c_str(), IpText(b).c_str());
        return nullptr;
    }
    Conversation c;
    c.id = nextConversation_++;
    c.kind = kind;
    c.a = a;
    c.b = b;
    // Duplicates are skipped, so a one-to-one conversation between this node and a peer ends up
    // with two members.
    AddMember(c, a);
    AddMember(c, b);
    AddMember(c, ownIp_);
    return &(conversations_[c.id] = std::move(c));
}

ConversationId ChatEngine::OpenConversation(uint8_t kind, Ipv4 a, Ipv4 b) {
    return Call<ConversationId>([this, kind, a, b]() -> ConversationId {
        if (Conversation* c = Find(kind, a, b)) return c->id;
        Conversation* c = Create(kind, a, b);
        // 0 is what the caller receives when the conversation limit was reached.
        if (!c) return 0;
        Emit(ConversationEvent(EventKind::kConversationOpened, *c));
        return c->id;
    });
}

Header ChatEngine::HeaderOf(const Conversation& c, uint8_t type) const {
    // The sender field is always this node, and the member list goes out whole, so receivers can
    // merge it.
    return {type, c.kind, c.a, c.b, ownIp_, c.members};
}

void ChatEngine::SendToMembers(const Conversation& c, const std::vector<uint8_t>& datagram, Ipv4 target) {
    // An empty datagram means the builder refused it, so nothing goes out.
    if (!chatSocket_.valid() || datagram.empty()) return;
    int error = 0;
    // A nonzero target gets the datagram alone, for example a file's owner. A send failure there
    // is not logged.
    if (target != 0) {
        chatSocket_.SendTo(datagram.data(), datagram.size(), {target, kChatPort}, &error);
        return;
    }
    for (Ipv4 m : c.members) {
        if (m == ownIp_) continue;
        if (!chatSocket_.SendTo(datagram.data(), datagram.size(), {m, kChatPort}, &error))
            log_->Printf("SendChatPacket, sendto error: %d\r\n", error);
    }
}

Event ChatEngine::ConversationEvent(EventKind kind, const Conversation& c) const {
    Event e;
    e.kind = kind;
    e.conversation = c.id;
    e.conversationKind = c.kind;
    e.a = c.a;
    e.b = c.b;
    e.members = c.members;
    return e;
}

void ChatEngine::Emit(const Event& e) {
    // Called on the engine thread. A handler that calls the Call-based methods runs them at once
    // rather than waiting.
    if (config_.onEvent) config_.onEvent(e);
}

void ChatEngine::SendMessage(ConversationId id, std::string text) {
    Post([this, id, text = std::move(text)] {
        Conversation* c = Find(id);
        if (!c) return;
        for (const std::string& piece : MessagePieces(text)) {
            // Each piece is one datagram to every member and is shown to the user as its own
            // message. Example: a 5000-byte text goes out as two messages.
            SendToMembers(*c, BuildMessage(HeaderOf(*c, kChat), piece + "\r\n", SenderFontText()), 0);
            Event e = ConversationEvent(EventKind::kMessage, *c);
            e.peer = ownIp_;
            e.own = true;
            e.text = ShownText(piece);
            Emit(e);
        }
    });
}

void ChatEngine::Invite(ConversationId id, std::vector<Ipv4> nodes) {
    Post([this, id, nodes = std::move(nodes)] {
        Conversation* c = Find(id);
        if (!c || nodes.empty()) return;
        for (Ipv4 node : nodes) AddMember(*c, node);
        // The conversation becomes a group even if every address was refused. The invitation goes
        // to all members, old and new, with the full list.
        c->kind = kGroup;
        SendToMembers(*c, BuildInvitation(HeaderOf(*c, kChat)), 0);
        Emit(ConversationEvent(EventKind::kMembersChanged, *c));
    });
}

void ChatEngine::CloseConversation(ConversationId id) {
    Post([this, id] {
        Conversation* c = Find(id);
        if (!c) return;
        // Only a group hears that this node leaves. Every file is then deleted; each DeleteFile
        // removes the front entry, so the loop ends.
        if (c->kind == kGroup) SendToMembers(*c, BuildQuit(HeaderOf(*c, kChat)), 0);
        while (!c->files.empty()) DeleteFile(*c, c->files.front().ref);
        conversations_.erase(id);
    });
}

// ---- receiving datagrams ------------------------------------------------------------

void ChatEngine::OnDatagram(const Datagram& d, Ipv4 from) {
    const Header& h = d.header;
    // The sender field names the member to answer and the owner whose data
    // connection is let in: it must be the address the datagram came from.
    if (h.sender != from) {
        log_->PrintfLimited("chat datagram from %s dropped: it claims to come from %s\r\n", IpText(from).c_str(),
                            IpText(h.sender).c_str());
        return;
    }
    Conversation* c = Find(h.kind, h.a, h.b);
    const bool created = c == nullptr;
    // An unknown conversation is created from the header alone; at the conversation limit the
    // datagram is dropped.
    if (created && !(c = Create(h.kind, h.a, h.b))) return;
    bool changed = false;
    // AddMember comes first in the expression, so every member is tried even after one was added.
    for (Ipv4 m : h.members) changed = AddMember(*c, m) || changed;
    if (created) Emit(ConversationEvent(EventKind::kConversationOpened, *c));
    else if (changed) Emit(ConversationEvent(EventKind::kMembersChanged, *c));
    switch (h.type) {
        case kChat:
            // Passing whether an event was already sent keeps an invitation from being reported
            // twice.
            OnChat(*c, d, changed || created);
            return;
        case kFileOffer:
            OnOffer(*c, d);
            return;
        case kFileAccept:
            OnAccept(*c, d);
            return;
        case kFileStop:
            OnStop(*c, d);
            return;
        case kFileProgress:
            OnProgress(*c, d);
            return;
        default:
            return;
    }
}

void ChatEngine::OnChat(Conversation& c, const Datagram& d, bool told) {
    const Ipv4 sender = d.header.sender;
    switch (d.body) {
        case kMessage: {
            Event e = ConversationEvent(EventKind::kMessage, c);
            e.peer = sender;
            e.text = ShownText(d.text);
            Emit(e);
            return;
        }
        case kQuit: {
            // The sender is removed from the member list, so later messages and file offers no
            // longer go to it.
            std::erase(c.members, sender);
            Event e = ConversationEvent(EventKind::kMemberLeft, c);
            e.peer = sender;
            Emit(e);
            return;
        }
        case kInvitation:
            // Only when no event was sent above, so the user still sees an invitation that added
            // nobody.
            if (!told) Emit(ConversationEvent(EventKind::kMembersChanged, c));
            return;
        default:
            return;
    }
}

ChatEngine::FileEntry* ChatEngine::FindFile(Conversation& c, FileRef ref) {
    for (FileEntry& f : c.files)
        if (f.ref == ref) return &f;
    return nullptr;
}

Event ChatEngine::FileEvent(EventKind kind, const Conversation& c, const FileEntry& f, Ipv4 peer) const {
    Event e = ConversationEvent(kind, c);
    e.peer = peer;
    e.own = f.own;
    e.file = f.ref;
    e.name = f.name;
    e.path = f.path;
    e.size = f.size;
    e.done = f.done;
    return e;
}

void ChatEngine::SendFileMessage(const Conversation& c, const FileEntry& f, uint8_t type, uint64_t progress,
                                 Ipv4 target) {
    FileFields fields{f.ref.owner, f.ref.fileId, f.size, progress, 0, f.path};
    const size_t base = BaseOffsetOf(f.path);
    // A path longer than a peer's path buffer goes as its base name alone.
    if (f.path.size() > kMaxPath) fields.path = f.path.substr(base);
    else fields.baseOffset = static_cast<uint16_t>(base);
    SendToMembers(c, BuildFileMessage(HeaderOf(c, type), fields), target);
}

void ChatEngine::OnOffer(Conversation& c, const Datagram& d) {
    const Ipv4 sender = d.header.sender;
    const FileRef ref{d.file.owner, d.file.fileId};
    // A member offers its own files only.
    if (ref.owner != sender || ref.owner == ownIp_) {
        log_->PrintfLimited("file offer from %s dropped: it names %s as the owner\r\n", IpText(sender).c_str(),
                            IpText(ref.owner).c_str());
        return;
    }
    if (FileEntry* f = FindFile(c, ref)) {
        log_->Printf("%s sending file: %s, but already exist\r\n", IpText(sender).c_str(), f->path.c_str());
        return;
    }
    // Only offers from others that nobody has answered yet count toward kMaxOpenOffers.
    const auto open = std::count_if(c.files.begin(), c.files.end(),
                                    [](const FileEntry& f) { return !f.own && f.state == FileState::kOffered; });
    if (static_cast<size_t>(open) >= kMaxOpenOffers) {
        log_->PrintfLimited("file offer from %s dropped: %d offers wait for an answer\r\n", IpText(sender).c_str(),
                            static_cast<int>(open));
        return;
    }
    FileEntry f;
    f.ref = ref;
    f.name = SafeBaseName(d.file.path, d.file.baseOffset);
    // Only a proposal: Accept may create a different unique name in the directory, or use the name
    // the user chose.
    f.path = platform::JoinPath(config_.receiveDir, f.name);
    f.size = d.file.size;
    log_->Printf("%s, %s, %d, %d\r\n", config_.receiveDir.c_str(), f.path.c_str(),
                 static_cast<int>(config_.receiveDir.size() + 1), static_cast<int>(d.file.baseOffset));
    c.files.push_back(std::move(f));
    Emit(FileEvent(EventKind::kFileOffered, c, c.files.back(), sender));
}

void ChatEngine::OnAccept(Conversation& c, const Datagram& d) {
    const Ipv4 receiver = d.header.sender;
    FileEntry* f = FindFile(c, {d.file.owner, d.file.fileId});
    if (!f) {
        log_->PrintfLimited("ChatDlg_ProcessRecvFileMsg: file not found\r\n");
        return;
    }
    // Only the owner acts on an accept. It must come from a receiver the offer went to and not
    // already being sent to, so a repeated accept starts nothing.
    if (!f->own) return;
    auto it = f->receivers.find(receiver);
    if (it == f->receivers.end() || it->second.sender) return;
    StartSending(c, *f, receiver, it->second);
    Emit(FileEvent(EventKind::kFileAccepted, c, *f, receiver));
}

void ChatEngine::OnStop(Conversation& c, const Datagram& d) {
    const Ipv4 sender = d.header.sender;
    log_->Printf("StopFile: %s\r\n", IpText(sender).c_str());
    const FileRef ref{d.file.owner, d.file.fileId};
    FileEntry* f = FindFile(c, ref);
    if (!f) {
        log_->PrintfLimited("ProcessStopFileMsg ERROR: %u, %u\r\n", ref.owner, ref.fileId);
        return;
    }
    if (f->own) {
        // A receiver refused or gave up.
        if (!f->receivers.count(sender)) return;
        Emit(FileEvent(EventKind::kFileRefused, c, *f, sender));
        // Each refusal ends one receiver. The entry is deleted when the last receiver is gone.
        EndTransfer(c, *f, sender);
        return;
    }
    // Only the owner cancels its file, and a whole file stays.
    if (sender != f->ref.owner || f->state == FileState::kComplete) return;
    Event e = FileEvent(EventKind::kFileCancelled, c, *f, sender);
    e.text = text::kCanceledSending;
    Emit(e);
    DeleteFile(c, ref);
}

void ChatEngine::OnProgress(Conversation& c, const Datagram& d) {
    const Ipv4 receiver = d.header.sender;
    const FileRef ref{d.file.owner, d.file.fileId};
    FileEntry* f = FindFile(c, ref);
    if (!f) {
        log_->PrintfLimited("ProcessProgressFileMsg(not exist): %u, %u\r\n", ref.owner, ref.fileId);
        return;
    }
    // Receivers report to the owner; nobody reports to a receiver.
    if (!f->own) return;
    auto it = f->receivers.find(receiver);
    const uint64_t progress = d.file.progress;
    // A progress larger than the file is ignored.
    if (it == f->receivers.end() || progress > f->size) return;
    Transfer& t = it->second;
    // Stored even when no event follows, so OnSenderProgress shows the latest reported value.
    t.reported = progress;
    // Example for a 1000-byte file: 1000 completes it, 0 means the receiver gave up, and 400 is a
    // progress event. An empty file reporting 0 counts as complete.
    if (progress == f->size || progress == 0) {
        Event e = FileEvent(progress == f->size ? EventKind::kFileComplete : EventKind::kFileCancelled, c, *f,
                            receiver);
        e.done = progress;
        if (progress != f->size) e.text = "the receiver gave up";
        Emit(e);
        EndTransfer(c, *f, receiver);
        return;
    }
    const uint32_t now = Now();
    // At most one progress event per receiver each kProgressPeriodMs.
    if (now - t.lastEventMs < kProgressPeriodMs) return;
    t.lastEventMs = now;
    Event e = FileEvent(EventKind::kFileProgress, c, *f, receiver);
    e.done = progress;
    Emit(e);
}

// ---- files ----------------------------------------------------------------------------

ChatEngine::SendResult ChatEngine::SendFile(ConversationId id, const std::string& path) {
    // Errors come back as errno values: ENOENT for no conversation, ENOTCONN with no address or
    // socket, the open error, and EDESTADDRREQ with no other member.
    return Call<SendResult>([this, id, &path]() -> SendResult {
        Conversation* c = Find(id);
        if (!c) return {{}, ENOENT};
        if (ownIp_ == 0 || !chatSocket_.valid()) return {{}, ENOTCONN};
        FileEntry f;
        int error = 0;
        f.file = platform::OpenForReading(path, &f.size, &error);
        if (!f.file.valid()) return {{}, error};
        f.own = true;
        f.path = path;
        f.name = path.substr(BaseOffsetOf(path));
        // An id this owner has not used in the conversation.
        do {
            f.ref = {ownIp_, nextFileId_++};
        } while (FindFile(*c, f.ref));
        // The receivers are fixed when the offer is made; members who join later are not offered
        // the file.
        for (Ipv4 m : c->members)
            if (m != ownIp_) f.receivers[m].serial = nextSerial_++;
        // Returning here discards f together with the file it opened.
        if (f.receivers.empty()) return {{}, EDESTADDRREQ};
        c->files.push_back(std::move(f));
        FileEntry& stored = c->files.back();
        SendFileMessage(*c, stored, kFileOffer, 0, 0);
        Emit(FileEvent(EventKind::kFileOffered, *c, stored, ownIp_));
        return {stored.ref, 0};
    });
}

void ChatEngine::StartSending(Conversation& c, FileEntry& f, Ipv4 receiver, Transfer& t) {
    FileSender::Params p;
    p.ownIp = ownIp_;
    p.receiver = {receiver, kChatPort};
    p.owner = f.ref.owner;
    p.fileId = f.ref.fileId;
    // Only the descriptor is shared; the entry keeps the file open for every receiver's sender.
    // DeleteFile ends the senders before the entry goes.
    p.fileFd = f.file.get();
    p.size = f.size;
    p.timeouts = config_.timeouts;
    const ConversationId id = c.id;
    const FileRef ref = f.ref;
    const uint64_t serial = t.serial;
    t.sender = std::make_unique<FileSender>(
        p,
        [this, id, ref, receiver, serial](uint64_t sent) {
            Post([=, this] { OnSenderProgress(id, ref, receiver, serial, sent); });
        },
        [this, id, ref, receiver, serial](const TransferEnd& end) {
            Post([=, this] { OnSenderEnd(id, ref, receiver, serial, end); });
        });
}

void ChatEngine::EndTransfer(Conversation& c, FileEntry& f, Ipv4 receiver) {
    f.receivers.erase(receiver);
    // Once the last receiver is gone the entry is deleted, so `f` must not be used after this
    // call.
    if (f.receivers.empty()) DeleteFile(c, f.ref);
}

void ChatEngine::DeleteFile(Conversation& c, FileRef ref) {
    log_->Printf("Try DeleteSendFile: %s, %u\r\n", IpText(ref.owner).c_str(), ref.fileId);
    auto it = std::find_if(c.files.begin(), c.files.end(), [&](const FileEntry& f) { return f.ref == ref; });
    if (it == c.files.end()) return;
    // Built before the erase because it reads the entry; it is sent only once the entry is gone.
    const Event e = FileEvent(EventKind::kFileClosed, c, *it, 0);
    // Destroying the entry ends its threads before its file is closed.
    it->receivers.clear();
    it->receiver.reset();
    log_->Printf("DeleteSendFile: %s\r\n", it->path.c_str());
    c.files.erase(it);
    Emit(e);
}

void ChatEngine::OnSenderProgress(ConversationId id, FileRef ref, Ipv4 receiver, uint64_t serial, uint64_t sent) {
    Conversation* c = Find(id);
    FileEntry* f = c ? FindFile(*c, ref) : nullptr;
    auto it = f ? f->receivers.find(receiver) : std::map<Ipv4, Transfer>::iterator{};
    // Stale reports are ignored: the conversation, the entry or the receiver may be gone, or a
    // newer transfer may carry a different serial.
    if (!f || it == f->receivers.end() || it->second.serial != serial) return;
    Transfer& t = it->second;
    const uint32_t now = Now();
    if (now - t.lastEventMs < kProgressPeriodMs) return;
    t.lastEventMs = now;
    Event e = FileEvent(EventKind::kFileProgress, *c, *f, receiver);
    // done is what the receiver last reported, and sent is what the sender has written so far.
    e.done = t.reported;
    e.sent = sent;
    Emit(e);
}

void ChatEngine::OnSenderEnd(ConversationId id, FileRef ref, Ipv4 receiver, uint64_t serial,
                             const TransferEnd& end) {
    Conversation* c = Find(id);
    FileEntry* f = c ? FindFile(*c, ref) : nullptr;
    auto it = f ? f->receivers.find(receiver) : std::map<Ipv4, Transfer>::iterator{};
    if (!f || it == f->receivers.end() || it->second.serial != serial) return;
    Event e = FileEvent(EventKind::kFileComplete, *c, *f, receiver);
    e.sent = end.bytes;
    if (end.outcome == Outcome::kDone) {
        log_->Printf("TransmitFile: completed\r\n");
        e.done = f->size;
    } else {
        log_->Printf("TransmitFile(%s) to %s: %s\r\n", f->path.c_str(), IpText(receiver).c_str(),
                     DescribeEnd(end).c_str());
        e.kind = EventKind::kFileCancelled;
        // A failed send reports the last progress the receiver confirmed.
        e.done = it->second.reported;
        e.text = DescribeEnd(end);
    }
    Emit(e);
    EndTransfer(*c, *f, receiver);
}

void ChatEngine::OnReceiverProgress(ConversationId id, FileRef ref, uint64_t serial, uint64_t done) {
    Conversation* c = Find(id);
    FileEntry* f = c ? FindFile(*c, ref) : nullptr;
    if (!f || !f->receiver || f->receiverSerial != serial) return;
    // Recorded on every report, so the final state holds the latest count even when no message
    // goes out.
    f->done = done;
    // The thread's reports may bunch up in the queue; the owner and the
    // user hear of them at the promised pace.
    const uint32_t now = Now();
    if (now - f->lastEventMs < kProgressPeriodMs) return;
    f->lastEventMs = now;
    SendFileMessage(*c, *f, kFileProgress, done, f->ref.owner);
    Emit(FileEvent(EventKind::kFileProgress, *c, *f, f->ref.owner));
}

void ChatEngine::OnReceiverEnd(ConversationId id, FileRef ref, uint64_t serial, const TransferEnd& end) {
    Conversation* c = Find(id);
    FileEntry* f = c ? FindFile(*c, ref) : nullptr;
    if (!f || !f->receiver || f->receiverSerial != serial) return;
    f->receiver.reset();
    f->done = end.bytes;
    if (end.outcome == Outcome::kDone) {
        // A whole file stays listed as complete; later stops and refusals leave it alone.
        f->state = FileState::kComplete;
        // The final progress equals the size, which tells the owner the file is complete.
        SendFileMessage(*c, *f, kFileProgress, f->size, f->ref.owner);
        log_->Printf("received %s, %llu bytes, from %s\r\n", f->path.c_str(),
                     static_cast<unsigned long long>(f->size), IpText(f->ref.owner).c_str());
        Emit(FileEvent(EventKind::kFileComplete, *c, *f, f->ref.owner));
        return;
    }
    Event e = FileEvent(EventKind::kFileCancelled, *c, *f, f->ref.owner);
    e.text = DescribeEnd(end);
    log_->Printf("receiving %s from %s: %s\r\n", f->path.c_str(), IpText(f->ref.owner).c_str(), e.text.c_str());
    Emit(e);
    // The owner hears that this receiver gave up when the fault is here.
    if (end.stage == Stage::kWrite) SendFileMessage(*c, *f, kFileStop, 0, f->ref.owner);
    DeleteFile(*c, ref);
}

void ChatEngine::AcceptFile(ConversationId id, FileRef file, std::string saveAs) {
    Post([this, id, file, saveAs = std::move(saveAs)] {
        Conversation* c = Find(id);
        FileEntry* f = c ? FindFile(*c, file) : nullptr;
        if (f) Accept(*c, *f, saveAs);
    });
}

void ChatEngine::Accept(Conversation& c, FileEntry& f, const std::string& saveAs) {
    // Only an unanswered offer from another node can be accepted.
    if (f.own || f.state != FileState::kOffered) return;
    int error = 0;
    std::string path = saveAs;
    platform::UniqueFd fd;
    if (!saveAs.empty()) {
        // A path chosen by the user is created or replaced. Otherwise a new file with a unique
        // name is created in the receive directory, which is created first if needed.
        fd = platform::CreateOrReplaceFile(saveAs, &error);
    } else {
        platform::MakeDirs(config_.receiveDir);
        fd = CreateUniqueFile(config_.receiveDir, f.name, &path, &error);
    }
    if (!fd.valid()) {
        const std::string where = saveAs.empty() ? "in " + config_.receiveDir : saveAs;
        // A file that cannot be created turns the accept into a refusal, with the system's reason
        // text.
        Refuse(c, f, "cannot create the file " + where + ": " + std::strerror(error));
        return;
    }
    f.file = std::move(fd);
    f.path = path;
    f.state = FileState::kReceiving;
    // Only the owner hears of the accept; the data connection it leads to is matched in
    // ReadIdentification.
    SendFileMessage(c, f, kFileAccept, 0, f.ref.owner);
    Emit(FileEvent(EventKind::kFileAccepted, c, f, f.ref.owner));
}

void ChatEngine::RefuseFile(ConversationId id, FileRef file) {
    Post([this, id, file] {
        Conversation* c = Find(id);
        FileEntry* f = c ? FindFile(*c, file) : nullptr;
        if (f) Refuse(*c, *f, "");
    });
}

void ChatEngine::Refuse(Conversation& c, FileEntry& f, const std::string& reason) {
    // An offered file or one still arriving can be refused; a complete one cannot.
    if (f.own || f.state == FileState::kComplete) return;
    SendFileMessage(c, f, kFileStop, 0, f.ref.owner);
    Event e = FileEvent(EventKind::kFileRefused, c, f, f.ref.owner);
    e.text = reason;
    if (!reason.empty()) log_->Printf("refused %s from %s: %s\r\n", f.name.c_str(), IpText(f.ref.owner).c_str(),
                                      reason.c_str());
    Emit(e);
    DeleteFile(c, f.ref);
}

void ChatEngine::CancelFile(ConversationId id, FileRef file) {
    Post([this, id, file] {
        Conversation* c = Find(id);
        FileEntry* f = c ? FindFile(*c, file) : nullptr;
        if (!f || !f->own) return;
        // The stop goes to every member, and deleting the entry ends all its senders.
        SendFileMessage(*c, *f, kFileStop, 0, 0);
        Event e = FileEvent(EventKind::kFileCancelled, *c, *f, 0);
        e.text = text::kCanceledSending;
        Emit(e);
        DeleteFile(*c, file);
    });
}

}  // namespace lumo::shell::chat
