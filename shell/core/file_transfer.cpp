#include "shell/core/file_transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "protocol/text_rules.h"
#include "protocol/wire.h"

namespace lumo::shell::chat {
namespace {

// One sendfile call moves at most this much; between calls the cancel
// event is looked at.
constexpr size_t kSendPiece = 1u << 20;
constexpr size_t kReceivePiece = 256u << 10;
// Numbered names tried before giving up on a folder.
constexpr int kMaxNumberedNames = 9999;

enum class Ready { kReady, kTimeout, kCancelled };

// Waits for the socket to take (write) or give bytes, or for the cancel
// event, which wins when both are there.
Ready WaitFor(const platform::TcpSocket& s, bool write, const platform::Event& cancel, int timeoutMs) {
    platform::PollFd fds[2] = {{cancel.fd(), false, false}, {s.fd(), write, false}};
    const int r = platform::Poll(fds, timeoutMs);
    if (fds[0].ready) return Ready::kCancelled;
    // A failed poll lets the next call on the socket report what is wrong.
    return r == 0 ? Ready::kTimeout : Ready::kReady;
}

// Reports progress at most every kProgressPeriodMs.
class Throttle {
public:
    bool Due() {
        const uint32_t now = platform::SystemClock::Instance().NowMs();
        if (now - last_ < kProgressPeriodMs) return false;
        last_ = now;
        return true;
    }

private:
    uint32_t last_ = platform::SystemClock::Instance().NowMs();
};

bool AllZero(const uint8_t* data, size_t n) {
    return n == 0 || (data[0] == 0 && std::memcmp(data, data + 1, n - 1) == 0);
}

// Errors of sendfile that come from the connection; the others come from
// reading the file.
bool IsSocketError(int error) {
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT ||
           error == EHOSTUNREACH || error == ENETUNREACH;
}

TransferEnd Failed(Stage stage, int error, uint64_t bytes) {
    return {Outcome::kFailed, stage, error, bytes};
}

}  // namespace

// ---- names ------------------------------------------------------------------------

std::string SafeBaseName(std::string_view offeredPath, size_t baseOffset) {
    std::string_view name = baseOffset <= offeredPath.size() ? offeredPath.substr(baseOffset) : offeredPath;
    const size_t separator = name.find_last_of("/\\");
    if (separator != std::string_view::npos) name.remove_prefix(separator + 1);
    std::string plain;
    for (char ch : name) {
        const auto c = static_cast<uint8_t>(ch);
        if (c >= 0x20 && c != 0x7F) plain += ch;
    }
    plain = CutUtf8(plain, kMaxSavedName);
    if (plain.empty() || plain == "." || plain == "..") return kUnnamedFile;
    return plain;
}

std::string NumberedName(const std::string& name, int n) {
    const size_t dot = name.rfind('.');
    const size_t stem = dot == std::string::npos || dot == 0 ? name.size() : dot;
    return name.substr(0, stem) + " (" + std::to_string(n) + ")" + name.substr(stem);
}

platform::UniqueFd CreateUniqueFile(const std::string& dir, const std::string& name, std::string* path,
                                    int* error) {
    for (int n = 0; n <= kMaxNumberedNames; ++n) {
        const std::string candidate = platform::JoinPath(dir, n == 0 ? name : NumberedName(name, n));
        int e = 0;
        platform::UniqueFd fd = platform::CreateNewFile(candidate, &e);
        if (fd.valid()) {
            *path = candidate;
            return fd;
        }
        if (e != EEXIST) {
            *error = e;
            return {};
        }
    }
    *error = EEXIST;
    return {};
}

std::string DescribeEnd(const TransferEnd& end) {
    const std::string why = end.error == ETIMEDOUT ? std::string("timed out")
                            : end.error           ? std::string(std::strerror(end.error))
                                                  : std::string();
    switch (end.stage) {
        case Stage::kNone:
            return end.outcome == Outcome::kCancelled ? "cancelled" : "done";
        case Stage::kConnect:
            return "cannot connect to the receiver: " + why;
        case Stage::kIdentify:
            return "the connection failed before the file began: " + why;
        case Stage::kRead:
            return end.error ? "reading the file failed: " + why
                             : "the file ended after " + std::to_string(end.bytes) + " bytes, before its size";
        case Stage::kSend:
            return end.error == ETIMEDOUT ? std::string("the receiver took nothing for too long")
                                          : "sending failed: " + why;
        case Stage::kConfirm:
            return end.error == ETIMEDOUT ? std::string("the receiver did not confirm the end of the file")
                                          : "the receiver did not confirm the end of the file: " + why;
        case Stage::kReceive:
            if (end.error == 0)
                return "the sender closed the connection after " + std::to_string(end.bytes) + " bytes";
            return end.error == ETIMEDOUT ? std::string("nothing arrived for too long")
                                          : "receiving failed: " + why;
        case Stage::kWrite:
            return "writing the file failed: " + why;
    }
    return why;
}

// ---- sending ------------------------------------------------------------------------

FileSender::FileSender(Params params, ProgressFn progress, EndFn end)
    : params_(params), progress_(std::move(progress)), end_(std::move(end)), thread_([this] { Run(); }) {}

FileSender::~FileSender() {
    cancel_.Set();
    thread_.join();
}

void FileSender::Run() { end_(Transmit()); }

TransferEnd FileSender::Transmit() {
    const Timeouts& t = params_.timeouts;
    int error = 0;
    platform::TcpSocket s = platform::TcpSocket::Connect(params_.ownIp, params_.receiver, &error);
    if (!s.valid()) return Failed(Stage::kConnect, error, 0);
    switch (WaitFor(s, true, cancel_, t.connectMs)) {
        case Ready::kCancelled:
            return {Outcome::kCancelled};
        case Ready::kTimeout:
            return Failed(Stage::kConnect, ETIMEDOUT, 0);
        case Ready::kReady:
            break;
    }
    if (const int e = s.ConnectResult()) return Failed(Stage::kConnect, e, 0);

    uint8_t id[ident::kSize];
    wire::Writer w(id, sizeof id);
    w.U32(ident::kOwner, params_.owner);
    w.U32(ident::kFileId, params_.fileId);
    size_t idSent = 0;
    while (idSent < sizeof id) {
        const Ready r = WaitFor(s, true, cancel_, t.stallMs);
        if (r == Ready::kCancelled) return {Outcome::kCancelled};
        if (r == Ready::kTimeout) return Failed(Stage::kIdentify, ETIMEDOUT, 0);
        const ssize_t n = s.Send(id + idSent, sizeof id - idSent, &error);
        if (n < 0 && error != EAGAIN) return Failed(Stage::kIdentify, error, 0);
        if (n > 0) idSent += static_cast<size_t>(n);
    }

    // The file's bytes at the link's speed: the socket's own flow control
    // paces the loop, and the cancel event is seen between any two pieces.
    uint64_t offset = 0;
    Throttle throttle;
    while (offset < params_.size) {
        const Ready r = WaitFor(s, true, cancel_, t.stallMs);
        if (r == Ready::kCancelled) return {Outcome::kCancelled, Stage::kNone, 0, offset};
        if (r == Ready::kTimeout) return Failed(Stage::kSend, ETIMEDOUT, offset);
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(params_.size - offset, kSendPiece));
        const ssize_t n = s.SendFile(params_.fileFd, &offset, piece, &error);
        if (n < 0) {
            if (error == EAGAIN) continue;
            return Failed(IsSocketError(error) ? Stage::kSend : Stage::kRead, error, offset);
        }
        if (n == 0) return Failed(Stage::kRead, 0, offset);
        if (throttle.Due()) progress_(offset);
    }

    // The receiver closes once it has the last byte: its close is the
    // confirmation that the whole file arrived.
    s.ShutdownWrite();
    uint8_t scratch[512];
    for (;;) {
        const Ready r = WaitFor(s, false, cancel_, t.confirmMs);
        if (r == Ready::kCancelled) return {Outcome::kCancelled, Stage::kNone, 0, offset};
        if (r == Ready::kTimeout) return Failed(Stage::kConfirm, ETIMEDOUT, offset);
        const ssize_t n = s.Receive(scratch, sizeof scratch, &error);
        if (n == 0) return {Outcome::kDone, Stage::kNone, 0, offset};
        if (n < 0 && error != EAGAIN) return Failed(Stage::kConfirm, error, offset);
    }
}

// ---- receiving ------------------------------------------------------------------------

FileReceiver::FileReceiver(platform::TcpSocket socket, platform::UniqueFd file, uint64_t size, int stallMs,
                           ProgressFn progress, EndFn end)
    : socket_(std::move(socket)),
      file_(std::move(file)),
      size_(size),
      stallMs_(stallMs),
      progress_(std::move(progress)),
      end_(std::move(end)),
      thread_([this] { Run(); }) {}

FileReceiver::~FileReceiver() {
    cancel_.Set();
    thread_.join();
}

void FileReceiver::Run() {
    const TransferEnd end = Receive();
    // Pieces of zeros were skipped, not written: the length comes last.
    int error = 0;
    platform::SetFileSize(file_.get(), end.bytes, &error);
    file_.Reset();
    // Told before the close that confirms the file to the sender, so that
    // the end is in the owner's queue before the sender knows of it.
    end_(end);
    socket_.Close();
}

TransferEnd FileReceiver::Receive() {
    std::vector<uint8_t> buffer(kReceivePiece);
    uint64_t done = 0;
    int error = 0;
    Throttle throttle;
    while (done < size_) {
        const Ready r = WaitFor(socket_, false, cancel_, stallMs_);
        if (r == Ready::kCancelled) return {Outcome::kCancelled, Stage::kNone, 0, done};
        if (r == Ready::kTimeout) return Failed(Stage::kReceive, ETIMEDOUT, done);
        // Never more than the offered size: what a sender adds is not read.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size_ - done, buffer.size()));
        const ssize_t n = socket_.Receive(buffer.data(), want, &error);
        if (n < 0) {
            if (error == EAGAIN) continue;
            return Failed(Stage::kReceive, error, done);
        }
        if (n == 0) return Failed(Stage::kReceive, 0, done);
        const auto got = static_cast<size_t>(n);
        // A piece of zeros stays a hole: sparse files arrive sparse.
        if (!AllZero(buffer.data(), got) && !platform::WriteAt(file_.get(), done, buffer.data(), got, &error))
            return Failed(Stage::kWrite, error, done);
        done += got;
        if (done < size_ && throttle.Due()) progress_(done);
    }
    return {Outcome::kDone, Stage::kNone, 0, done};
}

}  // namespace lumo::shell::chat
