/*
 * Keeps the NameMap in step with state reports, the service's nickname lists and the user's Add
 * nickname, and turns it into display names and the Nickname request. Every merge inserts through
 * operator[], so entries only grow.
 */
#include "shell/core/name_map.h"

namespace lumo::shell {

void MergeStateReport(NameMap& names, const proto::StateReport& report) {
    for (const auto& network : report.networks)
        for (const auto& m : network.members) names[m.virtualIp] = {m.nickname, m.givenName};
}

void MergeNicknameLists(NameMap& names, const proto::Nickname& lists) {
    for (const auto& e : lists.members) names[e.virtualIp].ownName = e.name;
    for (const auto& e : lists.names) names[e.virtualIp].givenName = e.name;
}

bool SetGivenName(NameMap& names, Ipv4 ip, const std::string& name) {
    const std::string wanted = ShortText(name);
    // find rather than operator[], so a refused call adds no entry. Example: given name "Bob",
    // called with "Bob", returns false and changes nothing.
    auto it = names.find(ip);
    const std::string current = it == names.end() ? std::string() : it->second.givenName;
    if (wanted == current) return false;
    NodeNames& entry = names[ip];
    // Still returns true, so a request goes out that clears the given name on the server.
    entry.givenName = wanted == entry.ownName ? std::string() : wanted;
    return true;
}

std::string DisplayName(const NameMap& names, Ipv4 ip, Ipv4 ownIp, const std::string& ownNickname) {
    if (ip == ownIp) return ownNickname;
    auto it = names.find(ip);
    // An unknown address gives an empty name, which NodeLabel shows as the bare address.
    if (it == names.end()) return {};
    return it->second.givenName.empty() ? it->second.ownName : it->second.givenName;
}

std::vector<uint8_t> BuildNicknameRequest(Ipv4 ownIp, const std::string& ownNickname,
                                          const NameMap& names) {
    proto::Nickname request;
    request.virtualIp = ownIp;
    request.nickname = ownNickname;
    request.names.reserve(names.size());
    // std::map iterates in ascending address order.
    for (const auto& [ip, n] : names) request.names.push_back({ip, n.givenName});
    return proto::BuildNickname(request);
}

}  // namespace lumo::shell
