// The server process frame: start-up, the 2-second main loop with the idle
// sweep and the watch of the distributed programs, the UDP socket and the
// receive thread that feeds the dispatcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/log.h"
#include "platform/offloads.h"
#include "platform/udp.h"
#include "server/dispatcher.h"
#include "server/distribution.h"

namespace lumo::server {

constexpr uint16_t kDefaultPort = 11118;
// Period of the main loop's work.
constexpr int kMainLoopMs = 2000;
// Datagrams longer than this are dropped.
constexpr size_t kReceiveBufferSize = 8192;
// What one receive may hold: a datagram, or (receive coalescing) several of
// one sender.
constexpr size_t kReceiveSpace = platform::kMaxSegmentBytes;
// Datagrams read by one system call when several are queued.
constexpr size_t kReceiveBatch = 32;
// A receive error that the kernel may clear by itself (EINTR, ENOBUFS,
// ENOMEM) is retried after this pause; when every receive has failed for
// kReceiveGiveUpMs the socket counts as broken for good.
constexpr int kReceiveRetryMs = 10;
constexpr int kReceiveGiveUpMs = 60000;

// True for the receive errors that are retried.
bool IsTransientReceiveError(int error);

class Server {
public:
    // Files go to `dataDir`: the log, recreated at each start, and the
    // database; the distributed client programs are read from there. The
    // socket uses the udp-* offloads of `offloads` where the kernel has them.
    Server(uint16_t port, std::string dataDir, platform::Log& log, platform::Offloads offloads = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Start-up, then the main loop until `stop` is set, then shutdown. False
    // when the loop ended because the socket could not be bound or failed
    // for good: the caller ends the program with a failure exit code, so that
    // the service manager can start it again.
    bool Run(platform::Event& stop);

private:
    // Sends on the server's socket. While RecvThread handles one batch of
    // received datagrams, what the handlers send is kept and goes out at the
    // end of the batch in as few system calls as possible.
    class SocketOutbox final : public Outbox {
    public:
        SocketOutbox(const platform::UdpSocket& socket, platform::Log& log) : socket_(socket), log_(log) {}
        int SendTo(std::span<const uint8_t> packet, platform::Endpoint to) override;
        void BeginBatch() { batching_ = true; }
        // Sends what was kept; a failed datagram is logged and dropped.
        void EndBatch();

    private:
        const platform::UdpSocket& socket_;
        platform::Log& log_;
        // RecvThread only: the handlers that send run on it.
        bool batching_ = false;
        struct Pending {
            size_t offset;  // into bytes_, which may move while the batch grows
            size_t length;
            platform::Endpoint to;
        };
        std::vector<uint8_t> bytes_;
        std::vector<Pending> pending_;
        std::vector<platform::OutDatagram> out_;
    };

    // (Re)binds the socket to the port on all addresses and starts RecvThread.
    // False when the bind fails.
    bool ResetSocket();
    // Ends RecvThread and waits for it; afterwards no packet is in handling.
    void StopReceiving();
    void RecvThread();

    const uint16_t port_;
    const std::string dataDir_;
    platform::Log& log_;
    const platform::Offloads offloads_;
    // Replaced only while RecvThread is not running; RecvThread reads and
    // sends on it, and so do the handlers it runs.
    platform::UdpSocket socket_;
    SocketOutbox outbox_{socket_, log_};
    Dispatcher dispatcher_{outbox_, log_};
    ClientFileWatch files_{dispatcher_, dataDir_, log_};  // main thread
    platform::Event recvStop_;           // wakes RecvThread from its wait
    platform::Event recvFailed_;         // set by RecvThread when it gives up
    std::atomic<bool> stopping_{false};  // seen between datagrams under load
    std::thread recvThread_;             // owned, joined by StopReceiving
};

}  // namespace lumo::server
