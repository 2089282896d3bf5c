// The virtual adapter: finding and opening it, giving the host its address,
// and the two threads that move frames between it and the peers.
#include "client/tap.h"
#include "protocol/wire.h"

namespace lumo::client {

namespace {
// The virtual network is a /8.
constexpr Ipv4 kVirtualNetmask = MakeIpv4(255, 0, 0, 0);
// The address wait checks every 50 ms, and the read stop event ends it early.
constexpr int kReadyPollMs = 50;
// After a failed read the next one waits this long, so that a broken device
// cannot spin the thread.
constexpr int kReadRetryMs = 100;
}  // namespace

bool Tap::OpenTapDevice() {
    // Config is loaded first, before the adapter is looked for.
    LoadConfig();
    std::vector<std::string> candidates = env_.adapter.Discover(platform::kAdapterComponentId);
    if (candidates.empty()) {
        env_.log.Printf("虚拟网卡驱动未安装.\r\n");
        return false;
    }
    // Exactly one installed adapter is needed. With several, they are all logged and none is
    // chosen.
    if (candidates.size() > 1) {
        env_.log.Printf("系统安装了太多的(%d个)虚拟网卡:\r\n", static_cast<int>(candidates.size()));
        for (const auto& name : candidates) env_.log.Printf("\t%s\r\n", name.c_str());
        return false;
    }
    const std::string& name = candidates.front();
    int error = 0;
    if (!env_.adapter.Attach(name, &error)) {
        env_.log.Printf("打开虚拟网卡设备时出错:%d\r\n", error);
        return false;
    }
    const unsigned index = env_.adapter.InterfaceIndex();
    // Index 0 means the host has no interface for the attached adapter.
    if (index == 0) {
        env_.log.Printf("无法定位虚拟网卡\r\n");
        return false;
    }
    env_.log.Printf("devIdx=%d, devGUID=%s, devName=%s\r\n", static_cast<int>(index), name.c_str(), name.c_str());
    // A zero MAC stands in when the adapter gives none.
    virtualMac_ = env_.adapter.GetMac().value_or(Mac{});
    env_.log.Printf("Virtual MAC: %s\r\n", MacText(virtualMac_).c_str());
    return true;
}

bool Tap::StartTapDevice() {
    {
        std::lock_guard<std::mutex> lock(adapterLock_);
        // Nothing to do when the adapter is disabled or its threads already exist. Returns true in
        // every case, and setup errors below are only logged.
        if (!adapterEnabled_ || tapReadThread_.joinable() || tapWriteThread_.joinable()) return true;
    }
    // Address, link and MTU are set outside the lock; a stop may come meanwhile, hence the second
    // check below.
    if (!env_.adapter.SetAddress(virtualIp_, kVirtualNetmask))
        env_.log.Printf("DeviceIoControl: TAP_IOCTL_CONFIG_DHCP_MASQ error");
    if (!env_.adapter.SetMediaConnected()) env_.log.Printf("DeviceIoControl: TAP_IOCTL_SET_MEDIA_STATUS error");
    // An MTU of 0 leaves the adapter's own.
    if (mtu_ != 0) env_.adapter.SetMtu(mtu_);
    // The host takes the address in its own time: the read thread waits for
    // it, so that this (the receive) thread goes back to its socket at once.
    std::lock_guard<std::mutex> lock(adapterLock_);
    if (adapterEnabled_ && !tapReadThread_.joinable()) {
        tapReadThread_ = std::thread(&Tap::TapReadThreadProc, this);
        tapWriteThread_ = std::thread(&Tap::TapWriteThreadProc, this);
        adapterRunning_ = true;
    }
    return true;
}

bool Tap::WaitAdapterReady() {
    const platform::Clock& clock = platform::SystemClock::Instance();
    const uint32_t start = clock.NowMs();
    // Uses the system clock and unsigned difference, so a wrap of NowMs still gives the elapsed
    // time. Returns true on time-out too, so reading starts even if the address never shows. Only
    // a wake by the stop event returns false.
    while (!IsAdapterReady() && clock.NowMs() - start < env_.adapterReadyWaitMs)
        if (platform::WaitAny({&readStopEvent_}, {}, kReadyPollMs) != platform::kWaitTimeout) return false;
    return true;
}

void Tap::StopTapThreads() {
    // The read thread is stopped and joined before the write thread. Each stop event is reset
    // after its join so the next start begins with it clear.
    std::lock_guard<std::mutex> adapter(adapterLock_);
    adapterEnabled_ = false;
    adapterRunning_ = false;
    if (tapReadThread_.joinable()) {
        readStopEvent_.Set();
        tapReadThread_.join();
    }
    readStopEvent_.Reset();
    if (tapWriteThread_.joinable()) {
        writeStopEvent_.Set();
        tapWriteThread_.join();
    }
    writeStopEvent_.Reset();
    // Taken after adapterLock_; frames still queued are dropped.
    std::lock_guard<std::mutex> lock(writeQueueLock_);
    writeQueue_.clear();
    writeQueueEvent_.Reset();
    writing_ = false;
}

bool Tap::IsAdapterReady() {
    // Read once so the zero check and the lookup use the same address; 0 means none has been given
    // yet.
    const Ipv4 ip = virtualIp_;
    return ip != 0 && env_.adapter.HasAddress(virtualMac_, ip);
}

void Tap::TapReadThreadProc() {
    if (!WaitAdapterReady()) return;
    while (env_.adapter.WaitReadable(readStopEvent_)) {
        bool ok = false;
        {
            std::lock_guard<std::mutex> lock(tapReadLock_);
            // Holding tapReadLock_ across reading and sending keeps frames leaving in the order
            // read. SIZE_MAX puts no cap on the count.
            ok = ReadAvailableFrames(SIZE_MAX);
        }
        // After a failure the thread pauses kReadRetryMs, and leaves if the stop comes during the
        // pause.
        if (!ok && platform::WaitAny({&readStopEvent_}, {}, kReadRetryMs) != platform::kWaitTimeout) break;
    }
}

bool Tap::ReadAvailableFrames(size_t limit) {
    // Frames are gathered while the adapter has more at once; they go out
    // before the lock is given up.
    for (size_t read = 0; read < limit; ++read) {
        int error = 0;
        ssize_t n = env_.adapter.ReadFrame(readBuffer_.data(), readBuffer_.size(), readStopEvent_, &error, false);
        if (n <= 0) {
            SendGathered();
            // kNoFrame means the adapter has nothing more right now, which is a success. Any other
            // non-positive result is a failure, logged only when negative. Gathered packets go out
            // first in both cases.
            if (n == platform::kNoFrame) return true;
            if (n < 0) env_.log.Printf("Tap::TapReadThreadProc, ReadFile unknown error");
            return false;
        }
        RouteFrame({readBuffer_.data(), static_cast<size_t>(n)});
        // A full batch goes out at once, so no more than kSendBatch wait.
        if (gathered_.size() >= kSendBatch) SendGathered();
    }
    SendGathered();
    return true;
}

void Tap::RouteFrame(std::span<const uint8_t> frame) {
    Mac destination{};
    // The destination MAC is the frame's first bytes.
    wire::Reader(frame).Bytes(0, destination.data(), destination.size());
    std::lock_guard<std::mutex> lock(peerLock_);
    auto found = peersByMac_.find(destination);
    if (found == peersByMac_.end() || found->second->networks.empty()) {
        env_.log.PrintfLimited("没有路由");
        return;
    }
    Peer& peer = *found->second;
    // Only the first of the peer's networks is used to build the packet.
    auto network = networks_.find(*peer.networks.begin());
    if (network == networks_.end()) {
        env_.log.PrintfLimited("没有路由");
        return;
    }
    Packet packet = TakeBuffer(spareSendBuffers_);
    if (!BuildData(peer, network->second, frame, packet)) {
        // On each failure the buffer goes back to the spares for the next frame.
        spareSendBuffers_.push_back(std::move(packet));
        return;
    }
    auto to = ChannelEndpoint(peer, packet);
    if (!to) {
        spareSendBuffers_.push_back(std::move(packet));
        return;
    }
    const uint32_t now = env_.clock.NowMs();
    peer.lastSendTime = now;
    lastSendTime_ = now;
    // A busy worker still holds earlier packets for this peer, so this one queues behind them to
    // keep the order.
    if (sendWorkers_.Busy(peer.entry.virtualIp)) {
        sendWorkers_.Queue(peer.entry.virtualIp, *to, std::move(packet));
        return;
    }
    gathered_.push_back({peer.entry.virtualIp, *to, std::move(packet)});
}

void Tap::SendGathered() {
    if (gathered_.empty()) return;
    gatheredOut_.clear();
    for (const Gathered& g : gathered_) gatheredOut_.push_back({g.packet.data(), g.packet.size(), g.to});
    // The socket is full: the send workers wait for room, each peer's
    // packets in order, while this thread goes back to the adapter.
    const size_t done = SendDatagrams(socket_, env_.log, gatheredOut_, nullptr);
    // SendDatagrams returns how many went out; the rest go to the workers in their order.
    for (size_t i = done; i < gathered_.size(); ++i)
        sendWorkers_.Queue(gathered_[i].peer, gathered_[i].to, std::move(gathered_[i].packet));
    // Packets moved to the workers above have no capacity left, which is how this test skips them.
    for (Gathered& g : gathered_)
        if (g.packet.capacity() != 0) spareSendBuffers_.push_back(std::move(g.packet));
    gathered_.clear();
}

void Tap::TapWriteThreadProc() {
    std::deque<Packet> batch;
    // WaitAny returns 1 for writeQueueEvent_. A stop, or any other result, ends the thread.
    while (platform::WaitAny({&writeStopEvent_, &writeQueueEvent_}, {}, platform::kWaitForever) == 1) {
        {
            std::lock_guard<std::mutex> lock(writeQueueLock_);
            // The event is reset and the whole queue taken under one lock, so a frame pushed later
            // sets the event again. Device writes then run without the lock.
            writeQueueEvent_.Reset();
            batch.swap(writeQueue_);
            // While writing_ is true, other threads queue behind this batch rather than write past
            // it.
            writing_ = !batch.empty();
        }
        // A failed write is logged and that frame dropped; the rest still go.
        for (const auto& frame : batch)
            if (!env_.adapter.WriteFrame(frame.data(), frame.size()))
                env_.log.Printf("Tap::TapWriteThreadProc, WriteFile unknown error");
        batch.clear();
        std::lock_guard<std::mutex> lock(writeQueueLock_);
        writing_ = false;
    }
    env_.log.Printf("TapWriteThread EXIT.\r\n");
}

void Tap::AddArpEntry(Ipv4 ip, const Mac& mac) { env_.adapter.AddNeighbor(ip, mac); }

void Tap::DeleteArpEntry(Ipv4 ip, const Mac& mac) { env_.adapter.DeleteNeighbor(ip, mac); }

void Tap::GetPhisicalIpMac() {
    // Keeps the physical interface's MAC and LAN IP for later use and logs both.
    platform::PhysicalAddress a = env_.host.GetPhysicalIpMac();
    physicalMac_ = a.mac;
    lanIp_ = a.ip;
    env_.log.Printf("physical mac: %s, ip: %s\r\n", MacText(physicalMac_).c_str(), IpText(lanIp_).c_str());
}

}  // namespace lumo::client
