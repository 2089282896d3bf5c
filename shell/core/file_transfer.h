// File data between shells: the sending thread of one receiver (it connects
// to the receiver's TCP port 10108, names the file with 8 bytes and sends
// the file's bytes), the receiving thread of one data connection (it writes
// at most the offered size into the file and closes at that size), and the
// names that received files get in the receive folder.
//
// Both threads wait only in Poll beside their cancel event, so that a
// cancel ends them at once, and report to their owner through callbacks
// that must not wait (the chat engine posts them to its own thread):
// progress at most every kProgressPeriodMs, then exactly one end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/event.h"
#include "platform/fd.h"
#include "platform/tcp.h"

namespace lumo::shell::chat {

constexpr uint32_t kProgressPeriodMs = 100;
// The 8 bytes that open a data connection: u32 owner IP, u32 file id.
namespace ident {
constexpr size_t kOwner = 0;
constexpr size_t kFileId = kOwner + 4;   // 4
constexpr size_t kSize = kFileId + 4;    // 8
}  // namespace ident

// ---- names of received files ----------------------------------------------

// What an offered file is saved as inside the receive folder: the offered
// path from its base-name offset on (the whole path when the offset lies
// past it), reduced to what follows the last '/' or '\', without control
// characters, cut to kMaxSavedName bytes on a character boundary; "." and
// ".." and an empty result become kUnnamedFile. The result never leaves the
// folder it is joined to.
constexpr size_t kMaxSavedName = 200;
constexpr const char* kUnnamedFile = "received file";
std::string SafeBaseName(std::string_view offeredPath, size_t baseOffset);

// "name (n).ext": the number goes before the last extension; a name whose
// only dot leads it has no extension.
std::string NumberedName(const std::string& name, int n);

// Creates `name` in `dir`, or the first of "name (1).ext", "name (2).ext"
// ... that is free, so that nothing there is ever replaced. *path is the
// file created. Invalid with *error = errno on another failure.
platform::UniqueFd CreateUniqueFile(const std::string& dir, const std::string& name, std::string* path,
                                    int* error);

// ---- the threads ------------------------------------------------------------

enum class Outcome {
    kDone,       // sender: every byte sent and the receiver closed; receiver: every byte written
    kFailed,     // see `stage` and `error`
    kCancelled,  // the owner of the thread cancelled it
};

// Where a transfer failed, for the log and the user.
enum class Stage {
    kNone,
    kConnect,   // no connection to the receiver
    kIdentify,  // the 8 bytes could not be sent
    kRead,      // reading the file failed, or it ended before its size
    kSend,      // sending failed, or the receiver took nothing for the stall time
    kConfirm,   // the receiver did not close after the last byte
    kReceive,   // the connection failed or ended before the size
    kWrite,     // writing the file failed
};

struct TransferEnd {
    Outcome outcome = Outcome::kDone;
    Stage stage = Stage::kNone;
    int error = 0;       // errno, or ETIMEDOUT for a time-out
    uint64_t bytes = 0;  // sent or written
};

// A short text of a failed transfer: "cannot connect: Connection refused".
std::string DescribeEnd(const TransferEnd& end);

struct Timeouts {
    int connectMs = 30000;  // for the connection to the receiver
    int stallMs = 60000;    // for the peer to take or give anything
    int confirmMs = 30000;  // for the receiver to close after the last byte
};

using ProgressFn = std::function<void(uint64_t bytes)>;
using EndFn = std::function<void(const TransferEnd& end)>;

// Sends one file to one receiver on a thread of its own; destroying it
// cancels the thread and waits for it.
class FileSender {
public:
    struct Params {
        Ipv4 ownIp = 0;  // the connection leaves from this address
        platform::Endpoint receiver;
        Ipv4 owner = 0;
        uint32_t fileId = 0;
        int fileFd = -1;  // read with pread semantics; stays open meanwhile
        uint64_t size = 0;
        Timeouts timeouts;
    };
    FileSender(Params params, ProgressFn progress, EndFn end);
    ~FileSender();
    FileSender(const FileSender&) = delete;
    FileSender& operator=(const FileSender&) = delete;

private:
    void Run();
    TransferEnd Transmit();

    Params params_;
    ProgressFn progress_;
    EndFn end_;
    platform::Event cancel_;
    std::thread thread_;  // last: starts after everything it uses exists
};

// Writes one data connection into its file on a thread of its own;
// destroying it cancels the thread and waits for it. The file is closed when
// the thread ends; a partly received file keeps what arrived.
class FileReceiver {
public:
    FileReceiver(platform::TcpSocket socket, platform::UniqueFd file, uint64_t size, int stallMs,
                 ProgressFn progress, EndFn end);
    ~FileReceiver();
    FileReceiver(const FileReceiver&) = delete;
    FileReceiver& operator=(const FileReceiver&) = delete;

private:
    void Run();
    TransferEnd Receive();

    platform::TcpSocket socket_;
    platform::UniqueFd file_;
    uint64_t size_;
    int stallMs_;
    ProgressFn progress_;
    EndFn end_;
    platform::Event cancel_;
    std::thread thread_;  // last
};

}  // namespace lumo::shell::chat
