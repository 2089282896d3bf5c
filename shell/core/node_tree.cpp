/*
 * Turns state reports into per-network trees of nodes and the texts shown for them. NodeTree keeps
 * index_ (network name to address to TreeNode) and orders_ (network name to display order)
 * together, and Update diffs each new NetworkMap against them to report networks and nodes
 * removed, added, updated and reordered. View reads both maps back in that order; Select and
 * MakeNodeTip build the selection and tip from a network and a node address.
 */
#include "shell/core/node_tree.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "shell/core/state_view.h"
#include "shell/core/texts.h"

namespace lumo::shell {

NetworkMap MakeNetworkMap(const proto::StateReport& report) {
    NetworkMap map;
    // Networks sharing a name keep the last one.
    for (const auto& n : report.networks) map.insert_or_assign(n.name, n);
    return map;
}

NodeImage ImageOf(const proto::StateNetwork& network, Ipv4 ip, Ipv4 ownIp) {
    // The own node always shows as direct, even when it is absent from the peers.
    if (ip == ownIp) return NodeImage::kDirect;
    const proto::StatePeer* peer = FindPeer(network, ip);
    if (!peer) return NodeImage::kOffline;
    // Only public and LAN channels count as direct; any other channel shows as kOther, and no peer
    // at all as offline.
    const bool direct = peer->sendChannel == proto::kChannelPublic || peer->sendChannel == proto::kChannelLan;
    return direct ? NodeImage::kDirect : NodeImage::kOther;
}

std::string NodeOrderKey(const NetworkMap& networks, Ipv4 ip, Ipv4 ownIp) {
    bool online = ip == ownIp;
    for (auto it = networks.begin(); !online && it != networks.end(); ++it)
        online = FindPeer(it->second, ip) != nullptr;
    char key[24];
    std::snprintf(key, sizeof key, "%c%03u.%03u.%03u.%03u", online ? '0' : '9', (ip >> 24) & 0xFF,
                  (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    return key;
}

std::string NodeLabel(Ipv4 ip, const std::string& displayName, uint32_t mode) {
    const std::string address = IpText(ip);
    // An empty display name always falls back to the address, whatever the mode.
    if (mode == kShowAddress || displayName.empty()) return address;
    if (mode == kShowName) return displayName;
    return address + " - " + displayName;
}

namespace {

std::vector<Ipv4> InNodeOrder(const NetworkMap& networks, Ipv4 ownIp, const std::map<Ipv4, TreeNode>& nodes) {
    std::vector<std::pair<std::string, Ipv4>> keyed;
    for (const auto& [ip, node] : nodes) keyed.emplace_back(NodeOrderKey(networks, ip, ownIp), ip);
    std::sort(keyed.begin(), keyed.end());
    std::vector<Ipv4> order;
    for (const auto& k : keyed) order.push_back(k.second);
    return order;
}

}  // namespace

TreeChanges NodeTree::Update(const NetworkMap& networks, Ipv4 ownIp, const NameMap& names,
                             const std::string& ownNickname) {
    TreeChanges changes;
    // Networks gone from the report leave both index_ and orders_ and are reported as removed.
    for (auto it = index_.begin(); it != index_.end();) {
        if (networks.count(it->first)) {
            ++it;
        } else {
            changes.removedNetworks.push_back(it->first);
            orders_.erase(it->first);
            it = index_.erase(it);
        }
    }
    for (const auto& [name, network] : networks) {
        NetworkChanges c;
        c.name = name;
        // Tested before operator[] on the next line inserts the network.
        c.created = !index_.count(name);
        auto& nodes = index_[name];
        std::set<Ipv4> members;
        for (const auto& m : network.members) members.insert(m.virtualIp);
        for (auto it = nodes.begin(); it != nodes.end();) {
            if (members.count(it->first)) {
                ++it;
            } else {
                c.removed.push_back(it->first);
                it = nodes.erase(it);
            }
        }
        for (Ipv4 ip : members) {
            // Built fresh each time and compared with == to decide between added, updated and
            // unchanged.
            TreeNode now{ip, ImageOf(network, ip, ownIp), DisplayName(names, ip, ownIp, ownNickname)};
            auto found = nodes.find(ip);
            if (found == nodes.end()) {
                c.added.push_back(now);
                nodes.emplace(ip, now);
            } else if (!(found->second == now)) {
                c.updated.push_back(now);
                found->second = now;
            }
        }
        // A node that goes online in any network moves up in every one.
        c.order = InNodeOrder(networks, ownIp, nodes);
        // orders_[name] starts empty for a new network, so a new network with members reports a
        // reorder and an empty one does not.
        c.reorder = c.order != orders_[name];
        orders_[name] = c.order;
        changes.networks.push_back(std::move(c));
    }
    return changes;
}

std::vector<std::pair<std::string, std::vector<TreeNode>>> NodeTree::View() const {
    std::vector<std::pair<std::string, std::vector<TreeNode>>> view;
    for (const auto& [name, nodes] : index_) {
        std::vector<TreeNode> ordered;
        // Update writes orders_ for every network it keeps in index_, and each order holds exactly
        // that network's nodes, so both at() calls find their keys.
        for (Ipv4 ip : orders_.at(name)) ordered.push_back(nodes.at(ip));
        view.emplace_back(name, std::move(ordered));
    }
    return view;
}

Selection Select(const NetworkMap& networks, const std::string& network, Ipv4 node) {
    Selection s;
    // The node address stays set even when the network is unknown or the node is not among its
    // peers; the rest of the node then stays default.
    s.node.entry.virtualIp = node;
    auto it = networks.find(network);
    if (it == networks.end()) return s;
    s.network = it->second;
    if (node)
        if (const proto::StatePeer* peer = FindPeer(it->second, node)) s.node = *peer;
    return s;
}

std::string TunnelKind(uint8_t sendChannel) {
    // Channels above kChannelLan fall back to the first text.
    return sendChannel <= proto::kChannelLan ? text::kTunnelKinds[sendChannel] : text::kTunnelKinds[0];
}

NodeTip MakeNodeTip(const Selection& s, const NameMap& names) {
    NodeTip tip;
    tip.virtualAddress = IpText(s.node.entry.virtualIp);
    tip.realAddress = IpText(s.node.entry.publicIp) + " : " + std::to_string(s.node.entry.publicPort);
    tip.tunnel = TunnelKind(s.node.sendChannel);
    auto it = names.find(s.node.entry.virtualIp);
    // The tip shows the node's own nickname, not the given name; empty when the address is
    // unknown.
    if (it != names.end()) tip.nickname = it->second.ownName;
    return tip;
}

}  // namespace lumo::shell
