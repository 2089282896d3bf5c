/*
 * Runs client engines and the coordination server's dispatcher together on a simulated network
 * inside one process, with no threads: every tick, sweep and restart pause is a callback queued on
 * the network's timeline with At. A Lab owns the network, a temporary directory, one ServerBox and
 * the Nodes; each Node has its own directory, log file and a registry pointing at the server. A
 * Node calls its Engine directly and runs AfterEngine after each call to carry out a pending exit
 * or restart. Node and ServerBox bump a run counter on each start and stop, so callbacks queued
 * for an earlier run do nothing.
 */
#include "tests/client/natlab/natlab.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "protocol/wire.h"

namespace lumo::natlab {

namespace {

// All nodes use the same service port; their host addresses tell them apart.
constexpr uint16_t kServicePort = proto::kServicePort;
// What Tap waits between the end of the socket side and its new start.
constexpr uint32_t kRestartPauseMs = 300;
// The server's clock: seconds since 1970 at the lab's time 0.
constexpr int64_t kServerEpoch = 1'800'000'000;
constexpr Ipv4 kServerIp = MakeIpv4(198, 19, 0, 1);

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string MakeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "natlab-XXXXXX").string();
    // mkdtemp fills in the X's in place; on failure dir_ stays empty and the Lab destructor skips
    // removal.
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

}  // namespace

// ---- Node

Node::Node(Lab& lab, std::string name, const Mac& physicalMac, const Mac& virtualMac, HostId host)
    : lab_(lab),
      name_(std::move(name)),
      host_(host),
      dir_(platform::JoinPath(lab.dir(), name_)),
      log_(platform::Log::Console::kNone, false, lab.net().clock()),
      registry_(platform::JoinPath(dir_, "registry")) {
    std::filesystem::create_directories(dir_);
    log_.OpenFile(platform::JoinPath(dir_, "lumo.log"), true);
    identity_.physicalMac = physicalMac;
    identity_.virtualMac = virtualMac;
    identity_.lanIp = lab.net().Address(host);
    identity_.servicePort = kServicePort;
    const platform::Endpoint server = lab.server().endpoint();
    registry_.SetString(client::kConfigKey, "serverAddr", IpText(server.ip));
    registry_.SetDword(client::kConfigKey, "serverPort", server.port);
    registry_.SetString(client::kConfigKey, "nickname", name_);
}

Node::~Node() { PowerOff(); }

void Node::PowerOn() {
    // A second PowerOn is ignored. The peer table comes first because the data path and engine are
    // built on references to it.
    if (engine_) return;
    table_ = std::make_unique<client::PeerTable>();
    dataPath_ = std::make_unique<client::DataPath>(*table_, log_);
    engine_ = std::make_unique<client::Engine>(static_cast<client::EngineHost&>(*this), log_, registry_, owners_, *table_);
    const client::Config config = client::ReadConfig(registry_);
    engine_->Configure(config, {ParseIpv4(config.serverAddr).value_or(0), config.serverPort});
    StartSocket();
}

void Node::PowerOff() {
    if (!engine_) return;
    if (socketOpen_) StopSocket();
    // Teardown runs in reverse order so nothing outlives the table it refers to.
    engine_.reset();
    dataPath_.reset();
    table_.reset();
}

void Node::StartSocket() {
    socketOpen_ = true;
    // A new run number makes ticks and restart starts queued for the previous run return without
    // effect.
    ++socketRun_;
    // The receive handler is in place before Start, so a reply to the first Register has somewhere
    // to land.
    lab_.net().Open(host_, kServicePort, [this](std::span<uint8_t> p, platform::Endpoint from) { Receive(p, from); });
    engine_->SetIdentity(identity_);
    engine_->Start(lab_.net().clock().NowMs());
    AfterEngine();
    ScheduleTick();
}

void Node::StopSocket() {
    // A zero adapter address makes InjectFrame refuse until the adapter is started again.
    adapterIp_ = 0;
    socketOpen_ = false;
    ++socketRun_;
    lab_.net().Close(host_);
    engine_->Stop(lab_.net().clock().NowMs());
    AfterEngine();
}

void Node::ScheduleTick() {
    // The check thread's rounds drift a little with the work done in them.
    const uint64_t period = client::kCheckPeriodMs + lab_.net().rng()() % 5;
    lab_.net().At(lab_.net().now() + period, [this, run = socketRun_] {
        if (!engine_ || run != socketRun_) return;
        engine_->Tick(lab_.net().clock().NowMs());
        AfterEngine();
        // If the Tick caused a restart, StopSocket has bumped socketRun_ and the restarted socket
        // schedules its own chain, so this one ends here.
        if (run == socketRun_) ScheduleTick();
    });
}

void Node::AfterEngine() {
    if (exitAsked_) {
        exitAsked_ = false;
        // PowerOff destroys the engine, so nothing else may run after it in this call.
        PowerOff();
        return;
    }
    if (!restartAsked_) return;
    // What Tap::RestartSocketSide does: stop the socket side, pause, start.
    restartAsked_ = false;
    ++restarts_;
    log_.Printf("Service restart.\r\n");
    StopSocket();
    // The run number is captured after StopSocket, so a power-off or another restart within the
    // 300 ms cancels this start.
    lab_.net().At(lab_.net().now() + kRestartPauseMs, [this, run = socketRun_] {
        if (engine_ && run == socketRun_) StartSocket();
    });
}

void Node::Send(std::span<const uint8_t> packet, platform::Endpoint to) {
    if (!socketOpen_) return;
    if ((to.ip >> 24) == 127) {
        toShell_.emplace_back(packet.begin(), packet.end());
        return;
    }
    lab_.net().Send(host_, kServicePort, packet, to);
}

void Node::Receive(std::span<uint8_t> packet, platform::Endpoint from) {
    if (!engine_) return;
    const uint32_t now = lab_.net().clock().NowMs();
    const uint8_t command = proto::CommandOf(packet);
    // Everything but Data and the reserved code goes to the engine; those two take the data path,
    // which does not pass through the engine.
    if (command != proto::kData && command != proto::kReserved) {
        engine_->Receive(packet, from, now);
        AfterEngine();
        return;
    }
    // As Tap::Dispatch: the data path, then the adapter, the relays and the
    // reset Probes with no lock held.
    out_.Clear();
    // out_ is reused across calls; each decoded frame is copied into frames_ and its buffer handed
    // back to spares for the next packet.
    dataPath_->Receive(codec_, packet, from, now, out_);
    for (client::Packet& frame : out_.frames) {
        frames_.emplace_back(frame.begin(), frame.end());
        out_.spares.push_back(std::move(frame));
    }
    out_.frames.clear();
    // Relays go through Send, so they are dropped while the socket is closed.
    for (const auto& [relayed, to] : out_.relays) Send(relayed, to);
    for (Ipv4 peer : out_.resets) {
        // A reset Probe can end in PowerOff through AfterEngine, so the loop stops once the engine
        // is gone.
        if (!engine_) break;
        engine_->ProbeWithReset(peer, now);
        AfterEngine();
    }
}

void Node::FromShell(std::span<const uint8_t> packet) {
    if (!engine_) return;
    engine_->Receive(packet, {platform::kLoopback, Lab::kShellPort}, lab_.net().clock().NowMs());
    AfterEngine();
}

void Node::Command(uint8_t code, const std::string& network, const std::string& password) {
    proto::NetCommand c{code, identity_.virtualMac, VirtualIp(), {}, 0, network, password};
    // Create and update commands carry network settings and need the larger builder, here with
    // empty settings.
    const bool withSettings = code == proto::kCreateNetwork || code == proto::kUpdateNetwork;
    FromShell(withSettings ? proto::BuildNetworkUpdate(c, {}) : proto::BuildNetCommand(c));
}

bool Node::InjectFrame(std::span<const uint8_t> frame) {
    // Frames are refused while powered off or before the adapter has an address.
    if (!engine_ || adapterIp_ == 0) return false;
    auto route = dataPath_->BuildData(codec_, frame, lab_.net().clock().NowMs(), built_);
    if (!route) return false;
    Send(built_, route->to);
    return true;
}

// Destination MAC at 0, source at 6, the frame number at 14 and from byte 18 the pattern
// i*7+number: for number 3, byte 18 is 129; bytes 12 and 13 stay zero.
std::vector<uint8_t> Node::MakeFrame(const Node& to, uint32_t number, size_t size) const {
    std::vector<uint8_t> f(size);
    wire::Writer w(f);
    w.Bytes(0, to.virtualMac().data(), 6);
    w.Bytes(6, virtualMac().data(), 6);
    w.U32(14, number);
    for (size_t i = 18; i < size; ++i) f[i] = static_cast<uint8_t>(i * 7 + number);
    return f;
}

std::optional<PeerView> Node::Peer(Ipv4 ip) {
    if (!table_) return std::nullopt;
    return table_->With([&](auto&, auto& peers) -> std::optional<PeerView> {
        auto it = peers.find(ip);
        if (it == peers.end()) return std::nullopt;
        // The view copies the peer's fields out of the With callback so no reference into the
        // table escapes.
        return PeerView{it->second->sendChannel, it->second->bestReceived, it->second->networks};
    });
}

bool Node::HasNetwork(const std::string& name) {
    return table_ && table_->With([&](auto& networks, auto&) { return networks.count(name) > 0; });
}

bool Node::Verified(const std::string& name) {
    return table_ && table_->With([&](auto& networks, auto&) {
        auto it = networks.find(name);
        return it != networks.end() && it->second.verified == 1;
    });
}

std::string Node::LogText() const { return ReadFile(platform::JoinPath(dir_, "lumo.log")); }

// ---- ServerBox

ServerBox::ServerBox(Lab& lab, HostId host)
    : lab_(lab), host_(host), log_(platform::Log::Console::kNone, false, lab.net().clock()) {
    log_.OpenFile(platform::JoinPath(lab.dir(), server::kLogFile), true);
}

ServerBox::~ServerBox() { Stop(); }

platform::Endpoint ServerBox::endpoint() const { return {lab_.net().Address(host_), Lab::kServerPort}; }

int64_t ServerBox::Seconds() const { return kServerEpoch + static_cast<int64_t>(lab_.net().now() / 1000); }

void ServerBox::Start() {
    if (dispatcher_) return;
    dispatcher_ = std::make_unique<server::Dispatcher>(static_cast<server::Outbox&>(*this), log_);
    dispatcher_->Start(platform::JoinPath(lab_.dir(), server::kDatabaseFile), Seconds());
    lab_.net().Open(host_, Lab::kServerPort, [this](std::span<uint8_t> p, platform::Endpoint from) {
        dispatcher_->ProcessReceived(p, from, Seconds());
    });
    // The run number lets a pending sweep from an earlier start see that it is stale.
    ++run_;
    ScheduleSweep();
}

void ServerBox::Stop() {
    if (!dispatcher_) return;
    // The port closes before the dispatcher goes, so no packet reaches a destroyed dispatcher.
    lab_.net().Close(host_);
    dispatcher_->Stop();
    dispatcher_.reset();
    ++run_;
}

void ServerBox::ScheduleSweep() {
    // The server's main loop: an idle sweep every 2 s.
    lab_.net().At(lab_.net().now() + 2000, [this, run = run_] {
        if (!dispatcher_ || run != run_) return;
        dispatcher_->IdleSweep(Seconds());
        ScheduleSweep();
    });
}

int ServerBox::SendTo(std::span<const uint8_t> packet, platform::Endpoint to) {
    lab_.net().Send(host_, Lab::kServerPort, packet, to);
    return 0;
}

std::string ServerBox::LogText() const { return ReadFile(platform::JoinPath(lab_.dir(), server::kLogFile)); }

// ---- Lab

Lab::Lab(uint64_t seed, uint64_t startMs) : net_(seed, startMs), dir_(MakeTempDir()) {
    // The server host has no NAT and a default cable; it starts at once, before any node.
    server_ = std::make_unique<ServerBox>(*this, net_.AddHost(kServerIp, std::nullopt, Cable{}));
    server_->Start();
}

Lab::~Lab() {
    nodes_.clear();
    server_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

Node& Lab::AddNode(const std::string& name, Ipv4 address, std::optional<NatId> nat, Cable cable,
                   std::optional<Mac> virtualMac) {
    const HostId host = net_.AddHost(address, nat, cable);
    // Nodes are numbered from 1: the third gets 02:BB:00:00:00:03 and, unless given one, virtual
    // MAC 02:AA:00:00:00:03.
    const uint8_t index = static_cast<uint8_t>(nodes_.size() + 1);
    nodes_.push_back(std::make_unique<Node>(*this, name, Mac{0x02, 0xBB, 0, 0, 0, index},
                                            virtualMac.value_or(Mac{0x02, 0xAA, 0, 0, 0, index}), host));
    Node& node = *nodes_.back();
    // PCs do not boot in step: their check rounds fall at different times.
    net_.At(net_.now() + net_.rng()() % client::kCheckPeriodMs, [&node] { node.PowerOn(); });
    return node;
}

std::string Lab::Logs() const {
    std::string all = "---- server\n" + server_->LogText();
    for (const auto& n : nodes_) all += "---- " + n->name() + "\n" + n->LogText();
    return all;
}

}  // namespace lumo::natlab
