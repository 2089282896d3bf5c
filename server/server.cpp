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
    for (const auto& p : pending_) out_.push_back({bytes_.data() + p.offset, p.length, p.to});
    for (size_t done = 0; done < out_.size();) {
        int error = 0;
        done += socket_.SendMany(std::span(out_).subspan(done), &error);
        if (done < out_.size()) {
            log_.Printf("sendto() %s ERROR: %d\r\n", IpText(out_[done].to.ip).c_str(), error);
            ++done;
        }
    }
    pending_.clear();
    bytes_.clear();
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
    std::vector<uint8_t> storage(kReceiveBatch * kReceiveBufferSize);
    std::vector<platform::InDatagram> batch(kReceiveBatch);
    for (size_t i = 0; i < kReceiveBatch; ++i) {
        batch[i].buffer = storage.data() + i * kReceiveBufferSize;
        batch[i].capacity = kReceiveBufferSize;
    }
    while (!stopping_) {
        int error = 0;
        const int n = socket_.RecvMany(batch, &error);
        if (n < 0) {
            log_.Printf("recvfrom error: %d\n", error);
            break;
        }
        if (n == 0) {
            // Nothing queued: sleep until a datagram or the stop comes.
            if (platform::WaitAny({&recvStop_}, {socket_.fd()}, platform::kWaitForever) != 1)
                break;
            continue;
        }
        const int64_t now = platform::UnixSeconds();
        outbox_.BeginBatch();
        for (int i = 0; i < n; ++i) {
            platform::InDatagram& d = batch[static_cast<size_t>(i)];
            // Too long for the buffer: it cannot pass the length rule.
            if (!d.truncated) dispatcher_.ProcessReceived({d.buffer, d.length}, d.from, now);
        }
        outbox_.EndBatch();
    }
    log_.Printf("RecvThread EXIT\r\n");
}

}  // namespace lumo::server
