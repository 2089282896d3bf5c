/*
 * Runs the server process. Run prepares the data directory, the log, the dispatcher and the file
 * watch, then loops every kMainLoopMs on the stop, reset and receive-failure events: it binds the
 * socket through ResetSocket and does the idle work on each timeout. ResetSocket replaces the
 * socket only after StopReceiving has joined RecvThread, then starts a new receive thread.
 * RecvThread reads datagrams in batches and hands each one to the dispatcher. It wraps every batch
 * in the outbox's BeginBatch and EndBatch, so the replies the handlers send are gathered and sent
 * together. A receive failure that lasts sets recvFailed_, which ends Run with false.
 */
#include "server/server.h"

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/paths.h"

namespace lumo::server {
namespace {

// Room for bursts of registrations and relayed Data while a handler runs.
constexpr int kSocketBufferBytes = 4 << 20;

}  // namespace

bool IsTransientReceiveError(int error) {
    switch (error) {
        case EINTR:
        case EAGAIN:
        case ENOBUFS:
        case ENOMEM:
        // Errors a socket may report for what an earlier datagram met on its way.
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

// Outside a batch the packet goes out at once, and the result is the send's error code, or 0 on
// success. Inside a batch the packet is copied and 0 is returned, so a send error then shows only
// in EndBatch's log.
int Server::SocketOutbox::SendTo(std::span<const uint8_t> packet, platform::Endpoint to) {
    if (batching_) {
        pending_.push_back({bytes_.size(), packet.size(), to});
        bytes_.insert(bytes_.end(), packet.begin(), packet.end());
        return 0;
    }
    int error = 0;
    return socket_.SendTo(packet.data(), packet.size(), to, &error) ? 0 : error;
}

void Server::SocketOutbox::EndBatch() {
    batching_ = false;
    out_.clear();
    // Pointers into bytes_ are taken only here, after the batch has stopped growing, so they stay
    // valid for the sends below.
    for (const auto& p : pending_) out_.push_back({bytes_.data() + p.offset, p.length, p.to});
    for (size_t done = 0; done < out_.size();) {
        int error = 0;
        // SendMany reports how many datagrams it sent from the start of the slice. On a short
        // count, the datagram at done is the one that failed: it is logged and skipped, and the
        // rest are tried again. Example: of 5 datagrams, 2 go out and the third fails; done
        // becomes 2, out_[2] is logged, done becomes 3, and the next call starts at the fourth.
        done += socket_.SendMany(std::span(out_).subspan(done), &error);
        if (done < out_.size()) {
            log_.PrintfLimited("sendto() %s ERROR: %d\r\n", IpText(out_[done].to.ip).c_str(), error);
            ++done;
        }
    }
    pending_.clear();
    bytes_.clear();
}

Server::Server(uint16_t port, std::string dataDir, platform::Log& log, platform::Offloads offloads)
    : port_(port), dataDir_(std::move(dataDir)), log_(log), offloads_(offloads) {}

Server::~Server() { StopReceiving(); }

bool Server::Run(platform::Event& stop) {
    platform::MakeDirs(dataDir_);
    log_.OpenFile(platform::JoinPath(dataDir_, kLogFile), true);
    dispatcher_.Start(platform::JoinPath(dataDir_, kDatabaseFile), platform::UnixSeconds());
    files_.Start(platform::UnixSeconds());

    platform::Event reset;
    // Set at the start so that the first wait returns 1 at once and binds the socket before any
    // waiting.
    reset.Set();
    bool ok = true;
    for (;;) {
        int ready = platform::WaitAny({&stop, &reset, &recvFailed_}, {}, kMainLoopMs);
        if (ready == 1) {
            reset.Reset();
            ok = ResetSocket();
            if (!ok) break;
        } else if (ready == platform::kWaitTimeout) {
            dispatcher_.IdleSweep(platform::UnixSeconds());
            files_.Watch(platform::UnixSeconds());
            log_.FlushLimited();
        } else {
            ok = ready == 0;
            break;
        }
    }

    log_.FlushLimited();
    log_.Printf(ok ? "service stop...\r\n" : "service stop: the socket failed\r\n");
    // The receive thread is joined before the socket closes and before the dispatcher stops,
    // because it reads the socket and runs the dispatcher's handlers.
    StopReceiving();
    socket_.Close();
    dispatcher_.Stop();
    return ok;
}

bool Server::ResetSocket() {
    // RecvThread is stopped first because it uses socket_, and socket_ may only be replaced while
    // RecvThread is not running.
    StopReceiving();
    socket_.Close();
    int error = 0;
    socket_ = platform::UdpSocket::Bind(0, port_, &error);
    if (!socket_.valid()) {
        log_.Printf("ResetSocket failed: %d\n", error);
        return false;
    }
    socket_.SetReceiveBuffer(kSocketBufferBytes);
    socket_.SetSendBuffer(kSocketBufferBytes);
    // Relayed Data comes in runs of one sender to one receiver: taken in and
    // sent on as one where the kernel offers it.
    platform::Offloads inUse{false, false, false, false};
    // An offload counts as in use only when it was asked for and the socket accepted it; the log
    // line shows these, not the requested ones.
    inUse.udpSegments = offloads_.udpSegments && socket_.EnableSendSegmentation();
    inUse.udpCoalesce = offloads_.udpCoalesce && socket_.EnableReceiveCoalescing();
    log_.Printf("offloads: %s\n", platform::OffloadsText(inUse).c_str());
    // Both events and the flag are cleared before the new thread starts. A recvStop_ left set by
    // StopReceiving would otherwise end the new thread at its first wait.
    recvStop_.Reset();
    recvFailed_.Reset();
    stopping_ = false;
    recvThread_ = std::thread(&Server::RecvThread, this);
    return true;
}

void Server::StopReceiving() {
    // Returns at once when no thread runs, so Run and the destructor may both call it.
    if (!recvThread_.joinable()) return;
    stopping_ = true;
    recvStop_.Set();
    recvThread_.join();
}

void Server::RecvThread() {
    log_.Printf("RecvThread starting...\r\n");
    // One block holds all the receive areas. Each InDatagram points at its own kReceiveSpace
    // slice, and the block outlives the loop.
    std::vector<uint8_t> storage(kReceiveBatch * kReceiveSpace);
    std::vector<platform::InDatagram> batch(kReceiveBatch);
    for (size_t i = 0; i < kReceiveBatch; ++i) {
        batch[i].buffer = storage.data() + i * kReceiveSpace;
        batch[i].capacity = kReceiveSpace;
    }
    // When the receives began to fail, while they all fail.
    std::optional<uint32_t> failingSince;
    while (!stopping_) {
        int error = 0;
        const int n = socket_.RecvMany(batch, &error);
        if (n < 0) {
            const uint32_t nowMs = platform::SystemClock::Instance().NowMs();
            if (!failingSince) failingSince = nowMs;
            // Transient errors are retried every kReceiveRetryMs until kReceiveGiveUpMs have
            // passed since the first failure of the run; any other error gives up at once. The
            // unsigned subtraction stays right across a wrap of the millisecond clock. Example: a
            // first failure at 1000 ms with EAGAIN on each retry is retried until 61000 ms, then
            // recvFailed_ ends Run with false.
            if (IsTransientReceiveError(error) && nowMs - failingSince.value_or(nowMs) < kReceiveGiveUpMs) {
                log_.PrintfLimited("recvfrom error: %d, retrying\n", error);
                platform::WaitAny({&recvStop_}, {}, kReceiveRetryMs);
                continue;
            }
            log_.Printf("recvfrom error: %d\n", error);
            recvFailed_.Set();
            break;
        }
        // A successful receive ends the failing run, so a later failure starts a fresh
        // kReceiveGiveUpMs allowance.
        failingSince.reset();
        if (n == 0) {
            // Nothing queued: sleep until a datagram or the stop comes.
            const int ready = platform::WaitAny({&recvStop_}, {socket_.fd()}, platform::kWaitForever);
            // Index 0 is recvStop_. The socket becoming readable gives another index, and the loop
            // reads again.
            if (ready == 0) break;
            if (ready == platform::kWaitFailed) {
                log_.Printf("recvfrom error: wait failed: %d\n", errno);
                recvFailed_.Set();
                break;
            }
            continue;
        }
        // One time is taken per batch, so every datagram in the batch is handled with the same
        // second.
        const int64_t now = platform::UnixSeconds();
        outbox_.BeginBatch();
        for (int i = 0; i < n; ++i) {
            platform::InDatagram& d = batch[static_cast<size_t>(i)];
            platform::ForEachDatagram(d, [&](std::span<uint8_t> datagram) {
                // A coalesced receive is split into its datagrams, and each one longer than
                // kReceiveBufferSize is dropped alone while the rest are still handled.
                if (datagram.size() > kReceiveBufferSize) {
                    log_.PrintfLimited("invalid datagram from %s:%u: %zu bytes, longer than %zu\n",
                                       IpText(d.from.ip).c_str(), d.from.port, datagram.size(), kReceiveBufferSize);
                    return;
                }
                dispatcher_.ProcessReceived(datagram, d.from, now);
            });
        }
        outbox_.EndBatch();
    }
    log_.Printf("RecvThread EXIT\r\n");
}

}  // namespace lumo::server
