// Nicknames: each PC's own nickname, and the names each PC gives to others'
// addresses, which only that PC ever sees.
//
// Given names are kept in memory, as loaded at start-up and written through,
// and only for addresses that a PC in the directory has: a viewer holds at
// most one name per PC, a request costs a map look-up per entry and writes
// only the names that change, and no request has to read the table.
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
    const std::string viewer = IpText(sender->ip);

    // A request carries the names to store at byte 28 whatever its member
    // count says; no more are taken than the datagram holds.
    const size_t room = (req.packet.size() - nick::kEntries) / nick::kEntrySize;
    const size_t count = std::min<size_t>(r.U16(nick::kNameCount), room);
    const std::string own = r.Text(nick::kNickname, kTextField);
    // "?" leaves the own nickname as it is.
    const bool ownChanges = own.rfind('?', 0) != 0 && own != sender->nickname;

    // The names as they are to become: a later entry for the same address
    // wins, and a name already held is not written again.
    std::map<Ipv4, std::string>& held = givenNames_[sender->ip];
    std::map<Ipv4, std::string> changes;
    for (size_t i = 0; i < count; ++i) {
        const size_t off = nick::kEntries + i * nick::kEntrySize;
        const Ipv4 named = r.U32(off);
        if (!peers_.IsUsed(named)) continue;
        std::string name = r.Text(off + 4, kTextField);
        auto it = held.find(named);
        if (it != held.end() && it->second == name)
            changes.erase(named);
        else
            changes[named] = std::move(name);
    }
    // Nothing is applied unless all of it was stored; the reply then shows
    // the names as they stand, which tells the sender what was kept.
    if ((ownChanges || !changes.empty()) && WriteLocked([&] {
            if (ownChanges && !db_.UpdatePeerNickname(viewer, own)) return false;
            for (const auto& [named, name] : changes)
                if (!db_.StoreNickname(viewer, IpText(named), name)) return false;
            return true;
        })) {
        if (ownChanges) sender->nickname = own;
        for (auto& [named, name] : changes) held[named] = std::move(name);
    }
    if (held.empty()) givenNames_.erase(sender->ip);

    // First name per address wins; both lists go out in address order.
    std::map<Ipv4, std::string> members;
    for (const std::string& name : sender->networks) {
        auto it = networks_.find(name);
        if (it == networks_.end()) continue;
        for (Ipv4 ip : it->second.members)
            if (const PeerRecord* member = peers_.FindByIp(ip)) members.emplace(ip, member->nickname);
    }

    Nickname reply;
    reply.reply = 1;
    reply.virtualIp = sender->ip;
    reply.nickname = sender->nickname;
    for (const auto& [ip, name] : members) reply.members.push_back({ip, name});
    if (auto it = givenNames_.find(sender->ip); it != givenNames_.end())
        for (const auto& [ip, name] : it->second) reply.names.push_back({ip, name});
    // Entries that would not fit one datagram are left out.
    SendToPeerLocked(*sender, BuildNickname(reply, kMaxUdpPayload));
}

}  // namespace lumo::server
