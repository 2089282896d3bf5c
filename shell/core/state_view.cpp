/*
 * Linear look-ups over the vectors of a parsed StateReport, plus the words shown for channel
 * bytes. The look-ups return pointers into the report's own vectors, so a pointer stays valid only
 * while that report lives and its vectors are not changed. A missing entry gives nullptr.
 */
#include "shell/core/state_view.h"

#include <algorithm>

namespace lumo::shell {

// Returns the first network with exactly this name; if a report held two with the same name, the
// later one would never be found.
const proto::StateNetwork* FindNetwork(const proto::StateReport& report, std::string_view name) {
    for (const auto& n : report.networks)
        if (n.name == name) return &n;
    return nullptr;
}

const proto::StateMember* FindMember(const proto::StateNetwork& network, Ipv4 ip) {
    for (const auto& m : network.members)
        if (m.virtualIp == ip) return &m;
    return nullptr;
}

const proto::StatePeer* FindPeer(const proto::StateNetwork& network, Ipv4 ip) {
    for (const auto& p : network.peers)
        if (p.entry.virtualIp == ip) return &p;
    return nullptr;
}

// Networks are searched in report order, so a node that is a peer in two networks yields its entry
// from the earlier network.
const proto::StatePeer* FindPeerAnywhere(const proto::StateReport& report, Ipv4 ip) {
    for (const auto& n : report.networks)
        if (const auto* p = FindPeer(n, ip)) return p;
    return nullptr;
}

bool Contains(const std::vector<Ipv4>& list, Ipv4 ip) {
    return std::find(list.begin(), list.end(), ip) != list.end();
}

bool IsAdmin(const proto::StateNetwork& network, Ipv4 ip) { return Contains(network.admins, ip); }

bool IsMember(const proto::StateNetwork& network, Ipv4 ip) { return FindMember(network, ip) != nullptr; }

proto::NetworkSettings SettingsOf(const proto::StateNetwork& network) {
    return {network.needApproval, network.locked, network.admins, network.blacklist};
}

// kChannelNone and kChannelRelay both read "relayed"; any unlisted byte, such as 7, gives "unknown
// channel 7".
std::string ChannelName(uint8_t channel) {
    switch (channel) {
        case proto::kChannelNone:
        case proto::kChannelRelay:
            return "relayed";
        case proto::kChannelPublic:
            return "direct public";
        case proto::kChannelLan:
            return "direct LAN";
        default:
            return "unknown channel " + std::to_string(channel);
    }
}

// Only here does kChannelNone get its own wording; ChannelName would call it relayed.
std::string ReceivedChannelName(uint8_t channel) {
    return channel == proto::kChannelNone ? "nothing received yet" : ChannelName(channel);
}

}  // namespace lumo::shell
