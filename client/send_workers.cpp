/*
 * Runs the background senders. Queue puts a packet on the worker chosen by the peer's address and
 * wakes it. Each worker thread then swaps out its whole queue under the lock, sends the batch with
 * SendDatagrams and only then lowers pending, so Busy stays true while packets are queued or in
 * hand. Start must run before anything leaves; Stop joins the threads and empties every queue.
 */
#include "client/send_workers.h"

#include <cerrno>

namespace lumo::client {

size_t SendDatagrams(const platform::UdpSocket& socket, platform::Log& log,
                     std::span<const platform::OutDatagram> out, const platform::Event* stop) {
    size_t done = 0;
    while (done < out.size()) {
        int error = 0;
        // SendMany reports how many datagrams went. A short count with EAGAIN means the buffer is
        // full; any other error skips the datagram that failed.
        done += socket.SendMany(out.subspan(done), &error, false);
        if (done == out.size()) break;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // Without `stop`, or once the wait ends without room, the call returns with the rest
            // unsent.
            if (stop && platform::WaitWritable(socket.fd(), *stop)) continue;
            break;
        }
        log.PrintfLimited("Tap::Send, sendto error: %d\r\n", error);
        ++done;  // that one is lost; nothing is resent at this layer
    }
    return done;
}

SendWorkers::SendWorkers(platform::Log& log, size_t count) : log_(log) {
    for (size_t i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>());
}

SendWorkers::~SendWorkers() { Stop(); }

void SendWorkers::Start(const platform::UdpSocket& socket) {
    // A second Start while the threads run does nothing; resetting stop_ clears a stop left by an
    // earlier Stop, so the new threads keep running.
    if (workers_.front()->thread.joinable()) return;
    socket_ = &socket;
    stop_.Reset();
    for (auto& w : workers_) w->thread = std::thread(&SendWorkers::Run, this, std::ref(*w));
}

void SendWorkers::Stop() {
    stop_.Set();
    for (auto& w : workers_) {
        if (w->thread.joinable()) w->thread.join();
        std::lock_guard<std::mutex> lock(w->lock);
        w->queue.clear();
        w->pending = 0;
        w->wake.Reset();
    }
}

void SendWorkers::Queue(Ipv4 peer, platform::Endpoint to, Packet packet) {
    Worker& w = WorkerOf(peer);
    std::lock_guard<std::mutex> lock(w.lock);
    if (w.queue.size() >= kMaxQueuedPackets) {
        ++w.dropped[peer];
        return;
    }
    // The worker resets the event when it takes the queue, so only the
    // first packet of a batch needs to wake it.
    if (w.queue.empty()) w.wake.Set();
    w.queue.push_back({peer, to, std::move(packet)});
    w.pending.fetch_add(1, std::memory_order_release);
}

void SendWorkers::Discard(Ipv4 peer) {
    Worker& w = WorkerOf(peer);
    std::lock_guard<std::mutex> lock(w.lock);
    // Packets of a batch the worker already holds are no longer in `queue`, so they still go out.
    const size_t gone = std::erase_if(w.queue, [&](const Item& item) { return item.peer == peer; });
    w.pending.fetch_sub(gone, std::memory_order_release);
}

std::map<Ipv4, uint32_t> SendWorkers::TakeDropped() {
    std::map<Ipv4, uint32_t> all;
    for (auto& w : workers_) {
        std::lock_guard<std::mutex> lock(w->lock);
        for (const auto& [peer, n] : w->dropped) all[peer] += n;
        w->dropped.clear();
    }
    return all;
}

void SendWorkers::Run(Worker& w) {
    std::deque<Item> batch;
    std::vector<platform::OutDatagram> out;
    // 1 is the wake event's place in the list; a set stop_ or any other result ends the thread.
    while (platform::WaitAny({&stop_, &w.wake}, {}, platform::kWaitForever) == 1) {
        {
            std::lock_guard<std::mutex> lock(w.lock);
            // wake is reset under the lock before the swap, so a Queue arriving afterwards sees an
            // empty queue and sets wake again.
            w.wake.Reset();
            batch.swap(w.queue);
        }
        // The whole queue in one go: one system call for many packets.
        out.clear();
        for (const Item& item : batch) out.push_back({item.packet.data(), item.packet.size(), item.to});
        SendDatagrams(*socket_, log_, out, &stop_);
        std::lock_guard<std::mutex> lock(w.lock);
        // pending drops only after the batch is sent, which keeps Busy true while packets are in
        // hand.
        w.pending.fetch_sub(batch.size(), std::memory_order_release);
        batch.clear();
    }
}

}  // namespace lumo::client
