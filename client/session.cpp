// The server session: Register every 2 s, and the RegisterRESP that rebuilds
// the network and peer tables.
#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>

#include "client/tap.h"
#include "protocol/wire.h"

namespace lumo::client {

// A leading letter means a host name, which is looked up for IPv4 only, and the first result is
// taken. Anything else is parsed as a dotted address. Empty text, a failed lookup or a bad address
// gives 0. The result is in host byte order.
Ipv4 Tap::ResolveServer(const std::string& text) {
    if (text.empty()) return 0;
    if (std::isalpha(static_cast<unsigned char>(text[0]))) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* result = nullptr;
        if (::getaddrinfo(text.c_str(), nullptr, &hints, &result) != 0 || !result) return 0;
        Ipv4 ip = ntohl(reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr);
        ::freeaddrinfo(result);
        return ip;
    }
    return ParseIpv4(text).value_or(0);
}

void Tap::SendRegister() {
    proto::Register r;
    r.nickname = Nickname();
    r.physicalMac = physicalMac_;
    r.virtualMac = virtualMac_;
    r.virtualIp = virtualIp_;
    r.lanIp = lanIp_;
    r.port = env_.servicePort;
    SendToServer(proto::BuildRegister(r));
    // The moment of the last Register is kept for the engine's check round.
    lastRegisterTime_ = env_.clock.NowMs();
}

void Tap::OnRegisterResp(std::span<const uint8_t> packet, platform::Endpoint from) {
    // Checks run in order: the sender, then the parse, then the virtual MAC. Only an answer that
    // passes all three refreshes the addresses and the tables.
    if (!FromServer(from)) {
        env_.log.PrintfLimited("RegisterRESP packet not from server\r\n");
        return;
    }
    proto::RegisterResp resp;
    // A cut picture would tear down the networks it lacks: drop it whole.
    if (!proto::ParseRegisterResp(packet, resp)) return;
    if (resp.virtualMac != virtualMac_) {
        env_.log.PrintfLimited("RegisterRESP packet not for %s\r\n", MacText(virtualMac_).c_str());
        return;
    }
    lastRegisterRespTime_ = env_.clock.NowMs();
    virtualIp_ = resp.virtualIp;
    publicIp_ = resp.publicIp;
    publicPort_ = resp.publicPort;
    const Ipv4 self = resp.virtualIp;
    // The first accepted answer starts the adapter and asks the server for nicknames. Later
    // answers only update the tables.
    if (!connected_) {
        env_.log.Printf("Connect to server: %s:%d OK\r\n", IpText(serverIp_).c_str(), serverPort_);
        StartTapDevice();
        connected_ = true;
        SendToServer(proto::BuildNicknameQuery(self));
    }

    std::map<std::string, const proto::NetworkEntry*> listed;
    // Keyed by name, so the entries come out sorted. With a duplicate name, emplace keeps the
    // first entry.
    for (const auto& n : resp.networks) listed.emplace(n.name, &n);

    TableLock lock(*this);
    std::erase_if(networks_, [&](const auto& n) { return !listed.count(n.first); });
    for (const auto& [name, entry] : listed) {
        // A network already held keeps its password and verified flag. Only new networks take them
        // from the configured list.
        if (networks_.count(name)) continue;
        NetworkRecord& record = networks_[name];
        record.name = name;
        bool known = false;
        {
            std::lock_guard<std::mutex> configLock(configuredLock_);
            auto c = configured_.find(name);
            if (c != configured_.end()) {
                record.password = c->second.password;
                record.verified = c->second.verified;
                known = true;
            }
        }
        // The record stays in the table without a password, and the server is asked to remove this
        // client from that network.
        if (!known) {
            env_.log.Printf("network: %s, CAN NOT get password!!!\r\n", name.c_str());
            proto::NetCommand leave;
            leave.command = proto::kLeaveNetwork;
            leave.mac = virtualMac_;
            leave.virtualIp = self;
            leave.name = name;
            lock.Send(proto::BuildNetCommand(leave), ServerEndpoint());
        }
    }
    // Both maps now hold the same names in the same order.
    auto table = networks_.begin();
    for (auto it = listed.begin(); it != listed.end() && table != networks_.end(); ++it, ++table) {
        NetworkRecord& record = table->second;
        const proto::NetworkEntry& entry = *it->second;
        // The names can only differ if the two maps went out of step. That record is logged and
        // left untouched.
        if (record.name != entry.name) {
            env_.log.Printf("同步错误: %s %s !\r\n", record.name.c_str(), entry.name.c_str());
            continue;
        }
        // Only the NetworkInfo part is overwritten. Password, verified and the peer links kept by
        // the record stay as they are.
        static_cast<proto::NetworkInfo&>(record) = entry;
        for (auto* list : {&record.admins, &record.members, &record.blacklist}) {
            std::sort(list->begin(), list->end());
            list->erase(std::unique(list->begin(), list->end()), list->end());
        }
        // Being an admin sets verified. Nothing here ever clears it.
        if (Listed(record.admins, self)) record.verified = 1;

        std::set<Ipv4> present;
        for (const auto& p : entry.peers) present.insert(p.virtualIp);
        // Peers that are no longer listed lose their link to this network. A peer listed in
        // another network reuses its existing Peer object, and a new one is created only when none
        // exists, then probed.
        std::erase_if(record.peers, [&](const auto& p) { return !present.count(p.first); });
        for (const auto& p : entry.peers) {
            if (p.virtualIp == self || record.peers.count(p.virtualIp)) continue;
            Peer* peer = FindPeerByIpLocked(p.virtualIp);
            if (!peer) peer = CreatePeerLocked(lock, p, record.name);
            peer->networks.insert(record.name);
            record.peers[p.virtualIp] = peer;
            SendProbeLocked(lock, *peer, 0);
        }
    }
    // The peers are collected first and deleted afterwards, so peersByIp_ is not changed while it
    // is being walked. A peer left with no network is removed.
    std::vector<Peer*> orphans;
    for (auto& [ip, peer] : peersByIp_) {
        std::erase_if(peer->networks, [&](const std::string& n) { return !networks_.count(n); });
        if (peer->networks.empty()) orphans.push_back(peer.get());
    }
    for (Peer* peer : orphans) DeletePeerLocked(lock, peer);
}

}  // namespace lumo::client
