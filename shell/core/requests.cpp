/*
 * Keeps the two lists declared in requests.h in ordered maps keyed by text, so each dialog lists
 * its entries in key order and a duplicate key is refused instead of replacing the entry. Join
 * requests are taken out one at a time or all at once when they are answered. Password notices
 * stay until Drop removes their network. A separate set records which notice keys the open dialog
 * has already shown, so that TakeUnshown hands out each line once per dialog.
 */
#include "shell/core/requests.h"

#include <algorithm>

namespace lumo::shell {

bool JoinRequestList::Add(const JoinRequest& request) {
    // emplace leaves an existing entry untouched, so .second is false for a duplicate key and the
    // first request under that key is kept.
    return requests_.emplace(JoinRequestKey(request), request).second;
}

std::optional<JoinRequest> JoinRequestList::Take(const std::string& key) {
    auto it = requests_.find(key);
    if (it == requests_.end()) return std::nullopt;
    JoinRequest request = it->second;
    requests_.erase(it);
    return request;
}

std::vector<JoinRequest> JoinRequestList::TakeAll() {
    std::vector<JoinRequest> all;
    for (auto& [key, request] : requests_) all.push_back(request);
    // The map is emptied after the copy so that no approved request can be approved a second time.
    requests_.clear();
    return all;
}

std::vector<std::pair<std::string, std::string>> JoinRequestList::Lines() const {
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& [key, request] : requests_) lines.emplace_back(key, JoinRequestDialogLine(request));
    return lines;
}

bool PasswordNoticeList::Add(const ControlReply& reply, const NetworkMap& networks, uint32_t nowMs) {
    if (!networks.count(reply.network)) return false;
    const std::string key = reply.network + ":" + IpText(reply.otherIp);
    return notices_.emplace(key, PasswordNotice{reply.otherIp, reply.network, reply.mustLeave, nowMs}).second;
}

bool PasswordNoticeList::AnyMustLeave() const {
    return std::any_of(notices_.begin(), notices_.end(), [](const auto& n) { return n.second.mustLeave; });
}

void PasswordNoticeList::Drop(const std::string& network) {
    std::erase_if(notices_, [&](const auto& n) { return n.second.network == network; });
}

PasswordNoticeList::Refresh PasswordNoticeList::TakeUnshown(const NetworkMap& networks) {
    Refresh r;
    for (const auto& [key, n] : notices_) {
        // Notices of networks no longer listed are skipped but kept; only Drop removes them.
        if (!networks.count(n.network) || shown_.count(key)) continue;
        shown_.insert(key);
        // A kind-2 reply is rebuilt from the stored fields, so the dialog line uses the same text
        // as a live reply.
        ControlReply reply;
        reply.kind = proto::ctl::kKindPasswordFailed;
        reply.otherIp = n.otherIp;
        reply.mustLeave = n.mustLeave;
        reply.network = n.network;
        r.lines.push_back(ControlReplyDialogText(reply));
        // Each network appears once in leave, even when several nodes reported it.
        if (n.mustLeave && std::find(r.leave.begin(), r.leave.end(), n.network) == r.leave.end())
            r.leave.push_back(n.network);
    }
    return r;
}

}  // namespace lumo::shell
