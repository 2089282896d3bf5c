// The engine: socket, receive thread, check thread and dispatch.
#include "client/tap.h"

#include <lzo/lzo1x.h>

#include "platform/paths.h"
#include "protocol/build_version.h"
#include "protocol/wire.h"

namespace lumo::client {

using platform::Endpoint;

Tap::Tap(TapEnv env)
    : env_(env),
      owners_(env.socketOwners ? *env.socketOwners : systemOwners_),
      sendWorkers_(env_.log),
      readBuffer_(platform::kMaxFrame), compressWork_(LZO1X_1_MEM_COMPRESS) {
    static const bool lzoReady = lzo_init() == LZO_E_OK;
    (void)lzoReady;
    GetPhisicalIpMac();
    env_.log.Printf("FileVersion: lumo(%d), lumoSh(%d)\r\n",
                    static_cast<int>(ReadBuildVersion(platform::JoinPath(env_.programDir, kLumoProgram))),
                    static_cast<int>(ReadBuildVersion(platform::JoinPath(env_.programDir, kShellProgram))));
}

Tap::~Tap() {
    StopTapThreads();
    StopEngine();
}

void Tap::LoadConfig() {
    Config c = ReadConfig(env_.registry);
    serverAddr_ = c.serverAddr;
    serverIp_ = ResolveServer(c.serverAddr);
    serverPort_ = c.serverPort;
    mtu_ = c.mtu;
    {
        std::lock_guard<std::mutex> lock(nicknameLock_);
        nickname_ = c.nickname;
    }
    {
        std::lock_guard<std::mutex> lock(configuredLock_);
        configured_ = std::move(c.networks);
    }
    env_.log.Printf("server IP: %s : %d <%d>\r\n", IpText(serverIp_).c_str(), serverPort_,
                    static_cast<int>(configured_.size()));
}

bool Tap::SaveNetworks() {
    std::lock_guard<std::mutex> lock(configuredLock_);
    return client::SaveNetworks(env_.registry, configured_);
}

std::string Tap::Nickname() const {
    std::lock_guard<std::mutex> lock(nicknameLock_);
    return nickname_;
}

ConfiguredNetworks Tap::ConfiguredNetworksCopy() const {
    std::lock_guard<std::mutex> lock(configuredLock_);
    return configured_;
}

bool Tap::StartSocket() {
    {
        std::lock_guard<std::mutex> lock(adapterLock_);
        adapterEnabled_ = true;
    }
    socketStartTime_ = env_.clock.NowMs();
    socket_.Close();
    int error = 0;
    platform::UdpSocket s = platform::UdpSocket::Bind(env_.bindIp, env_.servicePort, &error);
    if (!s.valid()) {
        env_.log.Printf("bind(%d) ERROR: %d\r\n", env_.servicePort, error);
        return false;
    }
    if (int e = s.SetReceiveBuffer(kReceiveBufferBytes))
        env_.log.Printf("Tap::StartSocket, setsockopt SO_RCVBUF error: %d", e);
    if (int e = s.SetSendBuffer(kSocketBufferBytes))
        env_.log.Printf("Tap::StartSocket, setsockopt SO_SNDBUF error: %d", e);
    socket_ = std::move(s);
    // Port 0 asks for any free port (tests run many engines side by side);
    // the one the system chose is kept across restarts.
    if (env_.servicePort == 0) env_.servicePort = socket_.LocalPort();
    sendWorkers_.Start(socket_);
    SendRegister();
    env_.log.Printf("socket created at port: %d\r\n", env_.servicePort);
    receiveThread_ = std::thread(&Tap::ReceiveThreadProc, this);
    checkThread_ = std::thread(&Tap::CheckThread, this);
    return true;
}

Tap::TableLock::~TableLock() {
    lock_.unlock();
    for (const auto& [ip, mac] : deleted_) tap_.DeleteArpEntry(ip, mac);
    for (const auto& [ip, mac] : added_) tap_.AddArpEntry(ip, mac);
    if (save_) tap_.SaveNetworks();
    for (const auto& [packet, to] : sends_) tap_.Send(packet.data(), packet.size(), to);
}

void Tap::TableLock::Send(std::span<const uint8_t> packet, Endpoint to) {
    sends_.push_back({{packet.begin(), packet.end()}, to});
}

void Tap::StopEngine() {
    // The threads end first so that nothing uses the socket when it closes.
    if (receiveThread_.joinable()) {
        receiveStopEvent_.Set();
        receiveThread_.join();
    }
    receiveStopEvent_.Reset();
    connected_ = false;
    if (checkThread_.joinable()) {
        checkStopEvent_.Set();
        checkThread_.join();
    }
    checkStopEvent_.Reset();
    {
        TableLock lock(*this);
        ClearTablesLocked(lock);
    }
    sendWorkers_.Stop();
    socket_.Close();
}

void Tap::ClearTablesLocked(TableLock& lock) {
    networks_.clear();
    while (!peersByIp_.empty()) DeletePeerLocked(lock, peersByIp_.begin()->second.get());
}

bool Tap::Send(const uint8_t* data, size_t length, Endpoint to) {
    lastSendTime_ = env_.clock.NowMs();
    int error = 0;
    if (!socket_.SendTo(data, length, to, &error)) {
        // Peers' addresses come from outside: a bad one must not fill the log.
        env_.log.PrintfLimited("Tap::Send, sendto error: %d\r\n", error);
        return false;
    }
    return true;
}

bool Tap::SendToServer(std::span<const uint8_t> packet) {
    size_t length = proto::LengthField(packet);
    if (length > packet.size()) length = packet.size();
    return Send(packet.data(), length, {serverIp_, serverPort_});
}

bool Tap::FromServer(Endpoint from) const { return from.ip == serverIp_ && from.port == serverPort_; }

bool Tap::HeardAtLocked(const Peer& peer, Endpoint from) const {
    const proto::PeerEntry& e = peer.entry;
    return FromServer(from) || (from.ip == e.publicIp && from.port == e.publicPort) ||
           (e.lanIp != 0 && from.ip == e.lanIp && from.port == e.lanPort) ||
           (peer.heardAt.port != 0 && from == peer.heardAt);
}

void Tap::SendToShell(std::span<const uint8_t> packet) {
    // Before any ShellHello there is nowhere to send.
    if (shellAddress_.port == 0) return;
    Send(packet.data(), packet.size(), shellAddress_);
}

void Tap::ReceiveThreadProc() {
    env_.log.Printf("socket read thread created...\r\n");
    // Every datagram queued at a wake-up is read in one system call.
    std::vector<uint8_t> storage(kReceiveBatch * kReceiveBuffer);
    std::vector<platform::InDatagram> batch(kReceiveBatch);
    for (size_t i = 0; i < kReceiveBatch; ++i) {
        batch[i].buffer = storage.data() + i * kReceiveBuffer;
        batch[i].capacity = kReceiveBuffer;
    }
    for (;;) {
        int r = platform::WaitAny({&receiveStopEvent_, &exitEvent_}, {socket_.fd()}, platform::kWaitForever);
        if (r != 2) break;
        int error = 0;
        int n = socket_.RecvMany(batch, &error);
        if (n < 0) {
            env_.log.PrintfLimited("socket recvfrom error: %d\r\n", error);
            continue;
        }
        if (n > 0) lastReceiveTime_ = env_.clock.NowMs();
        for (int i = 0; i < n; ++i) {
            platform::InDatagram& d = batch[static_cast<size_t>(i)];
            if (d.truncated) {
                env_.log.PrintfLimited("socket recvfrom error: %d\r\n", EMSGSIZE);
                continue;
            }
            if (d.length > 0) Dispatch({d.buffer, d.length}, d.from);
        }
        // An answer to what was just written is often waiting already; sent
        // from here it leaves without waking the read thread. A batch's worth
        // at most, so that this thread gets back to its socket.
        if (n > 0 && adapterRunning_ && tapReadLock_.try_lock()) {
            std::lock_guard<std::mutex> lock(tapReadLock_, std::adopt_lock);
            ReadAvailableFrames(kSendBatch);
        }
    }
    env_.log.Printf("ReceiveThread EXIT.\r\n");
}

void Tap::Dispatch(std::span<uint8_t> packet, Endpoint from) {
    wire::Reader r(packet.data(), packet.size());
    const uint8_t command = r.U8(proto::hdr::kCommand);
    if (!r.ok()) return;
    switch (command) {
        case proto::kControlReply:
            // Only the server sends these (peers' notices come through it).
            if (FromServer(from)) SendToShell(packet);
            return;
        case proto::kRegisterResp:
            OnRegisterResp(packet, from);
            return;
        case proto::kProbe:
        case proto::kProbeReply: {
            Ipv4 sender = r.U32(proto::probe::kSenderIp);
            if (!r.ok()) return;
            TableLock lock(*this);
            Peer* peer = FindPeerByIpLocked(sender);
            if (!peer) return;
            if (command == proto::kProbe)
                OnProbeLocked(lock, *peer, packet, from);
            else
                OnProbeReplyLocked(lock, *peer, packet, from);
            return;
        }
        case proto::kData:
        case proto::kReserved: {
            if (!proto::DataHeaderValid(packet)) {
                env_.log.PrintfLimited("Invalid packet: size=%d, ver=%d\r\n", r.U16(proto::hdr::kLength),
                                       r.U8(proto::data::kVersion));
                return;
            }
            proto::DataHeader h;
            proto::ParseDataHeader(packet, h);
            // Only the network's password makes a frame: one in clear text
            // could come from anyone.
            if (command == proto::kData && !(h.flags & proto::data::kFlagEncrypted)) {
                env_.log.PrintfLimited("Packet: not encrypted, from %s:%d, dropped\r\n", IpText(from.ip).c_str(),
                                       from.port);
                return;
            }
            const Ipv4 receiver = h.receiverIp;
            const Ipv4 sender = h.senderIp;
            {
                TableLock lock(*this);
                Peer* peer = FindPeerByIpLocked(sender);
                if (receiver != virtualIp_.load()) {
                    // Relay for a known peer, on the channel the packet names,
                    // what its sender sent from where it has been heard.
                    Peer* target = FindPeerByIpLocked(receiver);
                    if (target && peer && HeardAtLocked(*peer, from)) {
                        packet[proto::data::kFlags] |= proto::data::kFlagRelayed;
                        SendOnChannelLocked(lock, *target, packet);
                    }
                    return;
                }
                if (!peer) {
                    env_.log.PrintfLimited("Packet: cannot locate source: %s, dst=%s, cmd=%d\r\n",
                                           IpText(sender).c_str(), IpText(receiver).c_str(), command);
                    return;
                }
                if (!HeardAtLocked(*peer, from)) {
                    env_.log.PrintfLimited("Packet: source %s not heard at %s:%d, dropped\r\n",
                                           IpText(sender).c_str(), IpText(from.ip).c_str(), from.port);
                    return;
                }
                peer->lastReceiveTime = env_.clock.NowMs();
                if (command == proto::kData) OnDataLocked(lock, *peer, h, packet);
            }
            // The adapter write happens outside the table lock, which the
            // adapter read thread needs for every frame it sends.
            DeliverFrames();
            return;
        }
        default:
            if (command > 100) OnControl(packet, from);
            return;
    }
}

void Tap::CheckThread() {
    while (platform::WaitAny({&checkStopEvent_}, {}, static_cast<int>(kCheckPeriodMs)) == platform::kWaitTimeout) {
        CheckRound(env_.clock.NowMs());
        env_.log.FlushLimited();
    }
    env_.log.Printf("CheckThread EXIT.\r\n");
}

void Tap::CheckRound(uint32_t now) {
    const int32_t limit = static_cast<int32_t>(kServerSilenceMs);
    const bool silent = connected_ ? (lastRegisterRespTime_ != 0 && Elapsed(now, lastRegisterRespTime_) > limit)
                                   : Elapsed(now, socketStartTime_) > limit;
    if (silent) {
        env_.log.Printf("Service need restart...\r\n");
        restartEvent_.Set();
        return;
    }
    if (Elapsed(now, lastRegisterTime_) > static_cast<int32_t>(kRegisterIntervalMs)) SendRegister();
    uint32_t writeDropped = 0;
    {
        std::lock_guard<std::mutex> lock(writeQueueLock_);
        std::swap(writeDropped, writeDropped_);
    }
    if (writeDropped != 0) env_.log.Printf("TapWriteQueue full, %u frames dropped\r\n", writeDropped);
    // Drops under a lasting overload are reported once a second, not once a
    // packet.
    for (const auto& [ip, dropped] : sendWorkers_.TakeDropped())
        env_.log.Printf("Peer: %s send queue full, %u packets dropped\r\n", IpText(ip).c_str(), dropped);
    TableLock lock(*this);
    std::vector<Peer*> idle;
    for (auto& [ip, peer] : peersByIp_) {
        // A reset peer (last receive time 0) goes unless a packet came first.
        const int32_t idleTime = Elapsed(now, peer->lastReceiveTime);
        if (peer->lastReceiveTime == 0 || idleTime > static_cast<int32_t>(kPeerDeleteIdleMs))
            idle.push_back(peer.get());
        else if (idleTime > static_cast<int32_t>(kPeerProbeIdleMs))
            SendProbeLocked(lock, *peer, 0);
    }
    for (Peer* peer : idle) DeletePeerLocked(lock, peer);
}

}  // namespace lumo::client
