// Nicknames: each PC's own nickname, and the names each PC gives to others'
// addresses, which only that PC ever sees.
#include <algorithm>
#include <map>

#include "protocol/packets.h"
#include "server/dispatcher.h"

namespace lumo::server {

using namespace lumo::proto;

void Dispatcher::NicknameLocked(const Request& req) {
    wire::Reader r(req.packet);
    if (!r.Has(0, nick::kEntries)) return;
    PeerRecord* sender = SenderLocked(req, nick::kVirtualIp);
    if (!sender) return;
    const std::string owner = IpText(sender->ip);

    // A request carries the names to store at byte 28 whatever its member
    // count says; no more are taken than the datagram holds.
    const size_t room = (req.packet.size() - nick::kEntries) / nick::kEntrySize;
    const size_t count = std::min<size_t>(r.U16(nick::kNameCount), room);
    const std::string own = r.Text(nick::kNickname, kTextField);
    {
        Database::Transaction transaction(db_);
        // "?" leaves the own nickname as it is.
        if (own.rfind('?', 0) != 0 && own != sender->nickname) {
            sender->nickname = own;
            db_.UpdatePeerNickname(owner, own);
        }
        for (size_t i = 0; i < count; ++i) {
            const size_t off = nick::kEntries + i * nick::kEntrySize;
            db_.StoreNickname(owner, IpText(r.U32(off)), r.Text(off + 4, kTextField));
        }
    }

    // First name per address wins; both lists go out in address order.
    std::map<Ipv4, std::string> members;
    for (const std::string& name : sender->networks) {
        auto it = networks_.find(name);
        if (it == networks_.end()) continue;
        for (Ipv4 ip : it->second.members)
            if (const PeerRecord* member = peers_.FindByIp(ip)) members.emplace(ip, member->nickname);
    }
    std::map<Ipv4, std::string> given;
    if (!db_.ListNicknames(owner, [&](const std::string& ip, const std::string& name) {
            if (auto address = ParseIpv4(ip)) given.emplace(*address, name);
        })) {
        log_.Printf("ERROR: %s\r\n", db_.ErrorMessage().c_str());
        return;
    }

    Nickname reply;
    reply.reply = 1;
    reply.virtualIp = sender->ip;
    reply.nickname = sender->nickname;
    for (const auto& [ip, name] : members) reply.members.push_back({ip, name});
    for (const auto& [ip, name] : given) reply.names.push_back({ip, name});
    // Entries that would not fit one datagram are left out.
    SendToPeerLocked(*sender, BuildNickname(reply, kMaxUdpPayload));
}

}  // namespace lumo::server
