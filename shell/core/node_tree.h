// The shell's mirror of the service's networks and the node tree built from
// it: which items the tree has, their images, names and order, and what
// changed from one StateReport to the next, so that the widgets touch only
// the items that changed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "protocol/packets.h"
#include "shell/core/name_map.h"

namespace lumo::shell {

// Network name (byte-wise order) -> the network block of the last report.
using NetworkMap = std::map<std::string, proto::StateNetwork>;

NetworkMap MakeNetworkMap(const proto::StateReport& report);

// The node images: a direct link or the node itself, any other link, offline.
enum class NodeImage : uint8_t { kDirect = 0, kOther = 1, kOffline = 2 };

NodeImage ImageOf(const proto::StateNetwork& network, Ipv4 ip, Ipv4 ownIp);

// The sort key of a node: "0" for the node itself and every node that is a
// peer in any network, else "9", then the zero-padded address. Online nodes
// come first, each group in ascending address order.
std::string NodeOrderKey(const NetworkMap& networks, Ipv4 ip, Ipv4 ownIp);

// Display modes of the labels (setting displayMode).
enum DisplayMode : uint32_t { kShowAddress = 0, kShowName = 1, kShowBoth = 2 };

// The label of a node: the address, the display name, or "address - name";
// the address alone while the name is empty. Other modes show both.
std::string NodeLabel(Ipv4 ip, const std::string& displayName, uint32_t mode);

struct TreeNode {
    Ipv4 ip = 0;
    NodeImage image = NodeImage::kOffline;
    std::string name;  // the display name when the node was last drawn
    bool operator==(const TreeNode&) const = default;
};

// The changes one report brings to one network's item.
struct NetworkChanges {
    std::string name;
    bool created = false;         // a new root item (expanded once)
    bool reorder = false;         // the order differs from the last one: sort again
    std::vector<Ipv4> removed;    // node items to delete
    std::vector<TreeNode> added;  // node items to insert
    std::vector<TreeNode> updated;  // items whose image or name changed
    std::vector<Ipv4> order;      // every node of the network in node order
    bool operator==(const NetworkChanges&) const = default;
};

struct TreeChanges {
    std::vector<std::string> removedNetworks;  // root items to delete with their nodes
    std::vector<NetworkChanges> networks;       // every network now listed, in name order
};

// The tree index: network name -> the nodes shown under it.
class NodeTree {
public:
    // Brings the index in step with `networks`, the nodes named as
    // DisplayName (name_map.h) names them.
    TreeChanges Update(const NetworkMap& networks, Ipv4 ownIp, const NameMap& names,
                       const std::string& ownNickname);

    // Networks in name order, each with its nodes in node order.
    std::vector<std::pair<std::string, std::vector<TreeNode>>> View() const;

private:
    std::map<std::string, std::map<Ipv4, TreeNode>> index_;
    std::map<std::string, std::vector<Ipv4>> orders_;  // the node order last told
};

// What the context menu and the dialogs act on: a copy of one network and
// of one node's peer entry, taken when the menu opens, left as it is by
// later reports.
struct Selection {
    proto::StateNetwork network;  // name empty: no network selected
    // All zero but the address when the node has no peer entry; all zero
    // when no node is selected.
    proto::StatePeer node;
    bool HasNetwork() const { return !network.name.empty(); }
    bool HasNode() const { return node.entry.virtualIp != 0; }
    // A live peer: the node has a public address in its peer entry.
    bool LivePeer() const { return node.entry.publicIp != 0; }
};

// A network item (`node` 0) or a node item under the network `network`.
Selection Select(const NetworkMap& networks, const std::string& network, Ipv4 node);

// The Node Tip dialog's fields.
struct NodeTip {
    std::string virtualAddress;
    std::string realAddress;  // "public IP : port"
    std::string tunnel;       // the tunnel kind of the send channel
    std::string nickname;     // the node's own name, empty when unknown
};
NodeTip MakeNodeTip(const Selection& selection, const NameMap& names);
std::string TunnelKind(uint8_t sendChannel);

}  // namespace lumo::shell
