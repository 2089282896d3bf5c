// Network management. No command is answered on success: each change shows
// in the RegisterRESPs that follow. Only creation and joining have refusals,
// and they also tell the sender when the change could not be stored.
//
// Each change is written first and applied to memory only when the write
// succeeded, so that memory never shows what a restart would lose.
#include "protocol/packets.h"
#include "server/dispatcher.h"

namespace lumo::server {

using namespace lumo::proto;

namespace {

template <typename Set, typename Value>
Set With(Set set, const Value& value) {
    set.insert(value);
    return set;
}

template <typename Set, typename Value>
Set Without(Set set, const Value& value) {
    set.erase(value);
    return set;
}

}  // namespace

void Dispatcher::CreateNetworkLocked(const Request& req) {
    NetCommand cmd;
    if (!ParseNetCommand(req.packet, cmd)) return;
    PeerRecord* sender = SenderLocked(req, netcmd::kVirtualIp);
    if (!sender) return;
    // Names are stored in the peers' networks column separated by spaces, and
    // the empty name stands for "all networks" in NetworkOff and NetworkOn.
    if (cmd.name.empty() || cmd.name.find(' ') != std::string::npos) return;
    if (networks_.size() >= kMaxNetworks) {
        Reply(BuildNetworkRefusal(ctl::kKindCreateRefused, cmd.name, true), req.from);
        return;
    }
    if (networks_.count(cmd.name)) {
        Reply(BuildNetworkRefusal(ctl::kKindCreateRefused, cmd.name, false), req.from);
        return;
    }
    NetworkRecord n;
    n.name = cmd.name;
    n.owner = sender->ip;
    n.admins = {sender->ip};
    n.members = {sender->ip};
    n.online = {sender->ip};
    std::set<std::string> networks = With(sender->networks, n.name);
    if (!WriteLocked([&] {
            return StorePeerNetworks(*sender, networks) &&
                   db_.InsertNetwork(n.name, IpText(n.owner), n.needApproval, n.locked,
                                     EncodeIps(n.admins), EncodeIps(n.members), EncodeIps(n.blacks));
        })) {
        // The refusal for the server's limit: it cannot take this network now.
        Reply(BuildNetworkRefusal(ctl::kKindCreateRefused, cmd.name, true), req.from);
        return;
    }
    sender->networks = std::move(networks);
    log_.Printf("已创建网络：%s\r\n", n.name.c_str());
    networks_[cmd.name] = std::move(n);
}

void Dispatcher::UpdateNetworkLocked(const Request& req) {
    NetCommand cmd;
    NetworkSettings settings;
    if (!ParseNetCommand(req.packet, cmd) || !ParseNetworkSettings(req.packet, settings)) return;
    const PeerRecord* sender = SenderLocked(req, netcmd::kVirtualIp);
    if (!sender) return;
    auto it = networks_.find(cmd.name);
    if (it == networks_.end()) return;
    NetworkRecord& n = it->second;
    // Only the network's own administrators (and its owner) may rewrite it.
    if (!n.admins.count(sender->ip) && n.owner != sender->ip) return;
    // The flags travel as signed bytes.
    const int needApproval = static_cast<int8_t>(settings.needApproval);
    const int locked = static_cast<int8_t>(settings.locked);
    std::set<Ipv4> admins(settings.admins.begin(), settings.admins.end());
    std::set<Ipv4> blacks(settings.blacklist.begin(), settings.blacklist.end());
    std::string sql;
    if (!WriteLocked([&] {
            return db_.UpdateNetworkSettings(n.name, needApproval, locked, EncodeIps(admins),
                                             EncodeIps(blacks), &sql);
        }))
        return;
    n.needApproval = needApproval;
    n.locked = locked;
    n.admins = std::move(admins);
    n.blacks = std::move(blacks);
    log_.Printf("%s\r\n", sql.c_str());
}

void Dispatcher::DeleteNetworkLocked(const Request& req) {
    NetCommand cmd;
    if (!ParseNetCommand(req.packet, cmd)) return;
    const PeerRecord* sender = SenderLocked(req, netcmd::kVirtualIp);
    if (!sender) return;
    auto it = networks_.find(cmd.name);
    if (it == networks_.end() || !it->second.admins.count(sender->ip)) return;
    if (!WriteLocked([&] {
            for (const auto& [mac, peer] : peers_.all())
                if (peer->networks.count(cmd.name) &&
                    !StorePeerNetworks(*peer, Without(peer->networks, cmd.name)))
                    return false;
            return db_.DeleteNetwork(cmd.name);
        }))
        return;
    log_.Printf("删除网络：%s\r\n", cmd.name.c_str());
    for (const auto& [mac, peer] : peers_.all()) peer->networks.erase(cmd.name);
    networks_.erase(it);
}

void Dispatcher::JoinNetworkLocked(const Request& req) {
    NetCommand cmd;
    if (!ParseNetCommand(req.packet, cmd)) return;
    PeerRecord* sender = SenderLocked(req, netcmd::kVirtualIp);
    if (!sender || sender->networks.count(cmd.name)) return;
    auto it = networks_.find(cmd.name);
    if (it == networks_.end()) {
        Reply(BuildNetworkRefusal(ctl::kKindJoinRefused, cmd.name, false), req.from);
        return;
    }
    NetworkRecord& n = it->second;
    if (n.members.size() >= kMaxMembers) {
        Reply(BuildNetworkRefusal(ctl::kKindJoinRefused, cmd.name, true), req.from);
        return;
    }
    if (n.blacks.count(sender->ip) || n.locked) return;
    if (n.needApproval) {
        // The request goes to the administrators who can answer now; with
        // none of them online it is lost, and the joiner may ask again.
        NetCommand ask;
        ask.command = kApproveJoin;
        ask.mac = cmd.mac;
        ask.virtualIp = cmd.virtualIp;
        ask.name = n.name;
        const std::vector<uint8_t> request = BuildNetCommand(ask);
        for (Ipv4 ip : n.online) {
            if (!n.admins.count(ip) || n.offline.count(ip)) continue;
            if (const PeerRecord* admin = peers_.FindByIp(ip)) SendToPeerLocked(*admin, request);
        }
        return;
    }
    if (!AddToNetworkLocked(*sender, n)) {
        // The refusal for a full network: it cannot take this member now.
        Reply(BuildNetworkRefusal(ctl::kKindJoinRefused, cmd.name, true), req.from);
        return;
    }
    n.online.insert(sender->ip);
    log_.Printf("%s 已加入网络：%s\r\n", IpText(sender->ip).c_str(), n.name.c_str());
}

void Dispatcher::ApproveJoinLocked(const Request& req) {
    NetCommand cmd;
    if (!ParseNetCommand(req.packet, cmd)) return;
    const PeerRecord* approver = SenderLocked(req, netcmd::kVirtualIp);
    PeerRecord* joiner = peers_.FindByIp(cmd.target);
    if (!approver || !joiner) return;
    auto it = networks_.find(cmd.name);
    if (it == networks_.end() || !it->second.admins.count(approver->ip)) return;
    NetworkRecord& n = it->second;
    // The joiner shows as online from his next registration on.
    if (!AddToNetworkLocked(*joiner, n)) return;
    log_.Printf("%s 批准 %s 加入网络：%s\r\n", IpText(approver->ip).c_str(),
                IpText(joiner->ip).c_str(), n.name.c_str());
}

void Dispatcher::LeaveNetworkLocked(const Request& req) {
    NetCommand cmd;
    if (!ParseNetCommand(req.packet, cmd)) return;
    PeerRecord* sender = SenderLocked(req, netcmd::kVirtualIp);
    if (!sender) return;
    auto it = networks_.find(cmd.name);
    if (it == networks_.end()) return;
    NetworkRecord& n = it->second;
    // The network stays, with its owner, when its last member leaves.
    if (!RemoveFromNetworkLocked(*sender, n)) return;
    log_.Printf("%s 退出网络：%s\r\n", IpText(sender->ip).c_str(), n.name.c_str());
}

void Dispatcher::RemoveMemberLocked(const Request& req) {
    NetCommand cmd;
    if (!ParseNetCommand(req.packet, cmd)) return;
    const PeerRecord* sender = SenderLocked(req, netcmd::kVirtualIp);
    PeerRecord* target = peers_.FindByIp(cmd.target);
    if (!sender || !target) return;
    auto it = networks_.find(cmd.name);
    if (it == networks_.end()) return;
    NetworkRecord& n = it->second;
    if (!n.admins.count(sender->ip) || target->ip == n.owner) return;
    // Removal does not blacklist: the target may join again.
    if (!RemoveFromNetworkLocked(*target, n)) return;
    log_.Printf("%s 将 %s 踢出网络：%s\r\n", IpText(sender->ip).c_str(), IpText(target->ip).c_str(),
                n.name.c_str());
}

bool Dispatcher::AddToNetworkLocked(PeerRecord& peer, NetworkRecord& n) {
    std::set<std::string> networks = With(peer.networks, n.name);
    std::set<Ipv4> members = With(n.members, peer.ip);
    if (!WriteLocked([&] {
            return StorePeerNetworks(peer, networks) &&
                   db_.UpdateNetworkMembers(n.name, EncodeIps(members));
        }))
        return false;
    peer.networks = std::move(networks);
    n.members = std::move(members);
    return true;
}

bool Dispatcher::RemoveFromNetworkLocked(PeerRecord& peer, NetworkRecord& n) {
    std::set<std::string> networks = Without(peer.networks, n.name);
    std::set<Ipv4> members = Without(n.members, peer.ip);
    std::set<Ipv4> admins = Without(n.admins, peer.ip);
    if (!WriteLocked([&] {
            return StorePeerNetworks(peer, networks) &&
                   db_.UpdateNetworkMembersAdmins(n.name, EncodeIps(members), EncodeIps(admins));
        }))
        return false;
    peer.networks = std::move(networks);
    n.members = std::move(members);
    n.admins = std::move(admins);
    n.online.erase(peer.ip);
    return true;
}

// Switching off hides a member from the others' lists while he keeps
// registering; it lasts until switched on again or the server restarts. The
// empty name stands for all of the sender's networks.
void Dispatcher::SwitchNetworkLocked(const Request& req, bool off) {
    wire::Reader r(req.packet);
    if (!r.Has(0, onoff::kSize)) return;
    const PeerRecord* sender = SenderLocked(req, onoff::kVirtualIp);
    if (!sender) return;
    const std::string name = r.Text(onoff::kName, kTextField);
    auto apply = [&](const std::string& each) {
        auto it = networks_.find(each);
        if (it == networks_.end()) return;
        NetworkRecord& n = it->second;
        if (!off)
            n.offline.erase(sender->ip);
        else if (n.members.count(sender->ip))
            n.offline.insert(sender->ip);
    };
    if (name.empty()) {
        for (const std::string& each : sender->networks) apply(each);
    } else if (sender->networks.count(name)) {
        apply(name);
    }
}

}  // namespace lumo::server
