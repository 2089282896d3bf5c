// The Data packets that the thread which built them could not send at once,
// because the socket's send buffer was full, are sent here in the
// background. The workers are a small fixed number whatever the number of
// peers; a peer's packets always go to the same worker (chosen by the peer's
// virtual address) and leave in the order they were queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "client/packet_buffer.h"
#include "platform/event.h"
#include "platform/log.h"
#include "platform/udp.h"

namespace lumo::client {

constexpr size_t kSendWorkers = 2;
// The most packets a worker, and frames the adapter write queue, hold;
// more are dropped, as a full network card queue drops. About 6 MB of full
// frames: two seconds of a 20 Mbit/s uplink, so only an overload that lasts
// drops anything, and the memory it can take stays bounded.
constexpr size_t kMaxQueuedPackets = 4096;

// Sends `out` in order on `socket`. A datagram the socket refuses is logged
// and lost. A full socket ends the call without `stop`; with it, the call
// waits for room until `stop` is set. How many were done with.
size_t SendDatagrams(const platform::UdpSocket& socket, platform::Log& log,
                     std::span<const platform::OutDatagram> out, const platform::Event* stop);

class SendWorkers {
public:
    SendWorkers(platform::Log& log, size_t count = kSendWorkers);
    ~SendWorkers();
    SendWorkers(const SendWorkers&) = delete;
    SendWorkers& operator=(const SendWorkers&) = delete;

    // Starts the threads, unless they run; they send on `socket`, which
    // stays open until Stop. What was queued before goes out first.
    void Start(const platform::UdpSocket& socket);
    // Ends the threads (a wait for room in the socket ends too) and drops
    // what is still queued.
    void Stop();

    // Whether a packet for `peer` sent now could overtake one queued before
    // it: its worker has packets queued or in hand. One atomic read, for
    // every frame.
    bool Busy(Ipv4 peer) const { return WorkerOf(peer).pending.load(std::memory_order_acquire) != 0; }
    // Queues `packet` for `to` behind what `peer` has queued. A full queue
    // drops it and counts it for `peer`.
    void Queue(Ipv4 peer, platform::Endpoint to, Packet packet);
    // Drops what `peer` has queued (a reset or deleted peer).
    void Discard(Ipv4 peer);
    // The packets full queues refused since the last call, per peer.
    std::map<Ipv4, uint32_t> TakeDropped();

private:
    struct Item {
        Ipv4 peer = 0;
        platform::Endpoint to;
        Packet packet;
    };
    struct Worker {
        std::mutex lock;  // guards queue and dropped
        std::deque<Item> queue;
        std::map<Ipv4, uint32_t> dropped;
        // Packets queued or being sent; only changed under `lock`.
        std::atomic<size_t> pending{0};
        platform::Event wake;  // set while queue holds packets
        std::thread thread;
    };

    Worker& WorkerOf(Ipv4 peer) const { return *workers_[peer % workers_.size()]; }
    void Run(Worker& worker);

    platform::Log& log_;
    std::vector<std::unique_ptr<Worker>> workers_;
    platform::Event stop_;
    // Set by Start before the threads run, read by them only.
    const platform::UdpSocket* socket_ = nullptr;
};

}  // namespace lumo::client
