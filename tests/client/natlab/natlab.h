// PCs and a coordination server on the simulated Internet (Net): each PC is
// the client service's real control plane (Engine) and data path (DataPath
// over a FrameCodec) sharing a PeerTable, hosted the way Tap hosts them but
// on the virtual clock: a check round every 1000 ms, a restart (stop, a
// pause, start) when the engine asks for one, a virtual adapter whose
// frames the test injects and collects. The server is the real Dispatcher
// with its SQLite file, fed virtual seconds, swept every 2 s, and can be
// stopped and started again on the same file. Settings, databases and logs
// live in one temporary directory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/data_path.h"
#include "client/engine.h"
#include "server/dispatcher.h"
#include "tests/client/natlab/net.h"

namespace lumo::natlab {

class Lab;

// What a test reads of one peer record.
struct PeerView {
    uint8_t sendChannel = 0;
    uint8_t bestReceived = 0;
    std::set<std::string> networks;
};

class Node final : private client::EngineHost {
public:
    Node(Lab& lab, std::string name, const Mac& physicalMac, const Mac& virtualMac, HostId host);
    ~Node() override;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    const std::string& name() const { return name_; }
    HostId host() const { return host_; }
    const Mac& virtualMac() const { return identity_.virtualMac; }

    // The service starts with the settings its registry holds, as after a
    // boot; PowerOff ends it (its state goes, its settings stay).
    void PowerOn();
    void PowerOff();

    bool Connected() const { return engine_ && engine_->Connected(); }
    Ipv4 VirtualIp() const { return engine_ ? engine_->VirtualIp() : 0; }
    client::ConfiguredNetworks Configured() const { return engine_ ? engine_->Configured() : client::ConfiguredNetworks{}; }
    std::optional<PeerView> Peer(Ipv4 ip);
    bool HasNetwork(const std::string& name);
    // The network's password is known to be right.
    bool Verified(const std::string& name);
    const std::map<Ipv4, Mac>& neighbors() const { return neighbors_; }
    int restarts() const { return restarts_; }

    // A datagram from the local shell (root's), and what the service sent it.
    void FromShell(std::span<const uint8_t> packet);
    const std::vector<std::vector<uint8_t>>& toShell() const { return toShell_; }
    // A network command as the shell builds it, for this PC.
    void Command(uint8_t code, const std::string& network, const std::string& password);

    // A frame the adapter gave: false when the data path had no route for
    // it or the adapter is not up.
    bool InjectFrame(std::span<const uint8_t> frame);
    // Frames the data path gave for the adapter, in order.
    const std::vector<std::vector<uint8_t>>& frames() const { return frames_; }
    // A frame of `size` bytes from this PC's adapter to `to`'s, numbered.
    std::vector<uint8_t> MakeFrame(const Node& to, uint32_t number, size_t size = 200) const;

    // The service's log so far.
    std::string LogText() const;

private:
    // EngineHost
    void Send(std::span<const uint8_t> packet, platform::Endpoint to) override;
    void StartAdapter(Ipv4 ip) override { adapterIp_ = ip; }
    bool AdapterReady(Ipv4 ip) override { return adapterIp_ == ip && ip != 0; }
    void AddNeighbor(Ipv4 ip, const Mac& mac) override { neighbors_[ip] = mac; }
    void DeleteNeighbor(Ipv4 ip, const Mac&) override { neighbors_.erase(ip); }
    void DropQueued(Ipv4) override {}
    void RequestRestart() override { restartAsked_ = true; }
    void RequestExit() override { exitAsked_ = true; }

    void StartSocket();
    void StopSocket();
    void Receive(std::span<uint8_t> packet, platform::Endpoint from);
    void ScheduleTick();
    // What the host does after each call into the engine.
    void AfterEngine();

    Lab& lab_;
    const std::string name_;
    const HostId host_;
    const std::string dir_;
    platform::Log log_;
    platform::Registry registry_;
    platform::FixedSocketOwners owners_{0};
    client::Identity identity_;
    // The service's run: replaced at each PowerOn.
    std::unique_ptr<client::PeerTable> table_;
    std::unique_ptr<client::DataPath> dataPath_;
    std::unique_ptr<client::Engine> engine_;
    client::FrameCodec codec_;
    client::DataOutput out_;
    client::Packet built_;
    uint64_t socketRun_ = 0;  // counts socket starts; a tick of an older run is void
    bool socketOpen_ = false;
    bool restartAsked_ = false;
    bool exitAsked_ = false;
    int restarts_ = 0;
    Ipv4 adapterIp_ = 0;  // 0: the adapter is down
    std::map<Ipv4, Mac> neighbors_;
    std::vector<std::vector<uint8_t>> toShell_;
    std::vector<std::vector<uint8_t>> frames_;
};

class ServerBox final : private server::Outbox {
public:
    ServerBox(Lab& lab, HostId host);
    ~ServerBox() override;

    platform::Endpoint endpoint() const;
    HostId host() const { return host_; }
    void Start();
    void Stop();
    server::Dispatcher& dispatcher() { return *dispatcher_; }
    std::string LogText() const;

private:
    int SendTo(std::span<const uint8_t> packet, platform::Endpoint to) override;
    int64_t Seconds() const;
    void ScheduleSweep();

    Lab& lab_;
    const HostId host_;
    platform::Log log_;
    std::unique_ptr<server::Dispatcher> dispatcher_;
    uint64_t run_ = 0;
};

class Lab {
public:
    static constexpr uint16_t kServerPort = 11118;
    static constexpr uint16_t kShellPort = 5000;

    // `startMs`: where the engines' clocks start; near 2^32 a run crosses
    // their wrap.
    explicit Lab(uint64_t seed, uint64_t startMs = 1'000'000);
    ~Lab();

    Net& net() { return net_; }
    const std::string& dir() const { return dir_; }
    ServerBox& server() { return *server_; }

    NatId AddNat(Ipv4 publicIp) { return net_.AddNat(publicIp); }
    // A PC at `address` behind `nat` (none: a public address); it powers on
    // within a second. Its adapter's MAC is its own unless `virtualMac`
    // names one (a cloned machine's).
    Node& AddNode(const std::string& name, Ipv4 address, std::optional<NatId> nat, Cable cable = {},
                  std::optional<Mac> virtualMac = std::nullopt);

    void Run(uint64_t ms) { net_.RunUntil(net_.now() + ms); }
    bool RunUntil(const std::function<bool()>& done, uint64_t limitMs) { return net_.RunUntil(done, limitMs); }

    // Every log of the lab, for a failing test to show.
    std::string Logs() const;

private:
    Net net_;
    std::string dir_;
    std::unique_ptr<ServerBox> server_;
    std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace lumo::natlab
