// `Tap`: the one engine object of the client service. It owns the UDP socket
// through which the service talks to the server, to every peer and to the
// local shell; the receive thread that dispatches each datagram; the check
// thread that keeps the registration alive and ages peers; the peer send
// threads; the adapter's read and write threads; and every table the
// handlers work on.
//
// Threads (a fixed number, whatever the number of peers):
//   receive thread   all packet handling (network table, configured
//                    networks, peer table and nickname table change only here)
//   check thread     once a second: Register, server watch, peer sweep
//   send workers     kSendWorkers threads that send the Data packets the
//                    adapter read thread could not send at once (SendWorkers)
//   adapter threads  read frames -> peers (after waiting for the host to show
//                    the adapter's address); write queue -> adapter
//   service thread   start, restart, exit
//
// Hand-offs: a thread wake-up per frame costs more than the frame's own
// work, so the adapter read thread sends what it builds itself while the
// peer's send worker has nothing queued or in hand, and the receive thread
// writes received frames to the adapter itself while the write thread has
// none. The other thread takes over only what cannot go at once without
// waiting (and what comes behind it, so that the order stays). After a batch
// of datagrams the receive thread also reads what the adapter has for the
// peers right then (an answer to the frames it just wrote), if the read
// thread is not reading: tapReadLock_ lets one thread at a time read and
// send, so the frames leave in the order the adapter gave them.
//
// Locks, in the order they are taken (a thread holding one takes only locks
// further down the list):
//   adapterLock_      the adapter threads' handles (service and receive threads)
//   tapReadLock_      reading the adapter and sending what was read
//   peerLock_         the network and peer tables: the data path takes it for
//                     every frame, so nothing that waits happens under it (see
//                     TableLock); it is never held across a join or a send
//   a send worker's lock  its queue (SendWorkers)
//   configuredLock_, nicknameLock_, writeQueueLock_   each around its own data
//   the log's lock    innermost; every thread logs
// Nothing else is held while a thread is joined: adapterLock_ is, while the
// adapter threads end, but neither of them takes it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/config.h"
#include "client/packet_buffer.h"
#include "client/send_workers.h"
#include "platform/adapter.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/host.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/socket_owner.h"
#include "platform/udp.h"
#include "protocol/packets.h"

namespace lumo::client {

constexpr const char* kLumoProgram = "lumo";
constexpr const char* kShellProgram = "lumoSh";
constexpr int kSocketBufferBytes = 0x3C000;
// The receive side holds more: at LAN speed 0x3C000 bytes are about 2 ms of
// datagrams, and a receive thread that waited longer for a core lost up to a
// tenth of a TCP stream's packets (the sender's TCP then backs off).
constexpr int kReceiveBufferBytes = 2 << 20;
// The largest datagram the length field can describe: a RegisterRESP for a
// PC in several large networks exceeds 8192 bytes, and must still be read.
constexpr size_t kReceiveBuffer = 65536;
constexpr size_t kReceiveBatch = 16;
// Frames read from the adapter and sent in one call; also the most the
// receive thread reads between two batches of datagrams.
constexpr size_t kSendBatch = 16;
constexpr uint32_t kRegisterIntervalMs = 2000;
constexpr uint32_t kServerSilenceMs = 18000;
constexpr uint32_t kPeerProbeIdleMs = 2000;
constexpr uint32_t kPeerDeleteIdleMs = 20000;
constexpr uint32_t kCheckPeriodMs = 1000;
constexpr uint32_t kMaxReplySamples = 20;
constexpr uint32_t kProbeBackMs = 1000;
constexpr uint32_t kSequenceWindow = 240;
// Milliseconds from `then` to `now`, taken modulo 2^32 as the clock wraps;
// negative when `then` is the later one, as when another thread stamps a
// time after a round has read its clock.
inline int32_t Elapsed(uint32_t now, uint32_t then) { return static_cast<int32_t>(now - then); }

// Fixed and shared by every client: a Probe proves the network password by
// carrying it encrypted.
constexpr const char* kCheckText = "LumoVirtualLanCheckText-26";

// What the engine needs from its host; main wires the real objects, tests
// their own (loopback addresses, a memory adapter, a manual clock).
struct TapEnv {
    platform::Log& log;
    platform::Registry& registry;
    platform::Adapter& adapter;
    platform::HostInfo& host;
    const platform::Clock& clock;
    uint16_t servicePort = proto::kServicePort;
    Ipv4 bindIp = 0;  // all local addresses
    // Upper bound for the adapter to show its new address after it was given.
    uint32_t adapterReadyWaitMs = 8000;
    // Where the two client programs are, for their versions.
    std::string programDir{};
    // Who owns the local sockets that send control commands; none: the
    // kernel's answers.
    platform::SocketOwners* socketOwners = nullptr;
};

struct Peer {
    proto::PeerEntry entry;  // fixed for the record's life
    std::set<std::string> networks;  // the first names the network for Probes and Data
    uint8_t bestReceived = 0;
    uint8_t sendChannel = 0;
    uint32_t sendSequence = 0;
    uint32_t expectedSequence = 0;
    std::map<uint32_t, std::vector<uint8_t>> heldBack;  // out-of-order Data by sequence
    uint32_t lastProbeTime = 0;
    uint32_t lastSendTime = 0;
    uint32_t lastReceiveTime = 0;
    // Where its last Probe or ProbeReply came from: Data naming this peer
    // counts from there too (a NAT may show the peer at another address
    // than the server saw).
    platform::Endpoint heardAt{};
    uint32_t replySamples = 0;
    uint32_t sampleTimeTotal = 0;
};

// A network of the network table: what the last RegisterRESP listed (its
// lists kept in ascending order), this node's password for it, and its
// online peers.
struct NetworkRecord : proto::NetworkInfo {
    std::string password;
    uint32_t verified = 0;  // the password is known to be right
    std::map<Ipv4, Peer*> peers;
};

// Whether an ascending list holds `ip`.
inline bool Listed(const std::vector<Ipv4>& list, Ipv4 ip) { return std::binary_search(list.begin(), list.end(), ip); }

struct NicknameEntry {
    std::string nickname;
    std::string givenName;
};

class Tap {
public:
    // Holds peerLock_ for the control plane's work on the tables. What must
    // not wait under that lock - the adapter's neighbour entries, saving the
    // configured networks, datagrams to send - is kept here and done, in
    // that order, once the lock is released. Methods named ...Locked take one.
    class TableLock {
    public:
        explicit TableLock(Tap& tap) : tap_(tap), lock_(tap.peerLock_) {}
        ~TableLock();
        TableLock(const TableLock&) = delete;
        TableLock& operator=(const TableLock&) = delete;
        void Send(std::span<const uint8_t> packet, platform::Endpoint to);
        void AddNeighbor(Ipv4 ip, const Mac& mac) { added_.push_back({ip, mac}); }
        void DeleteNeighbor(Ipv4 ip, const Mac& mac) { deleted_.push_back({ip, mac}); }
        void SaveNetworks() { save_ = true; }

    private:
        Tap& tap_;
        std::unique_lock<std::mutex> lock_;
        std::vector<std::pair<std::vector<uint8_t>, platform::Endpoint>> sends_;
        std::vector<std::pair<Ipv4, Mac>> added_;
        std::vector<std::pair<Ipv4, Mac>> deleted_;
        bool save_ = false;
    };

    explicit Tap(TapEnv env);
    ~Tap();
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    // ---- service entry and configuration
    void LoadConfig();
    // False when the store could not be written.
    bool SaveNetworks();
    platform::Event& ExitEvent() { return exitEvent_; }
    platform::Event& RestartEvent() { return restartEvent_; }

    // ---- engine, socket and dispatch
    bool StartSocket();
    void StopEngine();
    bool Send(const uint8_t* data, size_t length, platform::Endpoint to);
    bool SendToServer(std::span<const uint8_t> packet);
    void Dispatch(std::span<uint8_t> packet, platform::Endpoint from);
    // One round of the check thread at time `now`.
    void CheckRound(uint32_t now);

    // ---- server session
    static Ipv4 ResolveServer(const std::string& text);
    void SendRegister();
    void OnRegisterResp(std::span<const uint8_t> packet, platform::Endpoint from);

    // ---- peers
    Peer* CreatePeerLocked(TableLock& lock, const proto::PeerEntry& entry, const std::string& network);
    void DeletePeerLocked(TableLock& lock, Peer* peer);
    void SendProbeLocked(TableLock& lock, Peer& peer, uint8_t reset);
    void OnProbeLocked(TableLock& lock, Peer& peer, std::span<const uint8_t> packet, platform::Endpoint from);
    void OnProbeReplyLocked(TableLock& lock, Peer& peer, std::span<const uint8_t> packet, platform::Endpoint from);
    void SendOnChannelLocked(TableLock& lock, Peer& peer, std::span<const uint8_t> packet);
    // Where a packet for `peer` goes by its channel byte; none for the LAN
    // channel of a peer without a LAN address.
    std::optional<platform::Endpoint> ChannelEndpoint(const Peer& peer, std::span<const uint8_t> packet) const;
    void ResetPeerLocked(Peer& peer);

    // ---- frame tunnel
    bool BuildData(Peer& peer, const NetworkRecord& network, std::span<const uint8_t> frame,
                   Packet& packet);
    void OnDataLocked(TableLock& lock, Peer& peer, const proto::DataHeader& header, std::span<const uint8_t> packet);
    // Hands the frames OnDataLocked decoded to the adapter; called without
    // the peer-table lock by the thread that dispatched them.
    void DeliverFrames();

    // ---- local control channel
    void OnControl(std::span<const uint8_t> packet, platform::Endpoint from);
    std::vector<uint8_t> BuildStateReport();

    // ---- virtual adapter
    bool OpenTapDevice();
    bool StartTapDevice();
    void StopTapThreads();
    bool IsAdapterReady();

    // ---- what tests and the shell-facing code read
    Ipv4 VirtualIp() const { return virtualIp_.load(); }
    const Mac& VirtualMac() const { return virtualMac_; }
    bool Connected() const { return connected_.load(); }
    uint16_t ServicePort() const { return env_.servicePort; }
    platform::Endpoint ServerEndpoint() const { return {serverIp_, serverPort_}; }
    std::string Nickname() const;
    ConfiguredNetworks ConfiguredNetworksCopy() const;
    // Runs `f` under the peer-table lock, for inspection.
    template <typename F>
    auto WithTables(F f) {
        std::lock_guard<std::mutex> lock(peerLock_);
        return f(networks_, peersByIp_);
    }

private:
    void ReceiveThreadProc();
    void CheckThread();
    void TapReadThreadProc();
    void TapWriteThreadProc();
    // Until the host shows the adapter's address, at most adapterReadyWaitMs;
    // false when the stop came first.
    bool WaitAdapterReady();

    Peer* FindPeerByIpLocked(Ipv4 ip);
    // Reads, builds and sends the frames the adapter has now, at most
    // `limit` (tapReadLock_ held); false when the read failed or the stop came.
    bool ReadAvailableFrames(size_t limit);
    void RouteFrame(std::span<const uint8_t> frame);
    void SendGathered();
    void DecodeDataLocked(Peer& peer, const proto::DataHeader& header, std::span<const uint8_t> packet);
    bool CompressData(std::span<const uint8_t> in, std::vector<uint8_t>& out);
    void SendProbeFanOutLocked(TableLock& lock, Peer& peer, std::vector<uint8_t>& packet);
    void SendToShell(std::span<const uint8_t> packet);
    bool FromServer(platform::Endpoint from) const;
    // Data naming `peer` as its sender counts only from the server or from
    // where that peer has been heard (peerLock_ held).
    bool HeardAtLocked(const Peer& peer, platform::Endpoint from) const;
    // A control command counts only from a local socket of root or of a
    // member of the group "lumo"; others are counted in the log.
    bool FromAllowedUser(platform::Endpoint from);
    // The local-control network commands (CreateNetwork to LeaveNetwork).
    void OnNetworkCommand(uint8_t command, std::span<const uint8_t> packet);
    void ClearTablesLocked(TableLock& lock);
    void AddArpEntry(Ipv4 ip, const Mac& mac);
    void DeleteArpEntry(Ipv4 ip, const Mac& mac);
    void GetPhisicalIpMac();

    TapEnv env_;
    platform::LinuxSocketOwners systemOwners_;
    platform::SocketOwners& owners_;

    // Socket and threads; replaced only while the threads are stopped.
    platform::UdpSocket socket_;
    SendWorkers sendWorkers_;
    std::thread receiveThread_;
    std::thread checkThread_;
    platform::Event receiveStopEvent_;
    platform::Event checkStopEvent_;
    platform::Event exitEvent_;
    platform::Event restartEvent_;

    // Times (clock milliseconds).
    std::atomic<uint32_t> socketStartTime_{0};
    std::atomic<uint32_t> lastReceiveTime_{0};
    std::atomic<uint32_t> lastSendTime_{0};
    std::atomic<uint32_t> lastRegisterTime_{0};
    std::atomic<uint32_t> lastRegisterRespTime_{0};
    std::atomic<bool> connected_{false};

    // Server, set by LoadConfig before any thread runs.
    std::string serverAddr_;
    Ipv4 serverIp_ = 0;
    uint16_t serverPort_ = 0;
    uint32_t mtu_ = 0;

    // Own addresses.
    Mac physicalMac_{};
    Mac virtualMac_{};
    std::atomic<Ipv4> virtualIp_{0};
    std::atomic<Ipv4> publicIp_{0};
    std::atomic<uint16_t> publicPort_{0};
    Ipv4 lanIp_ = 0;
    mutable std::mutex nicknameLock_;  // guards nickname_
    std::string nickname_;

    // Receive thread only.
    platform::Endpoint shellAddress_{};
    ConfiguredNetworks configured_;
    mutable std::mutex configuredLock_;  // guards configured_ against readers on other threads
    std::map<Ipv4, NicknameEntry> nicknames_;

    std::mutex peerLock_;  // guards networks_, peersByIp_, peersByMac_ and every Peer
    std::map<std::string, NetworkRecord> networks_;
    std::map<Ipv4, std::unique_ptr<Peer>> peersByIp_;  // owns the records
    // MAC -> the same records. Keyed by the six bytes, which sort as their
    // text does: a frame's lookup then formats and allocates nothing.
    std::map<Mac, Peer*> peersByMac_;

    // Adapter. The receive thread starts the two threads, the service thread
    // stops them; once stopped they stay stopped until the socket restarts.
    std::mutex adapterLock_;  // guards tapReadThread_, tapWriteThread_, adapterEnabled_
    std::thread tapReadThread_;
    std::thread tapWriteThread_;
    bool adapterEnabled_ = true;
    platform::Event readStopEvent_;
    platform::Event writeStopEvent_;
    // The adapter threads run: frames may be read and written by the
    // socket's receive thread too.
    std::atomic<bool> adapterRunning_{false};
    std::mutex writeQueueLock_;  // guards writeQueue_, writeQueueEvent_, writing_ and writeDropped_
    std::deque<Packet> writeQueue_;
    platform::Event writeQueueEvent_;
    bool writing_ = false;  // the write thread holds frames taken from the queue
    uint32_t writeDropped_ = 0;  // frames the full queue refused since the last report

    // Held by the one thread that reads the adapter and sends what it read;
    // guards readBuffer_, compressWork_, gathered_, gatheredOut_ and
    // spareSendBuffers_: the compressor's work memory, and the packets built
    // since the last send with where each goes.
    std::mutex tapReadLock_;
    std::vector<uint8_t> readBuffer_;
    std::vector<uint8_t> compressWork_;
    struct Gathered {
        Ipv4 peer = 0;
        platform::Endpoint to;
        Packet packet;
    };
    std::vector<Gathered> gathered_;
    std::vector<platform::OutDatagram> gatheredOut_;
    std::vector<Packet> spareSendBuffers_;

};

}  // namespace lumo::client
