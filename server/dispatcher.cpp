/*
 * The dispatcher's core: loading at start-up, shutdown, routing each datagram to its handler, the
 * idle sweep, and the helpers the handlers share. Start opens the database and loads peers, then
 * networks, then nicknames; each stage runs only when the one before it read without error, and
 * reconciliation runs only after all three. Every public entry point takes mutex_ before touching
 * any state. Handlers identify their sender with SenderLocked, store a change through WriteLocked
 * before applying it to memory, and answer through the Outbox.
 */
#include "server/dispatcher.h"

#include <charconv>
#include <utility>

#include "protocol/packets.h"

namespace lumo::server {

using namespace lumo::proto;

Dispatcher::Dispatcher(Outbox& outbox, platform::Log& log) : outbox_(outbox), log_(log) {
    // The two slots get fixed ids and names here; FileLocked finds a slot by id, so any other id
    // gets no record.
    files_[0].id = update::kLumoFileId;
    files_[0].name = update::kLumoFileName;
    files_[1].id = update::kShellFileId;
    files_[1].name = update::kShellFileName;
}

void Dispatcher::Start(const std::string& databasePath, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Loading is attempted even when the open failed.
    if (db_.Open(databasePath))
        db_.CreateTables();
    else
        log_.Printf("Can not open sqlite3 database: %s\r\n", databasePath.c_str());
    LoadLocked(now);
}

void Dispatcher::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    peers_.Clear();
    networks_.clear();
    givenNames_.clear();
    pending_.clear();
    db_.Close();
}

void Dispatcher::Inspect(
    const std::function<void(const PeerDirectory&, const NetworkDirectory&)>& look) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The callback runs with mutex_ held, so it must not call back into the dispatcher: std::mutex
    // is not recursive.
    look(peers_, networks_);
}

void Dispatcher::InspectNames(const std::function<void(const GivenNames&, size_t pending)>& look) {
    std::lock_guard<std::mutex> lock(mutex_);
    look(givenNames_, pending_.size());
}

void Dispatcher::LoadLocked(int64_t now) {
    bool ok = db_.LoadPeers([&](const Database::PeerRow& row) {
        auto peer = std::make_unique<PeerRecord>();
        peer->uid = row.uid;
        peer->pwd = row.pwd;
        peer->nickname = row.nickname;
        uint32_t seconds = 0;
        // On text that is not a number, or that overflows uint32_t, from_chars leaves `seconds` at
        // 0.
        std::from_chars(row.lastRegTime.data(), row.lastRegTime.data() + row.lastRegTime.size(),
                        seconds);
        // A time in the future is clamped: a row holding 2000000000 with now = 1700000000 loads as
        // 1700000000.
        peer->lastRegTime = seconds > now ? now : seconds;
        peer->physicalMac = ParseMac(row.physicalMac).value_or(Mac{});
        peer->mac = ParseMac(row.mac).value_or(Mac{});
        peer->networks = DecodeNames(row.networks);
        auto ip = ParseIpv4(row.ip);
        if (ip) peer->ip = *ip;
        // Taken before the move so the log line can use it; it is read only after a successful
        // Insert, when the directory owns the record.
        const PeerRecord* record = peer.get();
        // The server never writes such rows; one that breaks the directory's
        // invariants (an unreadable address, a taken MAC or address) is left out.
        if (!ip || !peers_.Insert(row.physicalMac, std::move(peer))) {
            log_.Printf("peers row skipped: %s %s\r\n", row.physicalMac.c_str(), row.ip.c_str());
            return;
        }
        log_.Printf("%s %s\r\n", MacText(record->mac).c_str(), IpText(record->ip).c_str());
    });
    if (ok) {
        ok = db_.LoadNetworks([&](const Database::NetworkRow& row) {
            // Only the first row with a given name is loaded.
            if (networks_.count(row.name)) {
                log_.Printf("networks row skipped: %s\r\n", row.name.c_str());
                return;
            }
            NetworkRecord& n = networks_[row.name];
            n.name = row.name;
            n.owner = ParseIpv4(row.owner).value_or(0);
            n.needApproval = static_cast<int>(row.needApproval);
            n.locked = static_cast<int>(row.locked);
            n.admins = DecodeIps(row.admins);
            n.members = DecodeIps(row.members);
            n.blacks = DecodeIps(row.blacks);
            log_.Printf("network: %s, %s\r\n", n.name.c_str(), IpText(n.owner).c_str());
        });
    }
    if (ok) {
        // Rows that name, or were given by, an address no PC has are left in
        // the file but never shown; the first row of a pair counts.
        ok = db_.LoadNicknames([&](const std::string& owner, const std::string& ip,
                                   const std::string& name) {
            auto viewer = ParseIpv4(owner), named = ParseIpv4(ip);
            if (!viewer || !named || !peers_.IsUsed(*viewer) || !peers_.IsUsed(*named)) return;
            givenNames_[*viewer].emplace(*named, name);
        });
    }
    // On a load error, whatever rows were read so far stay in memory and reconciliation is
    // skipped.
    if (!ok) {
        log_.Printf("ERROR: %s\r\n", db_.ErrorMessage().c_str());
        return;
    }
    // Runs last because it checks each directory against the other.
    ReconcileLocked();
}

// Memory only: the rows keep what they hold until a later change rewrites them.
void Dispatcher::ReconcileLocked() {
    // A PC loses the names of networks that were not loaded.
    for (const auto& [mac, peer] : peers_.all())
        std::erase_if(peer->networks, [&](const std::string& name) { return !networks_.count(name); });
    // Admins and blacklists lose addresses no PC holds; owner and members are left as loaded.
    for (auto& [name, n] : networks_) {
        auto unknown = [&](Ipv4 ip) { return !peers_.IsUsed(ip); };
        std::erase_if(n.admins, unknown);
        std::erase_if(n.blacks, unknown);
    }
}

void Dispatcher::ProcessReceived(std::span<uint8_t> packet, platform::Endpoint from, int64_t now) {
    // Malformed datagrams are dropped before the lock is taken, so they never wait on it.
    if (packet.size() < 4 || LengthField(packet) != packet.size()) {
        log_.PrintfLimited("invalid datagram from %s:%u: %zu bytes, length field %u\n",
                           IpText(from.ip).c_str(), from.port, packet.size(), LengthField(packet));
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The span points into the caller's buffer; a Data relay marks the packet in place through it.
    const Request req{packet, from, now};
    switch (CommandOf(packet)) {
        case kRegister:
            RegisterLocked(req);
            break;
        case kProbe:
            RelayLocked(req, probe::kSenderIp, probe::kReceiverIp, probe::kSize, false);
            break;
        case kProbeReply:
            RelayLocked(req, probereply::kReplierIp, probereply::kProberIp, probereply::kSize, false);
            break;
        case kData:
        case kReserved:
            RelayLocked(req, data::kSenderIp, data::kReceiverIp, data::kHeaderSize, true);
            break;
        case kControlReply:
            // The minimum size covers the 4-byte target address.
            RelayLocked(req, ctl::kSenderIp, ctl::kTargetIp, ctl::kTargetIp + 4, false);
            break;
        case kCreateNetwork:
            CreateNetworkLocked(req);
            break;
        case kUpdateNetwork:
            UpdateNetworkLocked(req);
            break;
        case kDeleteNetwork:
            DeleteNetworkLocked(req);
            break;
        case kJoinNetwork:
            JoinNetworkLocked(req);
            break;
        case kLeaveNetwork:
            LeaveNetworkLocked(req);
            break;
        case kRemoveMember:
            RemoveMemberLocked(req);
            break;
        case kApproveJoin:
            ApproveJoinLocked(req);
            break;
        case kNickname:
            NicknameLocked(req);
            break;
        case kNetworkOff:
            SwitchNetworkLocked(req, true);
            break;
        case kNetworkOn:
            SwitchNetworkLocked(req, false);
            break;
        case kVersionReport:
            VersionReportLocked(req);
            break;
        case kUpdateBlock:
            UpdateBlockLocked(req);
            break;
        // Unknown commands are ignored without a log line.
        default:
            break;
    }
}

void Dispatcher::IdleSweep(int64_t now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A first Register at 100 is dropped by a sweep at 130, since 130 - 100 = 30 reaches
    // kPendingSeconds.
    std::erase_if(pending_, [&](const auto& entry) { return now - entry.second >= kPendingSeconds; });
    for (auto& [name, n] : networks_) {
        // A member whose last registration was at 100 leaves the set at the sweep at 118 or later;
        // an address with no PC leaves at once.
        std::erase_if(n.online, [&](Ipv4 ip) {
            const PeerRecord* peer = peers_.FindByIp(ip);
            return !peer || now - peer->lastRegTime >= kOnlineSeconds;
        });
    }
}

PeerRecord* Dispatcher::SenderLocked(const Request& req, size_t offset) {
    // A read past the end of the packet leaves the reader not ok instead of reading out of bounds.
    wire::Reader r(req.packet);
    Ipv4 ip = r.U32(offset);
    if (!r.ok()) return nullptr;
    PeerRecord* peer = peers_.FindByIp(ip);
    // Both the address and the endpoint must match, so a datagram cannot act for a PC from
    // somewhere else.
    if (peer && peer->publicEndpoint == req.from) return peer;
    log_.PrintfLimited("dropped cmd=%d from %s:%u: sender %s is not registered there\n",
                       CommandOf(req.packet), IpText(req.from.ip).c_str(), req.from.port,
                       IpText(ip).c_str());
    return nullptr;
}

bool Dispatcher::WriteLocked(const std::function<bool()>& writes) {
    if (!db_.Atomically(writes)) {
        ++refusedChanges_;
        // Only the first failure of a run is logged; three failures followed by a success log one
        // error, then "3 changes were refused".
        if (!writesFailing_)
            log_.Printf("ERROR: database write failed: %s; changes are refused until writes "
                        "work again\r\n",
                        db_.LastFailure().c_str());
        writesFailing_ = true;
        return false;
    }
    if (writesFailing_)
        log_.Printf("database writes work again; %llu changes were refused meanwhile\r\n",
                    static_cast<unsigned long long>(refusedChanges_));
    // A success resets the run, so the next failure is logged again.
    writesFailing_ = false;
    refusedChanges_ = 0;
    return true;
}

void Dispatcher::SendToPeerLocked(const PeerRecord& peer, std::span<const uint8_t> packet) {
    // A PC loaded from the database that has not registered since has no
    // endpoint to send to.
    if (peer.publicEndpoint.port == 0) return;
    if (int error = outbox_.SendTo(packet, peer.publicEndpoint))
        log_.PrintfLimited("sendto() %s ERROR: %d\r\n", IpText(peer.ip).c_str(), error);
}

void Dispatcher::Reply(std::span<const uint8_t> packet, platform::Endpoint to) {
    // Unlike SendToPeerLocked, a failed send here is neither logged nor retried.
    outbox_.SendTo(packet, to);
}

bool Dispatcher::StorePeerNetworks(const PeerRecord& peer, const std::set<std::string>& networks) {
    // The row is keyed by the PC's dotted address; {"a", "b"} is stored as "a b ".
    return db_.UpdatePeerNetworks(IpText(peer.ip), EncodeNames(networks));
}

}  // namespace lumo::server
