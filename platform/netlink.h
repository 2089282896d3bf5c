// The few rtnetlink requests the adapter needs, in the caller's network
// namespace. Each returns 0 on success or the errno value the kernel (or the
// socket) answered with.
#pragma once

#include <string>

#include "protocol/types.h"

namespace lumo::platform::netlink {

// Adds ip/prefixLength to the interface, or updates it when it is there.
int AddIpv4Address(unsigned ifindex, Ipv4 ip, unsigned prefixLength);
int DeleteIpv4Address(unsigned ifindex, Ipv4 ip, unsigned prefixLength);
// A permanent neighbour (ARP) entry; an existing entry for ip is replaced.
int SetPermanentNeighbor(unsigned ifindex, Ipv4 ip, const Mac& mac);
int DeleteNeighbor(unsigned ifindex, Ipv4 ip);
// The interface alias (ifalias), at most 255 characters.
int SetLinkAlias(unsigned ifindex, const std::string& alias);

}  // namespace lumo::platform::netlink
