// The local control channel: the shell's commands, the server's answers that
// travel the same way, and the StateReport.
#include "client/tap.h"
#include "protocol/text_rules.h"
#include "protocol/wire.h"

namespace lumo::client {

namespace {

bool IsLoopback(Ipv4 ip) { return (ip >> 24) == 127; }

// The first fault of the texts a network command would store.
TextFault CheckNetworkTexts(const proto::NetCommand& c) {
    const TextFault name = CheckNetworkName(c.name);
    return name != TextFault::kNone ? name : CheckPassword(c.password);
}

}  // namespace

bool Tap::FromAllowedUser(platform::Endpoint from) {
    // The socket is reachable from the network: commands count only from a
    // local process, and only of root or of a member of the group "lumo".
    if (!IsLoopback(from.ip)) return false;
    const platform::Endpoint self{env_.bindIp != 0 ? env_.bindIp : platform::kLoopback, env_.servicePort};
    const std::optional<uid_t> uid = owners_.UdpOwner(from, self);
    if (uid && (*uid == 0 || owners_.InGroup(*uid, platform::kLumoGroup))) return true;
    env_.log.PrintfLimited("Control: %s:%d refused, user %d is neither root nor in group %s\r\n",
                           IpText(from.ip).c_str(), from.port, uid ? static_cast<int>(*uid) : -1,
                           platform::kLumoGroup);
    return false;
}

void Tap::OnControl(std::span<const uint8_t> packet, platform::Endpoint from) {
    wire::Reader r(packet.data(), packet.size());
    const uint8_t command = r.U8(proto::hdr::kCommand);
    // The server's answers count only from the server.
    const bool fromServer = FromServer(from);

    switch (command) {
        case proto::kShellHello: {
            if (!r.Has(0, proto::hello::kSize) || !FromAllowedUser(from)) return;
            shellAddress_ = from;
            // A nickname the settings cannot hold leaves the one we have.
            std::string nickname = r.Text(proto::hello::kNickname, kTextField);
            if (CheckNickname(nickname) == TextFault::kNone) {
                std::lock_guard<std::mutex> lock(nicknameLock_);
                nickname_ = std::move(nickname);
            }
            SendToShell(BuildStateReport());
            return;
        }
        case proto::kCreateNetwork:
        case proto::kUpdateNetwork:
        case proto::kDeleteNetwork:
        case proto::kJoinNetwork:
        case proto::kLeaveNetwork:
            if (FromAllowedUser(from)) OnNetworkCommand(command, packet);
            return;
        case proto::kRemoveMember:
        case proto::kNetworkOff:
        case proto::kNetworkOn:
            if (FromAllowedUser(from)) SendToServer(packet);
            return;
        case proto::kApproveJoin: {
            proto::NetCommand c;
            if (!proto::ParseNetCommand(packet, c)) return;
            // The shell approves (target set); the server asks (target zero).
            if (c.target != 0 ? !FromAllowedUser(from) : !fromServer) return;
            bool admin;
            {
                std::lock_guard<std::mutex> lock(peerLock_);
                auto n = networks_.find(c.name);
                admin = n != networks_.end() && Listed(n->second.admins, virtualIp_);
            }
            if (!admin) return;
            if (c.target != 0)
                SendToServer(packet);
            else
                SendToShell(packet);
            return;
        }
        case proto::kNickname: {
            proto::Nickname n;
            if (!proto::ParseNickname(packet, n)) return;
            if (n.reply == 0) {
                if (!FromAllowedUser(from)) return;
                if (const TextFault fault = CheckNickname(n.nickname); fault != TextFault::kNone) {
                    env_.log.Printf("Control: nickname refused, it %s\r\n", TextFaultText(fault));
                    return;
                }
                bool changed;
                {
                    std::lock_guard<std::mutex> lock(nicknameLock_);
                    changed = n.nickname != nickname_;
                    if (changed) nickname_ = n.nickname;
                }
                if (changed) {
                    TableLock lock(*this);
                    for (auto& [ip, peer] : peersByIp_) SendProbeLocked(lock, *peer, 0);
                }
                SendToServer(packet);
                return;
            }
            if (!fromServer) return;
            {
                std::lock_guard<std::mutex> lock(nicknameLock_);
                if (nickname_.empty()) nickname_ = n.nickname;
            }
            for (const auto& e : n.members) nicknames_[e.virtualIp].nickname = e.name;
            for (const auto& e : n.names) nicknames_[e.virtualIp].givenName = e.name;
            return;
        }
        case proto::kStopService:
            if (FromAllowedUser(from)) exitEvent_.Set();
            return;
        default:
            return;
    }
}

void Tap::OnNetworkCommand(uint8_t command, std::span<const uint8_t> packet) {
    proto::NetCommand c;
    if (!proto::ParseNetCommand(packet, c)) return;
    // The answer the shell understands for a refused create or join; the
    // other commands have none.
    auto refuse = [&] {
        if (command == proto::kCreateNetwork)
            SendToShell(proto::BuildNetworkRefusal(proto::ctl::kKindCreateRefused, c.name, false));
        else if (command == proto::kJoinNetwork)
            SendToShell(proto::BuildNetworkRefusal(proto::ctl::kKindJoinRefused, c.name, false));
    };
    // What is stored must read back the same: a ':' or a line break would
    // split the stored record. Leaving and deleting store nothing, so a
    // network with such a name can still be left.
    const bool stores =
        command == proto::kCreateNetwork || command == proto::kUpdateNetwork || command == proto::kJoinNetwork;
    if (const TextFault fault = stores ? CheckNetworkTexts(c) : TextFault::kNone; fault != TextFault::kNone) {
        env_.log.Printf("<cfg> command %d refused: name or password %s\r\n", command, TextFaultText(fault));
        refuse();
        return;
    }
    bool inTable, isOwner;
    {
        std::lock_guard<std::mutex> lock(peerLock_);
        auto n = networks_.find(c.name);
        inTable = n != networks_.end();
        isOwner = inTable && n->second.owner == virtualIp_;
    }
    switch (command) {
        case proto::kCreateNetwork:
            if (inTable) {
                SendToShell(proto::BuildNetworkExists(c.name));
                return;
            }
            break;
        case proto::kUpdateNetwork:
        case proto::kLeaveNetwork:
            if (!inTable) return;
            break;
        case proto::kDeleteNetwork:
            if (!isOwner) return;
            break;
        case proto::kJoinNetwork:
            if (inTable) return;
            break;
    }
    // The change is kept and passed on only once it is stored: a network the
    // server holds but a restart would not know is left at the next
    // RegisterRESP, for good.
    std::optional<ConfiguredNetwork> before;
    {
        std::lock_guard<std::mutex> lock(configuredLock_);
        auto old = configured_.find(c.name);
        if (old != configured_.end()) before = old->second;
        if (command == proto::kDeleteNetwork || command == proto::kLeaveNetwork)
            configured_.erase(c.name);
        else
            configured_[c.name] = {c.name, c.password, command == proto::kCreateNetwork ? 1u : 0u};
    }
    if (!SaveNetworks()) {
        {
            std::lock_guard<std::mutex> lock(configuredLock_);
            if (before)
                configured_[c.name] = *before;
            else
                configured_.erase(c.name);
        }
        env_.log.Printf("<cfg> network %s not saved, command %d not sent\r\n", c.name.c_str(), command);
        refuse();
        return;
    }
    if (command == proto::kUpdateNetwork) {
        {
            std::lock_guard<std::mutex> lock(peerLock_);
            auto n = networks_.find(c.name);
            if (n != networks_.end()) n->second.password = c.password;
        }
        env_.log.Printf("<cfg> network %s password changed\r\n", c.name.c_str());
    }
    SendToServer(packet);
}

std::vector<uint8_t> Tap::BuildStateReport() {
    proto::StateReport s;
    s.virtualMac = virtualMac_;
    s.virtualIp = connected_ && IsAdapterReady() ? virtualIp_.load() : 0;
    s.publicIp = publicIp_;
    s.publicPort = publicPort_;
    s.lanIp = lanIp_;
    s.servicePort = env_.servicePort;
    std::lock_guard<std::mutex> lock(peerLock_);
    for (const auto& [name, n] : networks_) {
        proto::StateNetwork block;
        block.name = n.name;
        block.password = n.password;
        block.owner = n.owner;
        block.needApproval = n.needApproval;
        block.locked = n.locked;
        block.switchedOff = n.switchedOff;
        block.admins = n.admins;
        for (Ipv4 ip : n.members) {
            auto nick = nicknames_.find(ip);
            if (nick == nicknames_.end())
                block.members.push_back({ip, "", ""});
            else
                block.members.push_back({ip, nick->second.nickname, nick->second.givenName});
        }
        block.blacklist = n.blacklist;
        for (const auto& [ip, peer] : n.peers)
            block.peers.push_back({peer->entry, peer->bestReceived, peer->sendChannel});
        s.networks.push_back(std::move(block));
    }
    return proto::BuildStateReport(s);
}

}  // namespace lumo::client
