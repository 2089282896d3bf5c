// Chat and file transfer between shells over the virtual LAN, without any
// widgets: the chat socket (UDP 10108 of the own virtual IP) and the file
// listen socket (TCP 10108), the conversations with their members and file
// entries, the receiver transfers of the files this shell sends, and the
// data connections of the files it receives.
//
// Threads: the engine runs on a thread of its own, which owns every
// structure here; callers hand it commands (the calls below, safe from any
// thread) and hear from it through one event callback, called on the
// engine's thread. The callback must return at once and never wait for the
// user (the desktop shell queues each event to its main thread, lumoctl
// prints it); it may call the engine again. File data moves on one thread
// per receiver of an outgoing file and one per incoming data connection
// (file_transfer.h); they report to the engine's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/log.h"
#include "platform/tcp.h"
#include "platform/udp.h"
#include "shell/core/chat_codec.h"
#include "shell/core/file_transfer.h"

namespace lumo::shell::chat {

using ConversationId = uint64_t;

// (owner IP, file id) names a transfer within its conversation.
struct FileRef {
    Ipv4 owner = 0;
    uint32_t fileId = 0;
    bool operator==(const FileRef&) const = default;
};

enum class EventKind {
    // A conversation was created, by the user or by the first datagram for
    // it; a window opens for it.
    kConversationOpened,
    // Its members or its kind changed (an invitation, a merged member
    // list, a member left): the title follows.
    kMembersChanged,
    // A message from `peer`, or one this shell sent (`own`): `text` with
    // "\n" line breaks and without the closing one.
    kMessage,
    // `peer` left the group ("Q").
    kMemberLeft,
    // A file offer: from `peer` (the owner) with `name`, `size` and the
    // save path proposed in `path`; or this shell's own offer (`own`) of
    // `path` to every other member.
    kFileOffered,
    // Receiver: this shell accepted and receives into `path`. Owner: `peer`
    // accepted and the file is being sent to it.
    kFileAccepted,
    // Bytes so far, at most about ten times a second per transfer: `done`
    // as written here (receiver) or as `peer` reported it (owner), and
    // `sent`, what the sending thread handed to the connection (owner).
    kFileProgress,
    // Receiver: the whole file is in `path`. Owner: `peer` has it all.
    kFileComplete,
    // Receiver: this shell refused the offer (`text` gives a reason when it
    // was not the user's choice). Owner: `peer` refused or gave up.
    kFileRefused,
    // Receiver: the owner cancelled, or the transfer broke (`text`). Owner:
    // the transfer to `peer` failed ("Canceled receiving file", `text` says
    // why), or with `peer` 0 this shell cancelled the whole file.
    kFileCancelled,
    // The file entry is gone; messages about it are ignored from now on.
    kFileClosed,
};

struct Event {
    EventKind kind = EventKind::kMessage;
    ConversationId conversation = 0;
    uint8_t conversationKind = kOneToOne;
    Ipv4 a = 0;
    Ipv4 b = 0;
    std::vector<Ipv4> members;
    Ipv4 peer = 0;
    bool own = false;
    std::string text;
    // File events.
    FileRef file;
    std::string name;  // the base name
    std::string path;
    uint64_t size = 0;
    uint64_t done = 0;
    uint64_t sent = 0;
};

// Status texts of a transfer, used exactly as they stand.
namespace text {
constexpr const char* kSaid = "Said";
constexpr const char* kExitFromDialog = "Exit from the dialog";
constexpr const char* kSendFile = "Send File";
constexpr const char* kStartToReceive = "Start to receive...";
constexpr const char* kRefusedToReceive = "Refused to receive";
constexpr const char* kReceived = "Received:";
constexpr const char* kCanceledReceiving = "Canceled receiving file";
constexpr const char* kCanceledSending = "Canceled file sending";
}  // namespace text

struct EngineConfig {
    std::string receiveDir;                    // where accepted files go
    std::function<void(const Event&)> onEvent; // on the engine's thread
    platform::Log* log = nullptr;              // the diagnostic lines, when given
    Timeouts timeouts;                         // of the data connections
    // An accepted connection that has not named its file by then is closed.
    uint32_t identifyTimeoutMs = 30000;
};

class ChatEngine {
public:
    // Limits on what other PCs can make this shell hold.
    static constexpr size_t kMaxConversations = 256;
    static constexpr size_t kMaxMembers = 256;
    static constexpr size_t kMaxOpenOffers = 64;    // per conversation, not yet answered
    static constexpr size_t kMaxUnnamedConnections = 32;

    explicit ChatEngine(EngineConfig config);
    ~ChatEngine();
    ChatEngine(const ChatEngine&) = delete;
    ChatEngine& operator=(const ChatEngine&) = delete;

    // Handles what the transfer threads told so far, then ends every
    // transfer and the engine's thread. No call may follow.
    void Stop();

    struct BindResult {
        int udpError = 0;  // errno of binding the chat socket, 0 when bound
        int tcpError = 0;  // errno of the file listen socket
        bool ok() const { return udpError == 0 && tcpError == 0; }
    };
    // The own virtual IP from the service's StateReport: both sockets are
    // bound to it, again whenever it changes or a socket is missing; with 0
    // both are closed. Waits for the engine's thread.
    BindResult SetOwnIp(Ipv4 ip);
    void SetReceiveDir(std::string dir);

    // The conversation of (kind, a, b), {a, b} in either order; created,
    // with members a, b and the own IP, when missing. Waits.
    ConversationId OpenConversation(uint8_t kind, Ipv4 a, Ipv4 b);
    // Sends `text` ("\n" or "\r\n" line breaks) to every other member; an
    // empty text sends nothing. A text too long for one message goes as
    // several, cut between characters.
    void SendMessage(ConversationId id, std::string text);
    // Adds the nodes the members lack, makes the conversation a group and
    // sends the invitation to every other member.
    void Invite(ConversationId id, std::vector<Ipv4> nodes);
    // The window closed: "Q" to the other members of a group, and every
    // file entry of the conversation ends without a message.
    void CloseConversation(ConversationId id);

    struct SendResult {
        FileRef file;
        int error = 0;  // errno when the file cannot be sent
    };
    // Offers the file to every other member. Waits.
    SendResult SendFile(ConversationId id, const std::string& path);
    // Receives an offered file into the receive folder under its own name
    // (numbered when taken), or into `saveAs`, which the user chose and may
    // replace.
    void AcceptFile(ConversationId id, FileRef file, std::string saveAs = {});
    // Refuses an offer, or gives up a file being received.
    void RefuseFile(ConversationId id, FileRef file);
    // The owner cancels its file for every receiver.
    void CancelFile(ConversationId id, FileRef file);

    // Handles one datagram as if the chat socket had received it from
    // `from` (fuzzers and tests reach the handler without a socket). Waits.
    void Dispatch(std::span<const uint8_t> datagram, Ipv4 from);

private:
    // Owner side: one receiver of an outgoing file.
    struct Transfer {
        uint64_t serial = 0;
        std::unique_ptr<FileSender> sender;  // none until the receiver accepts
        uint64_t reported = 0;               // as the receiver reported it
        uint32_t lastEventMs = 0;
    };
    enum class FileState { kOffered, kReceiving, kComplete };
    struct FileEntry {
        FileRef ref;
        bool own = false;
        std::string name;
        std::string path;  // owner: the file sent; receiver: the save path
        uint64_t size = 0;
        uint64_t done = 0;
        FileState state = FileState::kOffered;
        // Owner: the file being read. Receiver: the file created on accept,
        // until its data connection takes it.
        platform::UniqueFd file;
        std::map<Ipv4, Transfer> receivers;  // owner
        std::unique_ptr<FileReceiver> receiver;  // receiver: the bound connection
        uint64_t receiverSerial = 0;
        uint32_t lastEventMs = 0;                // receiver: of the last progress told
    };
    struct Conversation {
        ConversationId id = 0;
        uint8_t kind = kOneToOne;
        Ipv4 a = 0;
        Ipv4 b = 0;
        std::vector<Ipv4> members;
        std::list<FileEntry> files;
    };
    // An accepted data connection until its 8 bytes name a file.
    struct Unnamed {
        platform::TcpSocket socket;
        Ipv4 peer = 0;
        uint8_t ident[ident::kSize] = {};
        size_t have = 0;
        uint32_t acceptedMs = 0;
    };

    // ---- the engine's thread -----------------------------------------------
    void Run();
    void RunTasks();
    void Post(std::function<void()> task);
    template <typename T>
    T Call(std::function<T()> task);
    bool OnEngineThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    uint32_t Now() const;

    BindResult Rebind(Ipv4 ip);
    void ReceiveDatagrams();
    void Handle(std::span<const uint8_t> datagram, Ipv4 from);
    void AcceptConnections();
    void ReadIdentification(Unnamed& u, bool& done);
    void DropStaleConnections();

    // ---- conversations -------------------------------------------------------
    Conversation* Find(ConversationId id);
    Conversation* Find(uint8_t kind, Ipv4 a, Ipv4 b);
    // With members a, b and the own IP; nullptr at the limit. The caller
    // tells it with kConversationOpened.
    Conversation* Create(uint8_t kind, Ipv4 a, Ipv4 b);
    // An address that may be a member: in the own IP's /8 (the adapter's
    // netmask), neither network nor broadcast address.
    bool MayBeMember(Ipv4 ip) const;
    bool AddMember(Conversation& c, Ipv4 ip);
    Header HeaderOf(const Conversation& c, uint8_t type) const;
    // To `target`, or with 0 to every member but the own IP.
    void SendToMembers(const Conversation& c, const std::vector<uint8_t>& datagram, Ipv4 target);
    Event ConversationEvent(EventKind kind, const Conversation& c) const;
    void Emit(const Event& e);

    void OnDatagram(const Datagram& d, Ipv4 from);
    // `told`: the members were just told by kConversationOpened or kMembersChanged.
    void OnChat(Conversation& c, const Datagram& d, bool told);
    void OnOffer(Conversation& c, const Datagram& d);
    void OnAccept(Conversation& c, const Datagram& d);
    void OnStop(Conversation& c, const Datagram& d);
    void OnProgress(Conversation& c, const Datagram& d);

    // ---- files ----------------------------------------------------------------
    FileEntry* FindFile(Conversation& c, FileRef ref);
    Event FileEvent(EventKind kind, const Conversation& c, const FileEntry& f, Ipv4 peer) const;
    void SendFileMessage(const Conversation& c, const FileEntry& f, uint8_t type, uint64_t progress,
                         Ipv4 target);
    void StartSending(Conversation& c, FileEntry& f, Ipv4 receiver, Transfer& t);
    // Ends one receiver's transfer (waiting for its thread); the entry goes
    // too when it was the last. `c` and `f` may be gone afterwards.
    void EndTransfer(Conversation& c, FileEntry& f, Ipv4 receiver);
    void DeleteFile(Conversation& c, FileRef ref);
    void OnSenderProgress(ConversationId id, FileRef ref, Ipv4 receiver, uint64_t serial, uint64_t sent);
    void OnSenderEnd(ConversationId id, FileRef ref, Ipv4 receiver, uint64_t serial, const TransferEnd& end);
    void OnReceiverProgress(ConversationId id, FileRef ref, uint64_t serial, uint64_t done);
    void OnReceiverEnd(ConversationId id, FileRef ref, uint64_t serial, const TransferEnd& end);
    void Accept(Conversation& c, FileEntry& f, const std::string& saveAs);
    void Refuse(Conversation& c, FileEntry& f, const std::string& reason);

    EngineConfig config_;
    platform::Log quiet_{platform::Log::Console::kNone, false};  // when no log is given
    platform::Log* log_;

    // Touched on the engine's thread only.
    Ipv4 ownIp_ = 0;
    platform::UdpSocket chatSocket_;
    platform::TcpSocket listenSocket_;
    std::map<ConversationId, Conversation> conversations_;
    std::list<Unnamed> unnamed_;
    ConversationId nextConversation_ = 1;
    uint32_t nextFileId_;  // from a random start, so that a restarted sender picks new ids
    uint64_t nextSerial_ = 1;
    std::vector<uint8_t> buffer_;

    std::mutex tasksMutex_;  // guards tasks_
    std::deque<std::function<void()>> tasks_;
    platform::Event wake_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;  // last: starts after everything it uses exists
};

}  // namespace lumo::shell::chat
