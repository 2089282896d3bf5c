#include "client/adapter_pump.h"

#include "client/engine_state.h"

namespace lumo::client {

namespace {
constexpr int kReadyPollMs = 50;
// After a failed read the next one waits this long, so that a broken device
// cannot spin the thread.
constexpr int kReadRetryMs = 100;
}  // namespace

AdapterPump::AdapterPump(platform::Adapter& adapter, platform::Log& log, DataPath& path, SendWorkers& workers,
                         const platform::UdpSocket& socket, const platform::Clock& clock, uint32_t readyWaitMs)
    : adapter_(adapter), log_(log), path_(path), workers_(workers), socket_(socket), clock_(clock),
      readyWaitMs_(readyWaitMs), readBuffer_(platform::kMaxFrame) {}

AdapterPump::~AdapterPump() { Stop(); }

void AdapterPump::Start(Ipv4 ip, const Mac& mac, unsigned mtu) {
    {
        std::lock_guard<std::mutex> lock(threadsLock_);
        if (!enabled_ || readThread_.joinable()) return;
    }
    if (!adapter_.SetAddress(ip, kVirtualNetmask)) log_.Printf("DeviceIoControl: TAP_IOCTL_CONFIG_DHCP_MASQ error");
    if (!adapter_.SetMediaConnected()) log_.Printf("DeviceIoControl: TAP_IOCTL_SET_MEDIA_STATUS error");
    if (mtu != 0) adapter_.SetMtu(mtu);
    std::lock_guard<std::mutex> lock(threadsLock_);
    if (enabled_ && !readThread_.joinable()) {
        readThread_ = std::thread(&AdapterPump::ReadThread, this, ip, mac);
        writeThread_ = std::thread(&AdapterPump::WriteThread, this);
        running_ = true;
    }
}

void AdapterPump::Enable() {
    std::lock_guard<std::mutex> lock(threadsLock_);
    enabled_ = true;
}

void AdapterPump::Stop() {
    std::lock_guard<std::mutex> threads(threadsLock_);
    enabled_ = false;
    running_ = false;
    if (readThread_.joinable()) {
        readStop_.Set();
        readThread_.join();
    }
    readStop_.Reset();
    if (writeThread_.joinable()) {
        writeStop_.Set();
        writeThread_.join();
    }
    writeStop_.Reset();
    std::lock_guard<std::mutex> lock(writeLock_);
    writeQueue_.clear();
    writeEvent_.Reset();
    writing_ = false;
}

bool AdapterPump::WaitReady(Ipv4 ip, const Mac& mac) {
    // A bound in real time, whatever clock the engine's timers run on.
    const platform::Clock& clock = platform::SystemClock::Instance();
    const uint32_t start = clock.NowMs();
    while (!adapter_.HasAddress(mac, ip) && clock.NowMs() - start < readyWaitMs_)
        if (platform::WaitAny({&readStop_}, {}, kReadyPollMs) != platform::kWaitTimeout) return false;
    return true;
}

void AdapterPump::ReadThread(Ipv4 ip, Mac mac) {
    // The host takes the address in its own time; this thread waits for it,
    // not the one that started the adapter.
    if (!WaitReady(ip, mac)) return;
    while (adapter_.WaitReadable(readStop_)) {
        bool ok = false;
        {
            std::lock_guard<std::mutex> lock(readLock_);
            ok = ReadAvailableLocked(SIZE_MAX);
        }
        if (!ok && platform::WaitAny({&readStop_}, {}, kReadRetryMs) != platform::kWaitTimeout) break;
    }
}

void AdapterPump::ReadIfIdle(size_t limit) {
    if (!running_ || !readLock_.try_lock()) return;
    std::lock_guard<std::mutex> lock(readLock_, std::adopt_lock);
    ReadAvailableLocked(limit);
}

bool AdapterPump::ReadAvailableLocked(size_t limit) {
    // Frames are gathered while the adapter has more at once; they go out
    // before the lock is given up.
    for (size_t read = 0; read < limit; ++read) {
        int error = 0;
        ssize_t n = adapter_.ReadFrame(readBuffer_.data(), readBuffer_.size(), readStop_, &error, false);
        if (n <= 0) {
            SendGatheredLocked();
            if (n == platform::kNoFrame) return true;
            if (n < 0) log_.Printf("Tap::TapReadThreadProc, ReadFile unknown error");
            return false;
        }
        RouteLocked({readBuffer_.data(), static_cast<size_t>(n)});
        if (gathered_.size() >= kSendBatch) SendGatheredLocked();
    }
    SendGatheredLocked();
    return true;
}

void AdapterPump::RouteLocked(std::span<const uint8_t> frame) {
    Packet packet = TakeBuffer(spares_);
    auto route = path_.BuildData(codec_, frame, clock_.NowMs(), packet);
    if (!route) {
        spares_.push_back(std::move(packet));
        return;
    }
    // Behind what the peer's send worker still has, so that the order stays.
    if (workers_.Busy(route->peer)) {
        workers_.Queue(route->peer, route->to, std::move(packet));
        return;
    }
    gathered_.push_back({route->peer, route->to, std::move(packet)});
}

void AdapterPump::SendGatheredLocked() {
    if (gathered_.empty()) return;
    gatheredOut_.clear();
    for (const Gathered& g : gathered_) gatheredOut_.push_back({g.packet.data(), g.packet.size(), g.to});
    // The socket is full: the send workers wait for room, each peer's
    // packets in order, while this thread goes back to the adapter.
    const size_t done = SendDatagrams(socket_, log_, gatheredOut_, nullptr);
    for (size_t i = done; i < gathered_.size(); ++i)
        workers_.Queue(gathered_[i].peer, gathered_[i].to, std::move(gathered_[i].packet));
    for (Gathered& g : gathered_)
        if (g.packet.capacity() != 0) spares_.push_back(std::move(g.packet));
    gathered_.clear();
}

template <typename Frames>
void AdapterPump::WriteAll(const Frames& frames) {
    // Per thread: the direct writer and the write thread each keep theirs.
    thread_local std::vector<std::span<const uint8_t>> views;
    views.clear();
    for (const Packet& frame : frames) views.emplace_back(frame.data(), frame.size());
    if (!adapter_.WriteFrames(views)) log_.Printf("Tap::TapWriteThreadProc, WriteFile unknown error");
}

void AdapterPump::Write(std::vector<Packet>& frames, std::vector<Packet>& spares) {
    if (frames.empty()) return;
    bool direct = false;
    {
        std::lock_guard<std::mutex> lock(writeLock_);
        direct = running_ && !writing_ && writeQueue_.empty();
        if (!direct) {
            // The write thread clears the event only when it finds the queue
            // empty, so one wake-up per batch is enough.
            if (writeQueue_.empty()) writeEvent_.Set();
            for (Packet& frame : frames) {
                if (writeQueue_.size() < kMaxQueuedPackets) {
                    writeQueue_.push_back(std::move(frame));
                } else {
                    ++writeDropped_;
                    spares.push_back(std::move(frame));
                }
            }
        }
    }
    // A TAP device takes a frame without waiting (what its host cannot take
    // is dropped inside), so there is nothing to hand the write thread.
    if (direct) {
        WriteAll(frames);
        for (Packet& frame : frames) spares.push_back(std::move(frame));
    }
    frames.clear();
}

uint32_t AdapterPump::TakeWriteDropped() {
    std::lock_guard<std::mutex> lock(writeLock_);
    uint32_t dropped = 0;
    std::swap(dropped, writeDropped_);
    return dropped;
}

void AdapterPump::WriteThread() {
    std::deque<Packet> batch;
    while (platform::WaitAny({&writeStop_, &writeEvent_}, {}, platform::kWaitForever) == 1) {
        {
            std::lock_guard<std::mutex> lock(writeLock_);
            writeEvent_.Reset();
            batch.swap(writeQueue_);
            writing_ = !batch.empty();
        }
        WriteAll(batch);
        batch.clear();
        std::lock_guard<std::mutex> lock(writeLock_);
        writing_ = false;
    }
    log_.Printf("TapWriteThread EXIT.\r\n");
}

}  // namespace lumo::client
