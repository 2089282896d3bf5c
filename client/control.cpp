// The local control channel: the shell's commands, the server's answers that
// travel the same way, and the StateReport.
#include "client/tap.h"
#include "protocol/wire.h"

namespace lumo::client {

namespace {

bool IsLoopback(Ipv4 ip) { return (ip >> 24) == 127; }

}  // namespace

void Tap::OnControl(std::span<const uint8_t> packet, platform::Endpoint from) {
    wire::Reader r(packet.data(), packet.size());
    const uint8_t command = r.U8(proto::hdr::kCommand);
    // The socket is reachable from the network: commands count only from the
    // local shell, and the server's answers only from the server.
    const bool fromShell = IsLoopback(from.ip);
    const bool fromServer = FromServer(from);

    switch (command) {
        case proto::kShellHello: {
            if (!fromShell || !r.Has(0, proto::hello::kSize)) return;
            shellAddress_ = from;
            {
                std::lock_guard<std::mutex> lock(nicknameLock_);
                nickname_ = r.Text(proto::hello::kNickname, kTextField);
            }
            SendToShell(BuildStateReport());
            return;
        }
        case proto::kCreateNetwork:
        case proto::kUpdateNetwork:
        case proto::kDeleteNetwork:
        case proto::kJoinNetwork:
        case proto::kLeaveNetwork: {
            proto::NetCommand c;
            if (!fromShell || !proto::ParseNetCommand(packet, c)) return;
            bool inTable, isOwner;
            {
                std::lock_guard<std::mutex> lock(peerLock_);
                auto n = networks_.find(c.name);
                inTable = n != networks_.end();
                isOwner = inTable && n->second.owner == virtualIp_;
                if (command == proto::kUpdateNetwork && inTable) {
                    n->second.password = c.password;
                }
            }
            std::unique_lock<std::mutex> config(configuredLock_);
            switch (command) {
                case proto::kCreateNetwork:
                    if (inTable) {
                        config.unlock();
                        SendToShell(proto::BuildNetworkExists(c.name));
                        return;
                    }
                    configured_[c.name] = {c.name, c.password, 1};
                    break;
                case proto::kUpdateNetwork:
                    if (!inTable) return;
                    configured_[c.name] = {c.name, c.password, 0};
                    env_.log.Printf("<cfg> network %s password: %s\r\n", c.name.c_str(), c.password.c_str());
                    break;
                case proto::kDeleteNetwork:
                    if (!isOwner) return;
                    configured_.erase(c.name);
                    break;
                case proto::kJoinNetwork:
                    if (inTable) return;
                    configured_[c.name] = {c.name, c.password, 0};
                    break;
                case proto::kLeaveNetwork:
                    if (!inTable) return;
                    configured_.erase(c.name);
                    break;
            }
            config.unlock();
            SaveNetworks();
            SendToServer(packet);
            return;
        }
        case proto::kRemoveMember:
        case proto::kNetworkOff:
        case proto::kNetworkOn:
            if (fromShell) SendToServer(packet);
            return;
        case proto::kApproveJoin: {
            proto::NetCommand c;
            if (!proto::ParseNetCommand(packet, c)) return;
            // The shell approves (target set); the server asks (target zero).
            if (c.target != 0 ? !fromShell : !fromServer) return;
            bool admin;
            {
                std::lock_guard<std::mutex> lock(peerLock_);
                auto n = networks_.find(c.name);
                admin = n != networks_.end() && n->second.admins.count(virtualIp_);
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
                if (!fromShell) return;
                bool changed;
                {
                    std::lock_guard<std::mutex> lock(nicknameLock_);
                    changed = n.nickname != nickname_;
                    if (changed) nickname_ = n.nickname;
                }
                if (changed) {
                    std::lock_guard<std::mutex> lock(peerLock_);
                    for (auto& [ip, peer] : peersByIp_) SendProbeLocked(*peer, 0);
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
            if (fromShell) exitEvent_.Set();
            return;
        default:
            return;
    }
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
        block.admins = {n.admins.begin(), n.admins.end()};
        for (Ipv4 ip : n.members) {
            auto nick = nicknames_.find(ip);
            if (nick == nicknames_.end())
                block.members.push_back({ip, "", ""});
            else
                block.members.push_back({ip, nick->second.nickname, nick->second.givenName});
        }
        block.blacklist = {n.blacklist.begin(), n.blacklist.end()};
        for (const auto& [ip, peer] : n.peers)
            block.peers.push_back({peer->entry, peer->bestReceived, peer->sendChannel.load()});
        s.networks.push_back(std::move(block));
    }
    return proto::BuildStateReport(s);
}

}  // namespace lumo::client
