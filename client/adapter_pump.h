// The virtual adapter's frames: a read thread that turns what the adapter
// gives into Data packets and sends them, and a write thread for received
// frames that could not be written at once.
//
// A thread wake-up per frame costs more than the frame's own work, so the
// thread that has a frame moves it on itself: the read thread sends what it
// builds while the peer's send worker has nothing queued or in hand, and the
// receive thread writes the frames it decoded while the write thread has
// none. The other thread takes over only what cannot go at once without
// waiting (and what comes behind it, so that the order stays). After a
// batch of datagrams the receive thread also reads what the adapter has for
// the peers right then (an answer to the frames it just wrote), if the read
// thread is not reading: readLock_ lets one thread at a time read and send,
// so the frames leave in the order the adapter gave them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "client/data_path.h"
#include "client/frame_codec.h"
#include "client/packet_buffer.h"
#include "client/send_workers.h"
#include "platform/adapter.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/log.h"
#include "platform/udp.h"

namespace lumo::client {

// Frames read from the adapter and sent in one call (as many as the kernel
// takes as one segmented send); also the most the receive thread reads
// between two batches of datagrams.
constexpr size_t kSendBatch = platform::kMaxSegments;

class AdapterPump {
public:
    // `socket` is the host's, replaced only while the pump's threads are
    // stopped; the pump waits at most `readyWaitMs` for the host to show
    // the adapter's address before it reads.
    AdapterPump(platform::Adapter& adapter, platform::Log& log, DataPath& path, SendWorkers& workers,
                const platform::UdpSocket& socket, const platform::Clock& clock, uint32_t readyWaitMs);
    ~AdapterPump();
    AdapterPump(const AdapterPump&) = delete;
    AdapterPump& operator=(const AdapterPump&) = delete;

    // Gives the host `ip` on the adapter with the MAC `mac`, sets the link up
    // and the MTU (0 leaves it), and starts both threads; nothing when they
    // run or the pump is stopped. The read thread waits for the address.
    void Start(Ipv4 ip, const Mac& mac, unsigned mtu);
    // Ends both threads and drops the frames still queued. Start does
    // nothing until Enable.
    void Stop();
    void Enable();

    // Frames received by the calling thread: written at once while the write
    // thread has none, else queued behind its frames. Their buffers come
    // back to `spares`.
    void Write(std::vector<Packet>& frames, std::vector<Packet>& spares);
    // What the adapter has now, at most `limit` frames, unless another
    // thread is reading.
    void ReadIfIdle(size_t limit);
    // Frames the full write queue refused since the last call.
    uint32_t TakeWriteDropped();

private:
    void ReadThread(Ipv4 ip, Mac mac);
    void WriteThread();
    bool WaitReady(Ipv4 ip, const Mac& mac);
    // Reads, builds and sends what the adapter has now, at most `limit`
    // (readLock_ held); false when the read failed or the stop came.
    bool ReadAvailableLocked(size_t limit);
    void RouteLocked(std::span<const uint8_t> frame);
    void SendGatheredLocked();
    // Writes frames received together, so that the adapter may join them.
    template <typename Frames>
    void WriteAll(const Frames& frames);

    platform::Adapter& adapter_;
    platform::Log& log_;
    DataPath& path_;
    SendWorkers& workers_;
    const platform::UdpSocket& socket_;
    const platform::Clock& clock_;
    const uint32_t readyWaitMs_;

    std::mutex threadsLock_;  // guards readThread_, writeThread_ and enabled_
    std::thread readThread_;
    std::thread writeThread_;
    bool enabled_ = true;
    platform::Event readStop_;
    platform::Event writeStop_;
    // The threads run: frames may be written by other threads too.
    std::atomic<bool> running_{false};

    std::mutex writeLock_;  // guards writeQueue_, writeEvent_, writing_ and writeDropped_
    std::deque<Packet> writeQueue_;
    platform::Event writeEvent_;  // set while writeQueue_ holds frames
    bool writing_ = false;  // the write thread holds frames taken from the queue
    uint32_t writeDropped_ = 0;

    // Held by the one thread that reads the adapter and sends what it read;
    // guards every field below.
    std::mutex readLock_;
    FrameCodec codec_;
    std::vector<uint8_t> readBuffer_;
    struct Gathered {
        Ipv4 peer = 0;
        platform::Endpoint to;
        Packet packet;
    };
    std::vector<Gathered> gathered_;  // built since the last send
    std::vector<platform::OutDatagram> gatheredOut_;
    std::vector<Packet> spares_;
};

}  // namespace lumo::client
