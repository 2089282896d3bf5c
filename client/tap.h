// `Tap`: the client service's engine host. It owns what the state machines
// must not: the UDP socket through which the service talks to the server,
// to every peer and to the local shell; the threads; the virtual adapter;
// the clock; the name lookup of the server. It feeds the control plane
// (Engine) the datagrams that are not Data and the time, runs the data path
// (DataPath) on the threads that have the frames, and carries out what the
// engine asks (EngineHost).
//
// Threads (a fixed number, whatever the number of peers):
//   receive thread   reads the socket in batches: Data to the data path (the
//                    frames it gives are written to the adapter from here),
//                    everything else to the engine
//   check thread     once a second the engine's check round (Register, server
//                    watch, peer sweep), and the drop counts
//   send workers     kSendWorkers threads that send the Data packets the
//                    adapter read thread could not send at once (SendWorkers)
//   adapter threads  read frames -> Data packets sent; write queue -> adapter
//                    (AdapterPump)
//   service thread   start, restart, exit
//
// Locks, in the order they are taken (a thread holding one takes only locks
// further down the list):
//   engineLock_                the engine: every call into it
//   AdapterPump::threadsLock_  the adapter threads' handles
//   AdapterPump::readLock_     reading the adapter and sending what was read
//   the table lock             the network and peer tables (PeerTable): the
//                              data path takes it for every frame, so nothing
//                              that waits happens under it: the engine leaves
//                              its sends and system calls until it has let go
//   a send worker's lock, AdapterPump::writeLock_   each around its own queue
//   the log's lock             innermost; every thread logs
// A thread is joined with no lock held, except threadsLock_ while the
// adapter threads end, which neither of them takes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "client/adapter_pump.h"
#include "client/config.h"
#include "client/data_path.h"
#include "client/engine.h"
#include "client/peer_table.h"
#include "client/send_workers.h"
#include "platform/adapter.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/host.h"
#include "platform/log.h"
#include "platform/offloads.h"
#include "platform/registry.h"
#include "platform/socket_owner.h"
#include "platform/udp.h"
#include "protocol/build_version.h"
#include "protocol/packets.h"

namespace lumo::client {

constexpr const char* kLumoProgram = proto::update::kLumoFileName;
constexpr const char* kShellProgram = proto::update::kShellFileName;
constexpr int kSocketBufferBytes = 0x3C000;
// The receive side holds more: at LAN speed 0x3C000 bytes are about 2 ms of
// datagrams, and a receive thread that waited longer for a core lost up to a
// tenth of a TCP stream's packets (the sender's TCP then backs off). The
// kernel counts about 2.3 KB per full datagram read one by one (without UDP
// coalescing), so 4 MiB (8 MiB as the kernel doubles it) hold about 3600 of
// them: a burst of 2000 waits out a busy core; 2 MiB lost the tail of one.
constexpr int kReceiveBufferBytes = 4 << 20;
// The largest datagram the length field can describe: a RegisterRESP for a
// PC in several large networks exceeds 8192 bytes, and must still be read.
constexpr size_t kReceiveBuffer = 65536;
constexpr size_t kReceiveBatch = 16;

// What the engine host needs from its own host; main wires the real
// objects, tests their own (loopback addresses, a memory adapter, a manual
// clock).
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
    // Where the two client programs are: their versions are read there, and
    // updates written there and installed by the installer there.
    std::string programDir{};
    // The public key that signs updates (main reads it from the program's
    // own file); all zero: updates are refused.
    UpdateKey updateKey{};
    // Who owns the local sockets that send control commands; none: the
    // kernel's answers.
    platform::SocketOwners* socketOwners = nullptr;
    // The socket's offloads wanted (the adapter's are the adapter's).
    platform::Offloads offloads{};
};

class Tap final : private EngineHost {
public:
    explicit Tap(TapEnv env);
    ~Tap() override;
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    // ---- service entry
    // Reads the settings and resolves the server's name.
    void LoadConfig();
    // Finds and opens the adapter (after LoadConfig); false when the service
    // cannot run.
    bool OpenTapDevice();
    platform::Event& ExitEvent() { return exitEvent_; }
    platform::Event& RestartEvent() { return restartEvent_; }

    // ---- socket side
    // (Re)creates the socket and starts the receive and check threads.
    bool StartSocket();
    // Stops both threads, the send workers and the engine, and closes the
    // socket.
    void StopEngine();
    void StopTapThreads();
    // What the service does when the restart event is set: the adapter
    // threads and the socket side stop, and after a pause the socket side
    // starts again.
    void RestartSocketSide();
    // One datagram as the receive thread handles it, its frame written at
    // once.
    void Dispatch(std::span<uint8_t> packet, platform::Endpoint from);
    // One check round at time `now`.
    void CheckRound(uint32_t now);

    static Ipv4 ResolveServer(const std::string& text);

    // ---- what tests and the service read
    Ipv4 VirtualIp();
    const Mac& VirtualMac() const { return identity_.virtualMac; }
    bool Connected();
    uint16_t ServicePort() const { return identity_.servicePort; }
    platform::Endpoint ServerEndpoint();
    std::string Nickname();
    ConfiguredNetworks ConfiguredNetworksCopy();
    // Runs `f` on the network and peer tables under the table lock.
    template <typename F>
    auto WithTables(F f) {
        return table_.With(f);
    }

private:
    // EngineHost: called by the engine with engineLock_ held.
    void Send(std::span<const uint8_t> packet, platform::Endpoint to) override;
    void StartAdapter(Ipv4 ip) override;
    bool AdapterReady(Ipv4 ip) override;
    void AddNeighbor(Ipv4 ip, const Mac& mac) override { env_.adapter.AddNeighbor(ip, mac); }
    void DeleteNeighbor(Ipv4 ip, const Mac& mac) override { env_.adapter.DeleteNeighbor(ip, mac); }
    void DropQueued(Ipv4 peer) override { workers_.Discard(peer); }
    void RequestRestart() override { restartEvent_.Set(); }
    void RequestExit() override { exitEvent_.Set(); }
    bool WriteProgram(const std::string& name, std::span<const uint8_t> bytes) override;
    bool StartInstaller() override;

    // The calling thread's output of the data path.
    static DataOutput& ThreadOutput();
    // One datagram: to the engine, or through the data path into `out`.
    void Take(std::span<uint8_t> packet, platform::Endpoint from, DataOutput& out);
    // Writes, relays and probes what `out` holds, and empties it.
    void Deliver(DataOutput& out);
    void ReceiveThreadProc();
    void CheckThread();
    void GetPhisicalIpMac();

    TapEnv env_;
    platform::LinuxSocketOwners systemOwners_;
    Identity identity_;  // set before any thread runs

    // Socket and threads; the socket is replaced only while every thread
    // that uses it is stopped.
    platform::UdpSocket socket_;
    std::thread receiveThread_;
    std::thread checkThread_;
    platform::Event receiveStopEvent_;
    platform::Event checkStopEvent_;
    platform::Event exitEvent_;
    platform::Event restartEvent_;
    // The socket sends segmented, as far as the check round has seen.
    std::atomic<bool> segmentSends_{false};

    PeerTable table_;
    DataPath dataPath_{table_, env_.log};
    SendWorkers workers_{env_.log};
    AdapterPump pump_;
    std::mutex engineLock_;  // guards engine_: every call into it
    Engine engine_;
};

}  // namespace lumo::client
