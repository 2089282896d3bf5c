/*
 * Keeps the registration with the server alive and rebuilds the network and peer tables from each
 * RegisterRESP. Start and Tick send Register packets on a timer and report a silent server.
 * OnRegisterResp checks that the reply came from the server and is meant for this MAC, then stores
 * the addresses it carries. It then drops networks no longer listed and adds new ones with their
 * configured password, or asks to leave one that has none. Finally it refreshes each network's
 * lists and peers, creating and probing new peers through PeerLinks, and deletes peers left in no
 * network.
 */
#include "client/server_session.h"

#include <algorithm>
#include <map>
#include <set>

namespace lumo::client {

void ServerSession::Start(uint32_t now) {
    socketStartTime_ = now;
    s_.connected = false;
    SendRegister(now);
}

bool ServerSession::Tick(uint32_t now) {
    const int32_t limit = static_cast<int32_t>(kServerSilenceMs);
    // Before the first RegisterRESP, silence is counted from the socket start; after it, from the
    // last reply.
    const bool silent = s_.connected
                            ? (lastRegisterRespTime_ != 0 && Elapsed(now, lastRegisterRespTime_) > limit)
                            : Elapsed(now, socketStartTime_) > limit;
    if (silent) {
        s_.log.Printf("Service need restart...\r\n");
        return false;
    }
    if (Elapsed(now, lastRegisterTime_) > static_cast<int32_t>(kRegisterIntervalMs)) SendRegister(now);
    return true;
}

void ServerSession::SendRegister(uint32_t now) {
    proto::Register r;
    r.nickname = s_.nickname;
    r.physicalMac = s_.identity.physicalMac;
    r.virtualMac = s_.identity.virtualMac;
    r.virtualIp = s_.virtualIp;
    r.lanIp = s_.identity.lanIp;
    r.port = s_.identity.servicePort;
    s_.SendToServer(proto::BuildRegister(r));
    lastRegisterTime_ = now;
}

void ServerSession::OnRegisterResp(std::span<const uint8_t> packet, platform::Endpoint from, uint32_t now) {
    if (!s_.FromServer(from)) {
        s_.log.PrintfLimited("RegisterRESP packet not from server\r\n");
        return;
    }
    proto::RegisterResp resp;
    // A cut picture would tear down the networks it lacks: drop it whole.
    if (!proto::ParseRegisterResp(packet, resp)) return;
    if (resp.virtualMac != s_.identity.virtualMac) {
        s_.log.PrintfLimited("RegisterRESP packet not for %s\r\n", MacText(s_.identity.virtualMac).c_str());
        return;
    }
    lastRegisterRespTime_ = now;
    s_.virtualIp = resp.virtualIp;
    s_.publicIp = resp.publicIp;
    s_.publicPort = resp.publicPort;
    const Ipv4 self = resp.virtualIp;
    // Only the first reply after Start logs the connection, hands the address to the adapter and
    // queries nicknames.
    if (!s_.connected) {
        s_.log.Printf("Connect to server: %s:%d OK\r\n", IpText(s_.server.ip).c_str(), s_.server.port);
        s_.out.startAdapter = self;
        s_.connected = true;
        s_.SendToServer(proto::BuildNicknameQuery(self));
    }

    // Keyed by name, so its order matches the networks map; a duplicate name keeps its first
    // entry.
    std::map<std::string, const proto::NetworkEntry*> listed;
    for (const auto& n : resp.networks) listed.emplace(n.name, &n);

    PeerTable::Locked t(s_.table);
    Addresses& addresses = t.self();
    addresses.virtualIp = resp.virtualIp;
    addresses.publicIp = resp.publicIp;
    addresses.publicPort = resp.publicPort;
    Networks& networks = t.networks();
    // Networks missing from this reply go first, whatever their state.
    std::erase_if(networks, [&](const auto& n) { return !listed.count(n.first); });
    for (const auto& [name, entry] : listed) {
        // Networks already held keep their password and verified flag.
        if (networks.count(name)) continue;
        NetworkRecord& record = networks[name];
        record.name = name;
        auto c = s_.configured.find(name);
        if (c != s_.configured.end()) {
            record.password = c->second.password;
            record.verified = c->second.verified;
            continue;
        }
        // A network without a configured password stays in the table with an empty password, and a
        // leave command goes to the server.
        s_.log.Printf("network: %s, CAN NOT get password!!!\r\n", name.c_str());
        proto::NetCommand leave;
        leave.command = proto::kLeaveNetwork;
        leave.mac = s_.identity.virtualMac;
        leave.virtualIp = self;
        leave.name = name;
        s_.SendToServer(proto::BuildNetCommand(leave));
    }
    // Both maps now hold the same names in the same order.
    auto table = networks.begin();
    // The walk stops at the shorter map; a name mismatch is logged and that pair is skipped.
    for (auto it = listed.begin(); it != listed.end() && table != networks.end(); ++it, ++table) {
        NetworkRecord& record = table->second;
        const proto::NetworkEntry& entry = *it->second;
        if (record.name != entry.name) {
            s_.log.Printf("同步错误: %s %s !\r\n", record.name.c_str(), entry.name.c_str());
            continue;
        }
        // Copying the NetworkInfo part overwrites the lists, which are then sorted and
        // deduplicated so that Listed can binary-search them.
        static_cast<proto::NetworkInfo&>(record) = entry;
        for (auto* list : {&record.admins, &record.members, &record.blacklist}) {
            std::sort(list->begin(), list->end());
            list->erase(std::unique(list->begin(), list->end()), list->end());
        }
        // Being listed as an admin marks the password as verified without any Probe.
        if (Listed(record.admins, self)) record.verified = 1;

        std::set<Ipv4> present;
        for (const auto& p : entry.peers) present.insert(p.virtualIp);
        // Peers the server no longer lists leave only this network; a record goes later, once no
        // network holds it.
        std::erase_if(record.peers, [&](const auto& p) { return !present.count(p.first); });
        for (const auto& p : entry.peers) {
            if (p.virtualIp == self || record.peers.count(p.virtualIp)) continue;
            Peer* peer = t.FindByIp(p.virtualIp);
            // A peer already known through another network reuses its record; every newly attached
            // peer is probed at once.
            if (!peer) peer = &links_.Create(t, p, record.name, now);
            peer->networks.insert(record.name);
            record.peers[p.virtualIp] = peer;
            links_.SendProbe(t, *peer, 0, now);
        }
    }
    std::vector<Peer*> orphans;
    for (auto& [ip, peer] : t.peers()) {
        // Networks dropped above are removed from each peer's set. Peers left with none are
        // collected first, because Delete changes the map being walked.
        std::erase_if(peer->networks, [&](const std::string& n) { return !networks.count(n); });
        if (peer->networks.empty()) orphans.push_back(peer.get());
    }
    for (Peer* peer : orphans) links_.Delete(t, *peer, now);
}

}  // namespace lumo::client
