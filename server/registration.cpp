// Registration of PCs: the Register handler, address allocation and the
// RegisterRESP with the whole picture of the PC's networks.
#include <algorithm>
#include <memory>

#include "protocol/packets.h"
#include "server/dispatcher.h"

namespace lumo::server {

using namespace lumo::proto;

namespace {

// Virtual addresses are 10.0.0.2 to 10.0.0.237.
constexpr Ipv4 kFirstAddress = MakeIpv4(10, 0, 0, 2);
constexpr Ipv4 kLastAddress = MakeIpv4(10, 0, 0, 237);

template <typename Set>
std::vector<Ipv4> Sorted(const Set& set) {
    return {set.begin(), set.end()};
}

}  // namespace

void Dispatcher::RegisterLocked(const Request& req) {
    Register reg;
    if (req.packet.size() != reg::kSize || !ParseRegister(req.packet, reg) ||
        reg.version != kProtocolVersion) {
        Reply(BuildRegistrationRefusal(false), req.from);
        return;
    }
    const std::string macText = MacText(reg.physicalMac);
    PeerRecord* peer = peers_.FindByMac(macText);
    if (!peer) {
        if (peers_.size() >= kMaxPeers) {
            Reply(BuildRegistrationRefusal(true), req.from);
            return;
        }
        // The first Register is not answered: the PC sends its next one
        // within 2 s, and that one gets its address.
        if (!ConfirmPendingLocked(reg.physicalMac, req)) return;
        std::optional<Ipv4> ip = AllocateAddressLocked(req.now);
        if (!ip) {
            Reply(BuildRegistrationRefusal(true), req.from);
            return;
        }
        auto record = std::make_unique<PeerRecord>();
        record->physicalMac = reg.physicalMac;
        record->mac = reg.virtualMac;
        record->ip = *ip;
        record->publicEndpoint = req.from;
        record->lanIp = reg.lanIp;
        record->lanPort = reg.port;
        record->lastRegTime = req.now;
        record->nickname = reg.nickname;
        std::string sql;
        if (!WriteLocked([&] {
                return db_.InsertPeer(record->nickname, record->lastRegTime, macText,
                                      MacText(record->mac), IpText(record->ip), &sql);
            })) {
            // The PC has no address the server could keep for it; it asks
            // again with its next Register.
            Reply(BuildRegistrationRefusal(true), req.from);
            return;
        }
        log_.Printf("NEW peer: %s\r\n", macText.c_str());
        log_.Printf("%s  %s %s\r\n", sql.c_str(), MacText(record->mac).c_str(),
                    IpText(record->ip).c_str());
        peer = record.get();
        peers_.Insert(macText, std::move(record));
    } else {
        peer->mac = reg.virtualMac;
        peer->publicEndpoint = req.from;
        peer->lanIp = reg.lanIp;
        peer->lanPort = reg.port;
        // A nickname that cannot be stored stays as it was; the next
        // Register tries again.
        if (reg.nickname != peer->nickname &&
            WriteLocked([&] { return db_.UpdatePeerNickname(IpText(peer->ip), reg.nickname); }))
            peer->nickname = reg.nickname;
        // The stored time moves only when a PC comes back after a pause. It
        // is only a record: the time in memory, which decides who is online,
        // moves whether or not it could be written.
        if (req.now - peer->lastRegTime >= kStoreRegTimeSeconds)
            WriteLocked([&] { return db_.UpdatePeerLastRegTime(IpText(peer->ip), req.now); });
        peer->lastRegTime = req.now;
    }
    std::erase_if(peer->networks, [&](const std::string& name) {
        auto it = networks_.find(name);
        if (it == networks_.end()) return true;
        it->second.online.insert(peer->ip);
        return false;
    });
    SendToPeerLocked(*peer, BuildRegisterRespLocked(*peer));
}

bool Dispatcher::ConfirmPendingLocked(const Mac& physicalMac, const Request& req) {
    const auto key = std::make_tuple(physicalMac, req.from.ip, req.from.port);
    auto it = pending_.find(key);
    if (it != pending_.end() && req.now - it->second < kPendingSeconds) {
        pending_.erase(it);
        return true;
    }
    if (it != pending_.end()) {
        it->second = req.now;
        return false;
    }
    if (pending_.size() >= kMaxPending) {
        auto oldest = std::min_element(pending_.begin(), pending_.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        pending_.erase(oldest);
    }
    pending_.emplace(key, req.now);
    return false;
}

// A uniform draw among the free addresses: the same outcome as drawing from
// the whole range until a free one comes up, without the busy retry.
std::optional<Ipv4> Dispatcher::AllocateAddressLocked(int64_t now) {
    rng_.seed(static_cast<std::minstd_rand::result_type>(now));
    std::vector<Ipv4> free;
    for (Ipv4 ip = kFirstAddress; ip <= kLastAddress; ++ip)
        if (!peers_.IsUsed(ip)) free.push_back(ip);
    if (free.empty()) return std::nullopt;
    return free[rng_() % free.size()];
}

std::vector<uint8_t> Dispatcher::BuildRegisterRespLocked(const PeerRecord& peer) const {
    RegisterResp resp;
    resp.virtualMac = peer.mac;
    resp.virtualIp = peer.ip;
    resp.publicIp = peer.publicEndpoint.ip;
    resp.publicPort = peer.publicEndpoint.port;
    for (const std::string& name : peer.networks) {
        auto it = networks_.find(name);
        if (it == networks_.end()) continue;
        const NetworkRecord& n = it->second;
        NetworkEntry e;
        e.name = n.name;
        e.owner = n.owner;
        e.needApproval = static_cast<uint8_t>(n.needApproval);
        e.locked = static_cast<uint8_t>(n.locked);
        e.switchedOff = n.offline.count(peer.ip) ? 1 : 0;
        e.admins = Sorted(n.admins);
        e.members = Sorted(n.members);
        e.blacklist = Sorted(n.blacks);
        for (Ipv4 ip : n.online) {
            if (n.offline.count(ip)) continue;
            const PeerRecord* member = peers_.FindByIp(ip);
            if (!member) continue;
            e.peers.push_back({member->mac, member->ip, member->publicEndpoint.ip,
                               member->publicEndpoint.port, member->lanIp, member->lanPort});
        }
        resp.networks.push_back(std::move(e));
    }
    // What does not fit one datagram is left out rather than overrun.
    return BuildRegisterResp(resp, kMaxUdpPayload);
}

}  // namespace lumo::server
