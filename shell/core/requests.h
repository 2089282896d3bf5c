// The lists the shell keeps of what the service passed on: join requests
// waiting for an administrator's answer, and password notices from peers
// that found this node's password for a network wrong.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/core/answers.h"
#include "shell/core/node_tree.h"

namespace lumo::shell {

// Key order: the network name followed by the joiner's dotted address.
class JoinRequestList {
public:
    // False when the same request is already listed.
    bool Add(const JoinRequest& request);
    // Removes and returns the request under `key`.
    std::optional<JoinRequest> Take(const std::string& key);
    std::vector<JoinRequest> TakeAll();
    // Key and dialog line of every request, in key order.
    std::vector<std::pair<std::string, std::string>> Lines() const;
    bool empty() const { return requests_.empty(); }
    size_t size() const { return requests_.size(); }

private:
    std::map<std::string, JoinRequest> requests_;
};

struct PasswordNotice {
    Ipv4 otherIp = 0;
    std::string network;
    bool mustLeave = false;  // the other node's password is verified: this one is wrong
    uint32_t receivedMs = 0;
};

// Key order: network name, ':', the other node's dotted address. A notice
// stays until its network is left. The Network Information dialog shows
// each notice once for as long as it stays open.
class PasswordNoticeList {
public:
    // Adds a kind-2 control reply for a network in `networks`; false when
    // it is ignored (network not listed, notice already there).
    bool Add(const ControlReply& reply, const NetworkMap& networks, uint32_t nowMs);
    bool AnyMustLeave() const;
    void Drop(const std::string& network);

    // The dialog's refresh: the lines of the notices it does not show yet
    // (of networks still listed), and the networks those notices say to leave.
    struct Refresh {
        std::vector<std::string> lines;
        std::vector<std::string> leave;
    };
    Refresh TakeUnshown(const NetworkMap& networks);
    // The dialog closed: a later one shows every notice again.
    void DialogClosed() { shown_.clear(); }
    size_t size() const { return notices_.size(); }

private:
    std::map<std::string, PasswordNotice> notices_;
    std::set<std::string> shown_;  // keys the open dialog shows
};

}  // namespace lumo::shell
