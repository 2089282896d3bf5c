#include "client/tap.h"

#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/whole_file.h"
#include "protocol/build_version.h"
#include "protocol/wire.h"

namespace lumo::client {

using platform::Endpoint;

namespace {

// The pause between the end of the socket side and its new start.
constexpr int kRestartPauseMs = 300;

bool IsData(uint8_t command) { return command == proto::kData || command == proto::kReserved; }

}  // namespace

Tap::Tap(TapEnv env)
    : env_(env),
      pump_(env_.adapter, env_.log, dataPath_, workers_, socket_, env_.clock, env_.adapterReadyWaitMs),
      engine_(*this, env_.log, env_.registry, env_.socketOwners ? *env_.socketOwners : systemOwners_, table_) {
    identity_.servicePort = env_.servicePort;
    identity_.bindIp = env_.bindIp;
    GetPhisicalIpMac();
    engine_.SetIdentity(identity_);
    UpdateSettings update;
    update.lumoVersion = ReadBuildVersion(platform::JoinPath(env_.programDir, kLumoProgram));
    update.shellVersion = ReadBuildVersion(platform::JoinPath(env_.programDir, kShellProgram));
    update.key = env_.updateKey;
    update.failed = proto::update::ReadFailedVersions(platform::JoinPath(env_.programDir, proto::update::kFailedUpdates));
    env_.log.Printf("FileVersion: lumo(%d), lumoSh(%d)\r\n", static_cast<int>(update.lumoVersion),
                    static_cast<int>(update.shellVersion));
    engine_.ConfigureUpdates(update, env_.clock.NowMs());
}

Tap::~Tap() {
    StopTapThreads();
    StopEngine();
}

Ipv4 Tap::ResolveServer(const std::string& text) {
    if (text.empty()) return 0;
    if (std::isalpha(static_cast<unsigned char>(text[0]))) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* result = nullptr;
        if (::getaddrinfo(text.c_str(), nullptr, &hints, &result) != 0 || !result) return 0;
        Ipv4 ip = ntohl(reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr);
        ::freeaddrinfo(result);
        return ip;
    }
    return ParseIpv4(text).value_or(0);
}

void Tap::LoadConfig() {
    Config c = ReadConfig(env_.registry);
    const Endpoint server{ResolveServer(c.serverAddr), c.serverPort};
    std::lock_guard<std::mutex> lock(engineLock_);
    engine_.Configure(c, server);
    env_.log.Printf("server IP: %s : %d <%d>\r\n", IpText(server.ip).c_str(), server.port,
                    static_cast<int>(c.networks.size()));
}

bool Tap::OpenTapDevice() {
    LoadConfig();
    std::vector<std::string> candidates = env_.adapter.Discover(platform::kAdapterComponentId);
    if (candidates.empty()) {
        env_.log.Printf("虚拟网卡驱动未安装.\r\n");
        return false;
    }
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
    if (index == 0) {
        env_.log.Printf("无法定位虚拟网卡\r\n");
        return false;
    }
    env_.log.Printf("devIdx=%d, devGUID=%s, devName=%s\r\n", static_cast<int>(index), name.c_str(), name.c_str());
    identity_.virtualMac = env_.adapter.GetMac().value_or(Mac{});
    env_.log.Printf("Virtual MAC: %s\r\n", MacText(identity_.virtualMac).c_str());
    std::lock_guard<std::mutex> lock(engineLock_);
    engine_.SetIdentity(identity_);
    return true;
}

void Tap::GetPhisicalIpMac() {
    platform::PhysicalAddress a = env_.host.GetPhysicalIpMac();
    identity_.physicalMac = a.mac;
    identity_.lanIp = a.ip;
    env_.log.Printf("physical mac: %s, ip: %s\r\n", MacText(a.mac).c_str(), IpText(a.ip).c_str());
}

bool Tap::StartSocket() {
    pump_.Enable();
    socket_.Close();
    int error = 0;
    platform::UdpSocket s = platform::UdpSocket::Bind(env_.bindIp, identity_.servicePort, &error);
    if (!s.valid()) {
        env_.log.Printf("bind(%d) ERROR: %d\r\n", identity_.servicePort, error);
        return false;
    }
    if (int e = s.SetReceiveBuffer(kReceiveBufferBytes))
        env_.log.Printf("Tap::StartSocket, setsockopt SO_RCVBUF error: %d", e);
    if (int e = s.SetSendBuffer(kSocketBufferBytes))
        env_.log.Printf("Tap::StartSocket, setsockopt SO_SNDBUF error: %d", e);
    // Each where the kernel offers it; what is in use is in the log.
    platform::Offloads inUse = env_.adapter.OffloadsInUse();
    inUse.udpSegments = env_.offloads.udpSegments && s.EnableSendSegmentation();
    inUse.udpCoalesce = env_.offloads.udpCoalesce && s.EnableReceiveCoalescing();
    env_.log.Printf("offloads: %s\r\n", platform::OffloadsText(inUse).c_str());
    segmentSends_ = inUse.udpSegments;
    socket_ = std::move(s);
    // Port 0 asks for any free port (tests run many engines side by side);
    // the one the system chose is kept across restarts.
    if (identity_.servicePort == 0) identity_.servicePort = socket_.LocalPort();
    workers_.Start(socket_);
    {
        std::lock_guard<std::mutex> lock(engineLock_);
        engine_.SetIdentity(identity_);
        engine_.Start(env_.clock.NowMs());
    }
    env_.log.Printf("socket created at port: %d\r\n", identity_.servicePort);
    receiveThread_ = std::thread(&Tap::ReceiveThreadProc, this);
    checkThread_ = std::thread(&Tap::CheckThread, this);
    return true;
}

void Tap::StopEngine() {
    // The threads end first so that nothing uses the socket when it closes.
    if (receiveThread_.joinable()) {
        receiveStopEvent_.Set();
        receiveThread_.join();
    }
    receiveStopEvent_.Reset();
    if (checkThread_.joinable()) {
        checkStopEvent_.Set();
        checkThread_.join();
    }
    checkStopEvent_.Reset();
    {
        std::lock_guard<std::mutex> lock(engineLock_);
        engine_.Stop(env_.clock.NowMs());
    }
    workers_.Stop();
    socket_.Close();
}

void Tap::StopTapThreads() { pump_.Stop(); }

void Tap::RestartSocketSide() {
    restartEvent_.Reset();
    env_.log.Printf("Service restart.\r\n");
    StopTapThreads();
    StopEngine();
    platform::WaitAny({&exitEvent_}, {}, kRestartPauseMs);
    StartSocket();
}

void Tap::Send(std::span<const uint8_t> packet, Endpoint to) {
    int error = 0;
    // Peers' addresses come from outside: a bad one must not fill the log.
    if (!socket_.SendTo(packet.data(), packet.size(), to, &error))
        env_.log.PrintfLimited("Tap::Send, sendto error: %d\r\n", error);
}

bool Tap::WriteProgram(const std::string& name, std::span<const uint8_t> bytes) {
    int error = 0;
    // Written whole under another name and renamed: the installer never
    // finds a half-written program.
    if (platform::WriteFileAtomically(platform::JoinPath(env_.programDir, name), bytes, 0755, &error)) return true;
    env_.log.Printf("Update: %s cannot be written: %s\r\n", name.c_str(), std::strerror(error));
    return false;
}

bool Tap::StartInstaller() {
    int error = 0;
    // The installer keeps its own log beside the programs; what it prints
    // would only repeat it.
    if (platform::SpawnDetached({platform::JoinPath(env_.programDir, proto::update::kInstallerProgram), "/update"},
                                "/dev/null", &error))
        return true;
    env_.log.Printf("Update: %s cannot be started: %s\r\n", proto::update::kInstallerProgram, std::strerror(error));
    return false;
}

void Tap::StartAdapter(Ipv4 ip) { pump_.Start(ip, identity_.virtualMac, engine_.Mtu()); }

bool Tap::AdapterReady(Ipv4 ip) { return env_.adapter.HasAddress(identity_.virtualMac, ip); }

void Tap::Dispatch(std::span<uint8_t> packet, Endpoint from) {
    DataOutput& out = ThreadOutput();
    Take(packet, from, out);
    Deliver(out);
}

DataOutput& Tap::ThreadOutput() {
    // The data path, per thread: its codec and its buffers keep their memory.
    thread_local DataOutput out;
    return out;
}

void Tap::Take(std::span<uint8_t> packet, Endpoint from, DataOutput& out) {
    const uint32_t now = env_.clock.NowMs();
    if (!IsData(proto::CommandOf(packet))) {
        std::lock_guard<std::mutex> lock(engineLock_);
        engine_.Receive(packet, from, now);
        return;
    }
    thread_local FrameCodec codec;
    dataPath_.Receive(codec, packet, from, now, out);
}

void Tap::Deliver(DataOutput& out) {
    // No lock held: the adapter write, the relays and the reset Probes.
    pump_.Write(out.frames, out.spares);
    for (const auto& [relayed, to] : out.relays) Send(relayed, to);
    if (!out.resets.empty()) {
        std::lock_guard<std::mutex> lock(engineLock_);
        const uint32_t now = env_.clock.NowMs();
        for (Ipv4 peer : out.resets) engine_.ProbeWithReset(peer, now);
    }
    out.Clear();
}

void Tap::ReceiveThreadProc() {
    env_.log.Printf("socket read thread created...\r\n");
    // Every datagram queued at a wake-up is read in one system call, and
    // the frames they carry go to the adapter together, so that frames of
    // one TCP flow can be joined.
    std::vector<uint8_t> storage(kReceiveBatch * kReceiveBuffer);
    std::vector<platform::InDatagram> batch(kReceiveBatch);
    for (size_t i = 0; i < kReceiveBatch; ++i) {
        batch[i].buffer = storage.data() + i * kReceiveBuffer;
        batch[i].capacity = kReceiveBuffer;
    }
    DataOutput& out = ThreadOutput();
    for (;;) {
        int r = platform::WaitAny({&receiveStopEvent_, &exitEvent_}, {socket_.fd()}, platform::kWaitForever);
        if (r != 2) break;
        int error = 0;
        int n = socket_.RecvMany(batch, &error);
        if (n < 0) {
            env_.log.PrintfLimited("socket recvfrom error: %d\r\n", error);
            continue;
        }
        for (int i = 0; i < n; ++i) {
            platform::InDatagram& d = batch[static_cast<size_t>(i)];
            if (d.truncated) {
                env_.log.PrintfLimited("socket recvfrom error: %d\r\n", EMSGSIZE);
                continue;
            }
            platform::ForEachDatagram(d, [&](std::span<uint8_t> datagram) { Take(datagram, d.from, out); });
        }
        Deliver(out);
        // An answer to what was just written is often waiting already; sent
        // from here it leaves without waking the read thread. A batch's worth
        // at most, so that this thread gets back to its socket.
        if (n > 0) pump_.ReadIfIdle(kSendBatch);
    }
    env_.log.Printf("ReceiveThread EXIT.\r\n");
}

void Tap::CheckThread() {
    while (platform::WaitAny({&checkStopEvent_}, {}, static_cast<int>(kCheckPeriodMs)) == platform::kWaitTimeout) {
        CheckRound(env_.clock.NowMs());
        env_.log.FlushLimited();
    }
    env_.log.Printf("CheckThread EXIT.\r\n");
}

void Tap::CheckRound(uint32_t now) {
    {
        std::lock_guard<std::mutex> lock(engineLock_);
        engine_.Tick(now);
    }
    // The kernel refuses segmented sends where the way out cannot checksum
    // them; the socket then sends one by one, and the log says so once.
    if (segmentSends_ && !socket_.SendSegmentation()) {
        segmentSends_ = false;
        env_.log.Printf("udp-segments: refused by the kernel; datagrams are sent one by one\r\n");
    }
    // Drops under a lasting overload are reported once a second, not once a
    // packet.
    if (uint32_t dropped = pump_.TakeWriteDropped())
        env_.log.Printf("TapWriteQueue full, %u frames dropped\r\n", dropped);
    for (const auto& [ip, dropped] : workers_.TakeDropped())
        env_.log.Printf("Peer: %s send queue full, %u packets dropped\r\n", IpText(ip).c_str(), dropped);
}

Ipv4 Tap::VirtualIp() {
    std::lock_guard<std::mutex> lock(engineLock_);
    return engine_.VirtualIp();
}

bool Tap::Connected() {
    std::lock_guard<std::mutex> lock(engineLock_);
    return engine_.Connected();
}

Endpoint Tap::ServerEndpoint() {
    std::lock_guard<std::mutex> lock(engineLock_);
    return engine_.Server();
}

std::string Tap::Nickname() {
    std::lock_guard<std::mutex> lock(engineLock_);
    return engine_.Nickname();
}

ConfiguredNetworks Tap::ConfiguredNetworksCopy() {
    std::lock_guard<std::mutex> lock(engineLock_);
    return engine_.Configured();
}

}  // namespace lumo::client
