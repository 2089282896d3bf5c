// Look-ups in a parsed StateReport, and the words for its channel bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/packets.h"

namespace lumo::shell {

// nullptr when the report, network or list has no such entry.
const proto::StateNetwork* FindNetwork(const proto::StateReport& report, std::string_view name);
const proto::StateMember* FindMember(const proto::StateNetwork& network, Ipv4 ip);
const proto::StatePeer* FindPeer(const proto::StateNetwork& network, Ipv4 ip);
// The first peer entry of `ip` in any network of the report.
const proto::StatePeer* FindPeerAnywhere(const proto::StateReport& report, Ipv4 ip);

bool Contains(const std::vector<Ipv4>& list, Ipv4 ip);
bool IsAdmin(const proto::StateNetwork& network, Ipv4 ip);
bool IsMember(const proto::StateNetwork& network, Ipv4 ip);

// The settings an UpdateNetwork carries, as the network has them now.
proto::NetworkSettings SettingsOf(const proto::StateNetwork& network);

// 0 and 1 "relayed", 2 "direct public", 3 "direct LAN", else "unknown channel N".
std::string ChannelName(uint8_t channel);
// The best channel a peer's Probe came in on; 0 means none came yet.
std::string ReceivedChannelName(uint8_t channel);

}  // namespace lumo::shell
