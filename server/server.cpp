#include "server/server.h"

#include <cerrno>
#include <vector>

#include "platform/clock.h"
#include "platform/paths.h"

namespace lumo::server {
namespace {

// Room for bursts of registrations and relayed Data while a handler runs.
constexpr int kSocketBufferBytes = 4 << 20;

}  // namespace

int Server::SocketOutbox::SendTo(std::span<const uint8_t> packet, platform::Endpoint to) {
    int error = 0;
    return socket_.SendTo(packet.data(), packet.size(), to, &error) ? 0 : error;
}

Server::Server(uint16_t port, std::string dataDir, platform::Log& log)
    : port_(port), dataDir_(std::move(dataDir)), log_(log) {}

Server::~Server() { StopReceiving(); }

void Server::Run(platform::Event& stop) {
    platform::MakeDirs(dataDir_);
    log_.OpenFile(platform::JoinPath(dataDir_, kLogFile), true);
    dispatcher_.Start(platform::JoinPath(dataDir_, kDatabaseFile), platform::UnixSeconds());

    platform::Event reset;
    reset.Set();
    for (;;) {
        int ready = platform::WaitAny({&stop, &reset}, {}, kMainLoopMs);
        if (ready == 1) {
            reset.Reset();
            ResetSocket();
        } else if (ready == platform::kWaitTimeout) {
            dispatcher_.IdleSweep(platform::UnixSeconds());
        } else {
            break;
        }
    }

    log_.Printf("service stop...\r\n");
    StopReceiving();
    socket_.Close();
    dispatcher_.Stop();
}

void Server::ResetSocket() {
    StopReceiving();
    socket_.Close();
    int error = 0;
    socket_ = platform::UdpSocket::Bind(0, port_, &error);
    if (!socket_.valid()) {
        log_.Printf("ResetSocket failed: %d\n", error);
        return;
    }
    socket_.SetReceiveBuffer(kSocketBufferBytes);
    socket_.SetSendBuffer(kSocketBufferBytes);
    recvStop_.Reset();
    stopping_ = false;
    recvThread_ = std::thread(&Server::RecvThread, this);
}

void Server::StopReceiving() {
    if (!recvThread_.joinable()) return;
    stopping_ = true;
    recvStop_.Set();
    recvThread_.join();
}

void Server::RecvThread() {
    log_.Printf("RecvThread starting...\r\n");
    std::vector<uint8_t> buffer(kReceiveBufferSize);
    while (!stopping_) {
        platform::Endpoint from;
        bool truncated = false;
        int error = 0;
        ssize_t n = socket_.RecvFrom(buffer.data(), buffer.size(), from, &truncated, &error);
        if (n < 0) {
            if (error != EAGAIN && error != EWOULDBLOCK) {
                log_.Printf("recvfrom error: %d\n", error);
                break;
            }
            // Nothing queued: sleep until a datagram or the stop comes.
            if (platform::WaitAny({&recvStop_}, {socket_.fd()}, platform::kWaitForever) != 1)
                break;
            continue;
        }
        // Too long for the buffer: it cannot pass the length rule.
        if (truncated) continue;
        dispatcher_.ProcessReceived({buffer.data(), static_cast<size_t>(n)}, from,
                                    platform::UnixSeconds());
    }
    log_.Printf("RecvThread EXIT\r\n");
}

}  // namespace lumo::server
