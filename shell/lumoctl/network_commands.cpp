// lumoctl's network commands: create, join, leave, delete, approve, kick, set,
// off and on. Each sends its request and watches the reports for its effect.
#include "shell/lumoctl/command_context.h"

#include <algorithm>
#include <string>
#include <vector>

#include "shell/core/settings.h"
#include "shell/core/state_view.h"

namespace lumo::ctl {

// ---- network commands ---------------------------------------------------------

int Create(Context& c) {
    // Name and password are checked before any session opens, so bad input ends through Usage
    // without contacting the service.
    const std::string name = c.args.network, password = c.args.password;
    if (auto problem = NetworkNameProblem(name)) return Usage(c, *problem);
    if (auto problem = TextProblem("the password", password, shell::CheckNewPassword(password), "6 to 15"))
        return Usage(c, *problem);
    // The network field is filled in before the session starts, so every report ending after this
    // point carries it in the JSON object.
    c.report.fields()["network"] = name;
    Session s(c.options, shell::LoadSettings(c.registry).nickname);
    if (auto code = Begin(c, s, true)) return *code;
    // Taken before sending: if the network was already listed, the seen test can never match, so
    // the watch ends refused or not seen, and Finish gets the "already in your list" text instead
    // of the reachability hint.
    const bool listed = shell::FindNetwork(s.state(), name) != nullptr;
    if (!s.link().SendCreateNetwork(name, password))
        return c.report.Done(kExitLocalFailure, "sending to the service failed");
    // Success is a later StateReport that lists the name; a CreateRefused reply for the same name
    // ends the watch as refused.
    auto outcome = s.WatchFor(
        [&](const proto::StateReport& r) { return !listed && shell::FindNetwork(r, name); },
        [&](const shell::ControlReply& r) {
            return r.kind == proto::ctl::kKindCreateRefused && r.network == name;
        });
    return Finish(c, s, outcome, "created network " + Quoted(name) + "; you are its owner and administrator",
                  listed ? "network " + Quoted(name) + " is already in your list"
                         : "the request was sent, but network " + Quoted(name) + " did not show " +
                               WaitText(c.options) + "; is the server reachable? (lumoctl status)");
}

int Join(Context& c) {
    const std::string name = c.args.network, password = c.args.password;
    if (auto problem = NetworkNameProblem(name)) return Usage(c, *problem);
    if (auto problem = TextProblem("the password", password, shell::CheckJoinPassword(password), "at most 15"))
        return Usage(c, *problem);
    c.report.fields()["network"] = name;
    Session s(c.options, shell::LoadSettings(c.registry).nickname);
    if (auto code = Begin(c, s, true)) return *code;
    // A network already in the list is rejected locally with kExitNotPossible; no join request is
    // sent.
    if (shell::FindNetwork(s.state(), name))
        return c.report.Done(kExitNotPossible, "you are already a member of network " + Quoted(name));
    if (!s.link().SendJoinNetwork(name, password))
        return c.report.Done(kExitLocalFailure, "sending to the service failed");
    // Only a JoinRefused reply for this name counts as refusal, so waiting for approval, a lock or
    // a blacklist all end as not seen, which the failure text lists.
    auto outcome = s.WatchFor(
        [&](const proto::StateReport& r) { return shell::FindNetwork(r, name) != nullptr; },
        [&](const shell::ControlReply& r) { return r.kind == proto::ctl::kKindJoinRefused && r.network == name; });
    return Finish(c, s, outcome, "joined network " + Quoted(name),
                  "network " + Quoted(name) + " did not show " + WaitText(c.options) +
                      ": it may need an administrator's approval (the administrators online got "
                      "your request), or it is locked or you are on its blacklist, which the "
                      "server does not answer");
}

int Leave(Context& c) {
    const std::string name = c.args.network;
    c.report.fields()["network"] = name;
    Session s(c.options, shell::LoadSettings(c.registry).nickname);
    if (auto code = Begin(c, s, true)) return *code;
    int code = 0;
    // When NeedNetwork returns null, code holds the exit code to return; the pointer itself is
    // used only as a test here.
    if (!NeedNetwork(c, s, name, code)) return code;
    if (!s.link().SendLeaveNetwork(name)) return c.report.Done(kExitLocalFailure, "sending to the service failed");
    // No refusal test: leaving ends as seen once the network is gone from a report, else as not
    // seen after the wait time.
    auto outcome = s.WatchFor([&](const proto::StateReport& r) { return !shell::FindNetwork(r, name); });
    return Finish(c, s, outcome, "left network " + Quoted(name),
                  "network " + Quoted(name) + " is still listed " + WaitText(c.options));
}

int Delete(Context& c) {
    const std::string name = c.args.network;
    c.report.fields()["network"] = name;
    Session s(c.options, shell::LoadSettings(c.registry).nickname);
    if (auto code = Begin(c, s, true)) return *code;
    int code = 0;
    const proto::StateNetwork* n = NeedNetwork(c, s, name, code);
    if (!n) return code;
    // Both checks use this node's virtual address. They run in this order, so a non-owner is told
    // who the owner is, and an owner without administrator rights gets its own message. In either
    // case nothing is sent.
    const Ipv4 self = s.link().own().virtualIp;
    if (n->owner != self)
        return c.report.Done(kExitNotPossible,
                             "only the owner (" + IpText(n->owner) + ") can delete network " + Quoted(name));
    if (!shell::IsAdmin(*n, self))
        return c.report.Done(kExitNotPossible, "you own network " + Quoted(name) +
                                                   " but are no longer one of its administrators, and the "
                                                   "server deletes networks only for administrators");
    if (!s.link().SendDeleteNetwork(name)) return c.report.Done(kExitLocalFailure, "sending to the service failed");
    auto outcome = s.WatchFor([&](const proto::StateReport& r) { return !shell::FindNetwork(r, name); });
    return Finish(c, s, outcome, "deleted network " + Quoted(name),
                  "network " + Quoted(name) + " is still listed " + WaitText(c.options));
}

namespace {

// The administrator commands check what the service and the server would
// silently ignore, so that the user hears why nothing happens.
const proto::StateNetwork* NeedAdmin(Context& c, Session& s, const std::string& name, int& code) {
    const proto::StateNetwork* n = NeedNetwork(c, s, name, code);
    // When the network is missing, NeedNetwork has already set code, so only the administrator
    // case writes it here; a null return always means code holds the exit code.
    if (n && !shell::IsAdmin(*n, s.link().own().virtualIp)) {
        code = c.report.Done(kExitNotPossible, "you are not an administrator of network " + Quoted(name));
        return nullptr;
    }
    return n;
}

}  // namespace

int Approve(Context& c) {
    const std::string name = c.args.network;
    int code = 0;
    const std::optional<Ipv4> ip = Target(c);
    std::optional<Mac> mac;
    if (c.args.mac) mac = ParseMac(*c.args.mac);
    c.report.fields()["network"] = name;
    // The ip field is filled in before the session opens, so the JSON object names the target
    // whatever the command ends with.
    c.report.fields()["ip"] = IpText(*ip);
    Session s(c.options, shell::LoadSettings(c.registry).nickname);
    if (auto failed = Begin(c, s, true)) return *failed;
    const proto::StateNetwork* n = NeedAdmin(c, s, name, code);
    if (!n) return code;
    // An address that is already a member is rejected locally rather than sent as an approval.
    if (shell::IsMember(*n, *ip))
        return c.report.Done(kExitNotPossible, IpText(*ip) + " is already a member of network " + Quoted(name));
    // The joiner's MAC travels in the approval; the server goes by the
    // address. Without --mac it comes from a peer entry, else stays zero.
    shell::JoinRequest request{name, {}, *ip};
    if (mac) request.joinerMac = *mac;
    else if (const auto* peer = shell::FindPeerAnywhere(s.state(), *ip)) request.joinerMac = peer->entry.mac;
    if (!s.link().SendApproveJoin(request)) return c.report.Done(kExitLocalFailure, "sending to the service failed");
    // Success is a report in which the network lists the address as a member; there is no refusal
    // test, so an approval the server drops ends as not seen.
    auto outcome = s.WatchFor([&](const proto::StateReport& r) {
        const auto* net = shell::FindNetwork(r, name);
        return net && shell::IsMember(*net, *ip);
    });
    return Finish(c, s, outcome, "approved: " + IpText(*ip) + " is now a member of network " + Quoted(name),
                  IpText(*ip) + " did not show as a member " + WaitText(c.options) +
                      "; the server approves only nodes it knows");
}

int Kick(Context& c) {
    const std::string name = c.args.network;
    int code = 0;
    const std::optional<Ipv4> ip = Target(c);
    c.report.fields()["network"] = name;
    c.report.fields()["ip"] = IpText(*ip);
    Session s(c.options, shell::LoadSettings(c.registry).nickname);
    if (auto failed = Begin(c, s, true)) return *failed;
    const proto::StateNetwork* n = NeedAdmin(c, s, name, code);
    if (!n) return code;
    // The owner is refused first, then non-members, each with its own message and without sending
    // anything.
    if (n->owner == *ip)
        return c.report.Done(kExitNotPossible, IpText(*ip) + " owns network " + Quoted(name) + " and cannot be removed");
    if (!shell::IsMember(*n, *ip))
        return c.report.Done(kExitNotPossible, IpText(*ip) + " is not a member of network " + Quoted(name));
    if (!s.link().SendRemoveMember(name, *ip)) return c.report.Done(kExitLocalFailure, "sending to the service failed");
    // A report where the network no longer shows at all also counts as seen, since the address is
    // then not listed as a member there.
    auto outcome = s.WatchFor([&](const proto::StateReport& r) {
        const auto* net = shell::FindNetwork(r, name);
        return !net || !shell::IsMember(*net, *ip);
    });
    return Finish(c, s, outcome, "removed " + IpText(*ip) + " from network " + Quoted(name),
                  IpText(*ip) + " is still a member " + WaitText(c.options));
}

namespace {

// Sorts and drops duplicates so that lists with the same addresses in any order or repetition
// compare equal; {3, 1, 3} becomes {1, 3}.
std::vector<Ipv4> Sorted(std::vector<Ipv4> list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}


// Flags compare by truth value, so needApproval 2 equals 1. Admin and blacklist lists compare as
// sets through Sorted.
bool SameSettings(const proto::NetworkSettings& a, const proto::NetworkSettings& b) {
    return (a.needApproval != 0) == (b.needApproval != 0) && (a.locked != 0) == (b.locked != 0) &&
           Sorted(a.admins) == Sorted(b.admins) && Sorted(a.blacklist) == Sorted(b.blacklist);
}

}  // namespace

int Set(Context& c) {
    const std::string name = c.args.network;
    const Args& a = c.args;
    // With none of the six options given, the command ends through Usage before a session is
    // opened.
    if (!a.approval && !a.lock && a.adminAdd.empty() && a.adminDel.empty() && a.blackAdd.empty() &&
        a.blackDel.empty())
        return Usage(c, "nothing to set: give --approval, --lock, --admin-add, --admin-del, --black-add or --black-del");
    const auto ips = [](const std::vector<std::string>& texts) {
        std::vector<Ipv4> list;
        for (const auto& text : texts) list.push_back(ParseIpv4(text).value_or(0));
        return list;
    };
    c.report.fields()["network"] = name;
    Session s(c.options, shell::LoadSettings(c.registry).nickname);
    if (auto failed = Begin(c, s, true)) return *failed;
    int code = 0;
    const proto::StateNetwork* n = NeedAdmin(c, s, name, code);
    if (!n) return code;

    // Starting from the current settings keeps every option not given unchanged; only the text
    // "on" turns a flag on, and any other text turns it off.
    proto::NetworkSettings wanted = shell::SettingsOf(*n);
    if (a.approval) wanted.needApproval = *a.approval == "on" ? 1 : 0;
    if (a.lock) wanted.locked = *a.lock == "on" ? 1 : 0;
    // The sets merge the current lists with the options. Additions run before removals, so an
    // address given to both --admin-add and --admin-del ends up absent. For example, admins {A}
    // with --admin-add B --admin-del A gives {B}.
    std::set<Ipv4> admins(wanted.admins.begin(), wanted.admins.end());
    std::set<Ipv4> blacks(wanted.blacklist.begin(), wanted.blacklist.end());
    for (Ipv4 ip : ips(a.adminAdd)) admins.insert(ip);
    for (Ipv4 ip : ips(a.adminDel)) admins.erase(ip);
    for (Ipv4 ip : ips(a.blackAdd)) blacks.insert(ip);
    for (Ipv4 ip : ips(a.blackDel)) blacks.erase(ip);
    // Copied back from the sets, both lists come out sorted and without duplicates.
    wanted.admins.assign(admins.begin(), admins.end());
    wanted.blacklist.assign(blacks.begin(), blacks.end());

    // Built from wanted, so the nothing-to-change message and the success message both show the
    // full resulting settings, not only the options given.
    const std::string summary = std::string("approval ") + (wanted.needApproval ? "on" : "off") +
                                ", locked " + (wanted.locked ? "yes" : "no") + ", administrators " +
                                IpListText(wanted.admins) + ", blacklist " + IpListText(wanted.blacklist);
    // When the merged settings equal the current ones, no update is sent and the command ends with
    // kExitOk.
    if (SameSettings(wanted, shell::SettingsOf(*n)))
        return c.report.Done(kExitOk, "nothing to change: network " + Quoted(name) + " already has " + summary);
    // The update carries the password the network has now: the service
    // records the password of every update it passes on.
    if (!s.link().SendUpdateNetwork(name, n->password, wanted))
        return c.report.Done(kExitLocalFailure, "sending to the service failed");
    // Confirmation needs the reported settings to match wanted as a whole through SameSettings, so
    // list order in the report does not matter.
    auto outcome = s.WatchFor([&](const proto::StateReport& r) {
        const auto* net = shell::FindNetwork(r, name);
        return net && SameSettings(shell::SettingsOf(*net), wanted);
    });
    return Finish(c, s, outcome, "network " + Quoted(name) + " now has " + summary,
                  "the new settings of network " + Quoted(name) + " did not show " + WaitText(c.options));
}

namespace {

int Switch(Context& c, bool off) {
    const std::string name = c.args.network;
    // An empty name stands for all networks, both in the messages and in the request, which passes
    // the empty name on.
    const std::string what = name.empty() ? "all your networks" : "network " + Quoted(name);
    c.report.fields()["network"] = name;
    Session s(c.options, shell::LoadSettings(c.registry).nickname);
    if (auto failed = Begin(c, s, true)) return *failed;
    int code = 0;
    if (!name.empty() && !NeedNetwork(c, s, name, code)) return code;
    // Reached with a name only when that network exists, so this case matters only for the empty
    // name: with no networks, nothing is sent and the command ends with kExitOk.
    if (s.state().networks.empty()) return c.report.Done(kExitOk, "you are in no network: nothing to switch");
    const bool sent = off ? s.link().SendNetworkOff(name) : s.link().SendNetworkOn(name);
    if (!sent) return c.report.Done(kExitLocalFailure, "sending to the service failed");
    // Every network the request covers must show the wanted switchedOff state. With a name, a
    // report in which that network is missing also passes, because no entry fails the test.
    auto outcome = s.WatchFor([&](const proto::StateReport& r) {
        for (const auto& n : r.networks)
            if ((name.empty() || n.name == name) && (n.switchedOff != 0) != off) return false;
        return true;
    });
    return Finish(c, s, outcome,
                  off ? "switched " + what + " off: the other members no longer see this PC there"
                      : "switched " + what + " on",
                  what + " did not show as switched " + (off ? "off " : "on ") + WaitText(c.options));
}

}  // namespace

// Off and On share Switch; the flag picks both the request sent and the state awaited.
int Off(Context& c) { return Switch(c, true); }
int On(Context& c) { return Switch(c, false); }

}  // namespace lumo::ctl
