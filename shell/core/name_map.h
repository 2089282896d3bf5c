// The shell's names of nodes: each virtual IP's own nickname and the name
// this user gave it. Entries are added and updated, never removed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "protocol/packets.h"

namespace lumo::shell {

struct NodeNames {
    std::string ownName;    // the node's own nickname
    std::string givenName;  // the name this user gave it; empty when none
    bool operator==(const NodeNames&) const = default;
};
using NameMap = std::map<Ipv4, NodeNames>;

// Every member entry of the report replaces both names of its address.
void MergeStateReport(NameMap& names, const proto::StateReport& report);
// The service's nickname lists: member entries set own names, given-name
// entries set given names; the other half of an entry is kept.
void MergeNicknameLists(NameMap& names, const proto::Nickname& lists);

// Gives `ip` the name `name`, as the shell's Add nickname does: a name equal
// to the node's own nickname is stored as no given name. False (and nothing
// stored) when `name` equals the current given name, so nothing is to be sent.
bool SetGivenName(NameMap& names, Ipv4 ip, const std::string& name);

// The own nickname for the own address; otherwise the given name, else the
// node's own name, else empty.
std::string DisplayName(const NameMap& names, Ipv4 ip, Ipv4 ownIp, const std::string& ownNickname);

// The shell's Nickname request: the own nickname and one entry per name-map
// entry in ascending address order with its given name (empty when none),
// which the server stores as this user's names for those addresses.
std::vector<uint8_t> BuildNicknameRequest(Ipv4 ownIp, const std::string& ownNickname,
                                          const NameMap& names);

}  // namespace lumo::shell
