#include "shell/lumoctl/commands.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry.h"
#include "platform/service.h"
#include "protocol/build_version.h"
#include "shell/core/answers.h"
#include "shell/core/name_map.h"
#include "shell/core/settings.h"
#include "shell/core/state_view.h"
#include "shell/lumoctl/output.h"
#include "shell/lumoctl/session.h"

namespace lumo::ctl {
namespace {

// Limits of the texts the service and server store in 16-byte fields, and
// the checks the shell's dialogs make.
constexpr size_t kNameMin = 3;
constexpr size_t kPasswordMin = 6;
constexpr size_t kServerAddrMax = shell::kServerAddrBuffer - 1;

constexpr const char* kGeneralHelp = R"(Usage: lumoctl [options] <command> [arguments]

Controls the local Lumo client service over its control channel (UDP).

Commands:
  status                          this PC's addresses, its networks, their members and peers
  create <network> <password>     create a network (name 3-15 characters, password 6-15)
  join <network> <password>       join a network
  leave <network>                 leave a network
  delete <network>                delete a network that you own
  approve <network> <virtual-ip>  let a node that asked to join in
  kick <network> <virtual-ip>     remove a member
  set <network> [settings]        change approval, lock, administrators and blacklist
  off [<network>]                 switch a network (no name: all) off for this PC
  on [<network>]                  switch a network (no name: all) on again
  nickname <name>                 set this PC's nickname
  name <virtual-ip> <given-name>  give a node a name that only you see ("" removes it)
  config [--server ADDR] [--port N] [--nickname NAME]
                                  show or change the settings the service starts with
  stop                            stop the service
  watch [--for SECONDS]           print the service's answers and join requests as they come

Options:
  --json               print one JSON object (watch: one object per line)
  --service HOST:PORT  the service's control address (default 127.0.0.1:10101)
  --timeout MS         how long to wait for the service to answer (default 2000)
  --wait MS            how long a command that changes something watches for the
                       change to show (default 10000; the server passes changes on
                       at the service's next registration, every 2-3 seconds)
  -h, --help           this text; "lumoctl <command> --help" explains one command
  --version            the build version

Exit codes:
  0  done; a change was seen in the service's state
  1  wrong command line
  2  no answer from the service within the timeout
  3  refused: the service or the server answered with an error
  4  sent, but the change did not show within the wait time
  5  not possible now (not connected, no such network, not an administrator, ...)
  6  local failure (socket, settings store, service control)
)";

struct Args {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;  // in command-line order

    std::optional<std::string> Last(const std::string& name) const {
        std::optional<std::string> v;
        for (const auto& [k, value] : options)
            if (k == name) v = value;
        return v;
    }
    std::vector<std::string> All(const std::string& name) const {
        std::vector<std::string> v;
        for (const auto& [k, value] : options)
            if (k == name) v.push_back(value);
        return v;
    }
};

struct Context {
    Options options;
    Args args;
    Report& report;
    platform::Registry registry;
};

using Runner = int (*)(Context&);

struct CommandSpec {
    const char* name;
    const char* help;
    std::vector<std::string> options;  // each takes a value
    size_t minArgs;
    size_t maxArgs;
    Runner run;
};

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

std::string AddressText(Ipv4 ip, uint16_t port) {
    return ip == 0 ? "unknown" : IpText(ip) + ":" + std::to_string(port);
}

std::string IpListText(const std::vector<Ipv4>& list) {
    if (list.empty()) return "none";
    std::string s;
    for (Ipv4 ip : list) s += (s.empty() ? "" : ", ") + IpText(ip);
    return s;
}

std::optional<int> ParseNumber(const std::string& text, long min, long max) {
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < min || v > max) return std::nullopt;
    return static_cast<int>(v);
}

// "a.b.c.d:port" or "localhost:port".
std::optional<platform::Endpoint> ParseEndpoint(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string host = text.substr(0, colon);
    const std::optional<Ipv4> ip = host == "localhost" ? platform::kLoopback : ParseIpv4(host);
    const std::optional<int> port = ParseNumber(text.substr(colon + 1), 1, 65535);
    if (!ip || !port) return std::nullopt;
    return platform::Endpoint{*ip, static_cast<uint16_t>(*port)};
}

int Usage(Context& c, const std::string& problem) {
    return c.report.Done(kExitUsage, problem + " (see lumoctl --help)");
}

// Opens the link and asks for the first report. An exit code when that fails,
// or when the command needs a virtual IP and the service has none yet.
std::optional<int> Begin(Context& c, Session& s, bool needConnected) {
    int error = 0;
    if (!s.Open(&error))
        return c.report.Done(kExitLocalFailure, std::string("cannot open a UDP socket: ") + std::strerror(error));
    if (!s.FetchState()) return c.report.Done(kExitNoAnswer, s.NoAnswerText());
    if (needConnected && !s.link().connected())
        return c.report.Done(kExitNotPossible,
                             "the service is not connected to a server yet (it has no virtual IP); "
                             "see lumoctl status and lumoctl config");
    return std::nullopt;
}

// A network name as one word of a shell command line.
std::string ShellWord(const std::string& s) {
    const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.';
    });
    if (plain) return s;
    std::string quoted = "'";
    for (char c : s) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string ApproveHint(const shell::JoinRequest& j) {
    return "lumoctl approve " + ShellWord(j.network) + " " + IpText(j.joinerIp) + " --mac " + MacText(j.joinerMac);
}

// What else the service passed on meanwhile goes beside the result.
void AddNotes(Context& c, Session& s) {
    for (const auto& r : s.TakeReplies()) c.report.Note(shell::DescribeControlReply(r));
    for (const auto& j : s.TakeJoinRequests())
        c.report.Note("join request: " + shell::DescribeJoinRequest(j) + "; approve with: " + ApproveHint(j));
}

// A network the command acts on must be in the service's report.
const proto::StateNetwork* NeedNetwork(Context& c, Session& s, const std::string& name, int& code) {
    const proto::StateNetwork* n = shell::FindNetwork(s.state(), name);
    if (!n) code = c.report.Done(kExitNotPossible, "you are not a member of network " + Quoted(name));
    return n;
}

std::optional<std::string> CheckName(const std::string& name) {
    if (name.size() < kNameMin || name.size() > kTextMax)
        return "the network name must be 3 to 15 characters, not " + std::to_string(name.size());
    return std::nullopt;
}

std::string WaitText(const Options& o) { return "within " + std::to_string(o.waitMs) + " ms"; }

// The result of a command that was sent: seen, refused, or not seen.
int Finish(Context& c, Session& s, Session::Outcome outcome, const std::string& seenText,
           const std::string& notSeenText) {
    AddNotes(c, s);
    switch (outcome) {
        case Session::Outcome::kSeen:
            return c.report.Done(kExitOk, seenText);
        case Session::Outcome::kRefused: {
            const shell::ControlReply& r = s.refusal();
            if (c.report.json()) {
                c.report.fields().Key("reply").BeginObject().Key("kind").Number(r.kind)
                    .Key("network").String(r.network).Key("limitReached").Bool(r.limitReached).EndObject();
            }
            return c.report.Done(kExitRefused, shell::DescribeControlReply(r));
        }
        case Session::Outcome::kNotSeen:
            break;
    }
    return c.report.Done(kExitNotSeen, notSeenText);
}

// ---- status -------------------------------------------------------------------

void StatusJson(JsonWriter& j, const proto::StateReport& r, const std::string& nickname) {
    j.Key("connected").Bool(r.virtualIp != 0);
    j.Key("virtualIp");
    if (r.virtualIp) j.String(IpText(r.virtualIp));
    else j.Null();
    j.Key("mac").String(MacText(r.virtualMac));
    j.Key("nickname").String(nickname);
    j.Key("publicAddress").String(AddressText(r.publicIp, r.publicPort));
    j.Key("lanAddress").String(AddressText(r.lanIp, r.servicePort));
    const auto ips = [&](const char* key, const std::vector<Ipv4>& list) {
        j.Key(key).BeginArray();
        for (Ipv4 ip : list) j.String(IpText(ip));
        j.EndArray();
    };
    j.Key("networks").BeginArray();
    for (const auto& n : r.networks) {
        j.BeginObject().Key("name").String(n.name).Key("owner").String(IpText(n.owner));
        j.Key("needApproval").Bool(n.needApproval != 0).Key("locked").Bool(n.locked != 0);
        j.Key("switchedOff").Bool(n.switchedOff != 0);
        ips("admins", n.admins);
        ips("blacklist", n.blacklist);
        j.Key("members").BeginArray();
        for (const auto& m : n.members)
            j.BeginObject().Key("ip").String(IpText(m.virtualIp)).Key("nickname").String(m.nickname)
                .Key("givenName").String(m.givenName).EndObject();
        j.EndArray();
        j.Key("peers").BeginArray();
        for (const auto& p : n.peers) {
            const auto* m = shell::FindMember(n, p.entry.virtualIp);
            j.BeginObject().Key("ip").String(IpText(p.entry.virtualIp));
            j.Key("nickname").String(m ? m->nickname : "").Key("mac").String(MacText(p.entry.mac));
            j.Key("publicAddress").String(AddressText(p.entry.publicIp, p.entry.publicPort));
            j.Key("lanAddress").String(AddressText(p.entry.lanIp, p.entry.lanPort));
            j.Key("sendChannel").Number(p.sendChannel).Key("send").String(shell::ChannelName(p.sendChannel));
            j.Key("bestReceivedChannel").Number(p.bestReceived)
                .Key("bestReceived").String(shell::ReceivedChannelName(p.bestReceived));
            j.EndObject();
        }
        j.EndArray();
        j.EndObject();
    }
    j.EndArray();
}

void StatusText(Report& out, const proto::StateReport& r, const std::string& service,
                const std::string& nickname) {
    const Ipv4 self = r.virtualIp;
    out.Line("Service:     " + service);
    out.Line("Virtual IP:  " + (self ? IpText(self) + " (MAC " + MacText(r.virtualMac) + ")"
                                     : std::string("not connected")));
    out.Line("Public:      " + AddressText(r.publicIp, r.publicPort));
    out.Line("LAN:         " + AddressText(r.lanIp, r.servicePort));
    out.Line("Networks:    " + (r.networks.empty() ? std::string("none") : std::to_string(r.networks.size())));
    const auto you = [&](Ipv4 ip) { return ip == self && self ? std::string(" (you)") : std::string(); };
    for (const auto& n : r.networks) {
        out.Line("");
        out.Line("Network " + Quoted(n.name));
        out.Line("  Owner:           " + IpText(n.owner) + you(n.owner));
        out.Line(std::string("  Approval:        ") +
                 (n.needApproval ? "new members need an administrator's approval"
                                 : "off, the password is enough to join"));
        out.Line(std::string("  Locked:          ") + (n.locked ? "yes, nobody can join" : "no"));
        out.Line(std::string("  Switched off:    ") +
                 (n.switchedOff ? "yes, the other members do not see this PC in it" : "no"));
        out.Line("  Administrators:  " + IpListText(n.admins));
        out.Line("  Blacklist:       " + IpListText(n.blacklist));
        out.Line("  Members (" + std::to_string(n.members.size()) + "):");
        for (const auto& m : n.members) {
            // This PC goes by the nickname of the settings, as in the shell's
            // tree; the service learns its own from the server only later.
            const std::string name = m.virtualIp == self && !nickname.empty() ? nickname : m.nickname;
            std::string line = "    " + IpText(m.virtualIp) + "  " + (name.empty() ? "(no nickname)" : name);
            if (!m.givenName.empty()) line += ", named " + Quoted(m.givenName) + " by you";
            out.Line(line + you(m.virtualIp));
        }
        out.Line("  Peers (" + std::to_string(n.peers.size()) + "):");
        for (const auto& p : n.peers) {
            const auto* m = shell::FindMember(n, p.entry.virtualIp);
            out.Line("    " + IpText(p.entry.virtualIp) + "  " + (m && !m->nickname.empty() ? m->nickname : "(no nickname)") +
                     "  sending: " + shell::ChannelName(p.sendChannel) +
                     ", best received: " + shell::ReceivedChannelName(p.bestReceived));
            out.Line("        public " + AddressText(p.entry.publicIp, p.entry.publicPort) + ", LAN " +
                     AddressText(p.entry.lanIp, p.entry.lanPort) + ", MAC " + MacText(p.entry.mac));
        }
    }
}

int Status(Context& c) {
    const shell::ShellSettings settings = shell::LoadSettings(c.registry);
    Session s(c.options, settings.nickname);
    if (auto code = Begin(c, s, false)) return *code;
    if (c.report.json()) StatusJson(c.report.fields(), s.state(), settings.nickname);
    else StatusText(c.report, s.state(), EndpointText(c.options.service), settings.nickname);
    AddNotes(c, s);
    return c.report.Done(kExitOk, "");
}

// ---- network commands ---------------------------------------------------------

int Create(Context& c) {
    const std::string name = c.args.positional[0], password = c.args.positional[1];
    if (auto problem = CheckName(name)) return Usage(c, *problem);
    if (password.size() < kPasswordMin || password.size() > kTextMax)
        return Usage(c, "the password must be 6 to 15 characters, not " + std::to_string(password.size()));
    c.report.fields().Key("network").String(name);
    Session s(c.options, shell::LoadSettings(c.registry).nickname);
    if (auto code = Begin(c, s, true)) return *code;
    const bool listed = shell::FindNetwork(s.state(), name) != nullptr;
    if (!s.link().SendCreateNetwork(name, password))
        return c.report.Done(kExitLocalFailure, "sending to the service failed");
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
    const std::string name = c.args.positional[0], password = c.args.positional[1];
    if (auto problem = CheckName(name)) return Usage(c, *problem);
    if (password.size() > kTextMax)
        return Usage(c, "the password can have at most 15 characters, not " + std::to_string(password.size()));
    c.report.fields().Key("network").String(name);
    Session s(c.options, shell::LoadSettings(c.registry).nickname);
    if (auto code = Begin(c, s, true)) return *code;
    if (shell::FindNetwork(s.state(), name))
        return c.report.Done(kExitNotPossible, "you are already a member of network " + Quoted(name));
    if (!s.link().SendJoinNetwork(name, password))
        return c.report.Done(kExitLocalFailure, "sending to the service failed");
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
    const std::string name = c.args.positional[0];
    c.report.fields().Key("network").String(name);
    Session s(c.options, shell::LoadSettings(c.registry).nickname);
    if (auto code = Begin(c, s, true)) return *code;
    int code = 0;
    if (!NeedNetwork(c, s, name, code)) return code;
    if (!s.link().SendLeaveNetwork(name)) return c.report.Done(kExitLocalFailure, "sending to the service failed");
    auto outcome = s.WatchFor([&](const proto::StateReport& r) { return !shell::FindNetwork(r, name); });
    return Finish(c, s, outcome, "left network " + Quoted(name),
                  "network " + Quoted(name) + " is still listed " + WaitText(c.options));
}

int Delete(Context& c) {
    const std::string name = c.args.positional[0];
    c.report.fields().Key("network").String(name);
    Session s(c.options, shell::LoadSettings(c.registry).nickname);
    if (auto code = Begin(c, s, true)) return *code;
    int code = 0;
    const proto::StateNetwork* n = NeedNetwork(c, s, name, code);
    if (!n) return code;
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

std::optional<Ipv4> ParseTarget(Context& c, const std::string& text, int& code) {
    std::optional<Ipv4> ip = ParseIpv4(text);
    if (!ip || *ip == 0) code = Usage(c, Quoted(text) + " is not a virtual IP address");
    return ip && *ip ? ip : std::nullopt;
}

// The administrator commands check what the service and the server would
// silently ignore, so that the user hears why nothing happens.
const proto::StateNetwork* NeedAdmin(Context& c, Session& s, const std::string& name, int& code) {
    const proto::StateNetwork* n = NeedNetwork(c, s, name, code);
    if (n && !shell::IsAdmin(*n, s.link().own().virtualIp)) {
        code = c.report.Done(kExitNotPossible, "you are not an administrator of network " + Quoted(name));
        return nullptr;
    }
    return n;
}

int Approve(Context& c) {
    const std::string name = c.args.positional[0];
    int code = 0;
    const auto ip = ParseTarget(c, c.args.positional[1], code);
    if (!ip) return code;
    std::optional<Mac> mac;
    if (auto text = c.args.Last("--mac")) {
        mac = ParseMac(*text);
        if (!mac) return Usage(c, Quoted(*text) + " is not a MAC address like 02-00-00-00-00-07");
    }
    c.report.fields().Key("network").String(name).Key("ip").String(IpText(*ip));
    Session s(c.options, shell::LoadSettings(c.registry).nickname);
    if (auto failed = Begin(c, s, true)) return *failed;
    const proto::StateNetwork* n = NeedAdmin(c, s, name, code);
    if (!n) return code;
    if (shell::IsMember(*n, *ip))
        return c.report.Done(kExitNotPossible, IpText(*ip) + " is already a member of network " + Quoted(name));
    // The joiner's MAC travels in the approval; the server goes by the
    // address. Without --mac it comes from a peer entry, else stays zero.
    shell::JoinRequest request{name, {}, *ip};
    if (mac) request.joinerMac = *mac;
    else if (const auto* peer = shell::FindPeerAnywhere(s.state(), *ip)) request.joinerMac = peer->entry.mac;
    if (!s.link().SendApproveJoin(request)) return c.report.Done(kExitLocalFailure, "sending to the service failed");
    auto outcome = s.WatchFor([&](const proto::StateReport& r) {
        const auto* net = shell::FindNetwork(r, name);
        return net && shell::IsMember(*net, *ip);
    });
    return Finish(c, s, outcome, "approved: " + IpText(*ip) + " is now a member of network " + Quoted(name),
                  IpText(*ip) + " did not show as a member " + WaitText(c.options) +
                      "; the server approves only nodes it knows");
}

int Kick(Context& c) {
    const std::string name = c.args.positional[0];
    int code = 0;
    const auto ip = ParseTarget(c, c.args.positional[1], code);
    if (!ip) return code;
    c.report.fields().Key("network").String(name).Key("ip").String(IpText(*ip));
    Session s(c.options, shell::LoadSettings(c.registry).nickname);
    if (auto failed = Begin(c, s, true)) return *failed;
    const proto::StateNetwork* n = NeedAdmin(c, s, name, code);
    if (!n) return code;
    if (n->owner == *ip)
        return c.report.Done(kExitNotPossible, IpText(*ip) + " owns network " + Quoted(name) + " and cannot be removed");
    if (!shell::IsMember(*n, *ip))
        return c.report.Done(kExitNotPossible, IpText(*ip) + " is not a member of network " + Quoted(name));
    if (!s.link().SendRemoveMember(name, *ip)) return c.report.Done(kExitLocalFailure, "sending to the service failed");
    auto outcome = s.WatchFor([&](const proto::StateReport& r) {
        const auto* net = shell::FindNetwork(r, name);
        return !net || !shell::IsMember(*net, *ip);
    });
    return Finish(c, s, outcome, "removed " + IpText(*ip) + " from network " + Quoted(name),
                  IpText(*ip) + " is still a member " + WaitText(c.options));
}

std::vector<Ipv4> Sorted(std::vector<Ipv4> list) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

bool SameSettings(const proto::NetworkSettings& a, const proto::NetworkSettings& b) {
    return (a.needApproval != 0) == (b.needApproval != 0) && (a.locked != 0) == (b.locked != 0) &&
           Sorted(a.admins) == Sorted(b.admins) && Sorted(a.blacklist) == Sorted(b.blacklist);
}

int Set(Context& c) {
    const std::string name = c.args.positional[0];
    if (c.args.options.empty())
        return Usage(c, "nothing to set: give --approval, --lock, --admin-add, --admin-del, --black-add or --black-del");
    std::optional<bool> approval, lock;
    for (auto [option, target] : {std::pair{"--approval", &approval}, std::pair{"--lock", &lock}}) {
        if (auto v = c.args.Last(option)) {
            if (*v != "on" && *v != "off") return Usage(c, std::string(option) + " takes on or off, not " + Quoted(*v));
            *target = *v == "on";
        }
    }
    std::map<std::string, std::vector<Ipv4>> lists;
    for (const char* option : {"--admin-add", "--admin-del", "--black-add", "--black-del"}) {
        for (const auto& text : c.args.All(option)) {
            int code = 0;
            auto ip = ParseTarget(c, text, code);
            if (!ip) return code;
            lists[option].push_back(*ip);
        }
    }
    c.report.fields().Key("network").String(name);
    Session s(c.options, shell::LoadSettings(c.registry).nickname);
    if (auto failed = Begin(c, s, true)) return *failed;
    int code = 0;
    const proto::StateNetwork* n = NeedAdmin(c, s, name, code);
    if (!n) return code;

    proto::NetworkSettings wanted = shell::SettingsOf(*n);
    if (approval) wanted.needApproval = *approval ? 1 : 0;
    if (lock) wanted.locked = *lock ? 1 : 0;
    std::set<Ipv4> admins(wanted.admins.begin(), wanted.admins.end());
    std::set<Ipv4> blacks(wanted.blacklist.begin(), wanted.blacklist.end());
    for (Ipv4 ip : lists["--admin-add"]) admins.insert(ip);
    for (Ipv4 ip : lists["--admin-del"]) admins.erase(ip);
    for (Ipv4 ip : lists["--black-add"]) blacks.insert(ip);
    for (Ipv4 ip : lists["--black-del"]) blacks.erase(ip);
    wanted.admins.assign(admins.begin(), admins.end());
    wanted.blacklist.assign(blacks.begin(), blacks.end());

    const std::string summary = std::string("approval ") + (wanted.needApproval ? "on" : "off") +
                                ", locked " + (wanted.locked ? "yes" : "no") + ", administrators " +
                                IpListText(wanted.admins) + ", blacklist " + IpListText(wanted.blacklist);
    if (SameSettings(wanted, shell::SettingsOf(*n)))
        return c.report.Done(kExitOk, "nothing to change: network " + Quoted(name) + " already has " + summary);
    // The update carries the password the network has now: the service
    // records the password of every update it passes on.
    if (!s.link().SendUpdateNetwork(name, n->password, wanted))
        return c.report.Done(kExitLocalFailure, "sending to the service failed");
    auto outcome = s.WatchFor([&](const proto::StateReport& r) {
        const auto* net = shell::FindNetwork(r, name);
        return net && SameSettings(shell::SettingsOf(*net), wanted);
    });
    return Finish(c, s, outcome, "network " + Quoted(name) + " now has " + summary,
                  "the new settings of network " + Quoted(name) + " did not show " + WaitText(c.options));
}

int Switch(Context& c, bool off) {
    const std::string name = c.args.positional.empty() ? "" : c.args.positional[0];
    const std::string what = name.empty() ? "all your networks" : "network " + Quoted(name);
    c.report.fields().Key("network").String(name);
    Session s(c.options, shell::LoadSettings(c.registry).nickname);
    if (auto failed = Begin(c, s, true)) return *failed;
    int code = 0;
    if (!name.empty() && !NeedNetwork(c, s, name, code)) return code;
    if (s.state().networks.empty()) return c.report.Done(kExitOk, "you are in no network: nothing to switch");
    const bool sent = off ? s.link().SendNetworkOff(name) : s.link().SendNetworkOn(name);
    if (!sent) return c.report.Done(kExitLocalFailure, "sending to the service failed");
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

int Off(Context& c) { return Switch(c, true); }
int On(Context& c) { return Switch(c, false); }

// ---- names and settings -------------------------------------------------------

std::optional<std::string> CheckNickname(const std::string& name) {
    if (name.empty() || name.size() > kTextMax)
        return "a nickname must be 1 to 15 characters, not " + std::to_string(name.size());
    // The server reads a leading "?" as "keep the nickname".
    if (name[0] == '?') return "a nickname cannot begin with \"?\"";
    return std::nullopt;
}

// Sends the new nickname with every given name, as the shell's System
// Configuration does. The ShellHello before it carries the old name, so the
// service sees the change and tells its peers. False when the service did
// not answer.
bool SendNewNickname(Session& s, const std::string& nickname) {
    int error = 0;
    if (!s.Open(&error) || !s.FetchState()) return false;
    shell::NameMap names;
    shell::MergeStateReport(names, s.state());
    s.SetNickname(nickname);
    return s.link().SendNickname(nickname, names);
}

int Nickname(Context& c) {
    const std::string nickname = c.args.positional[0];
    if (auto problem = CheckNickname(nickname)) return Usage(c, *problem);
    c.report.fields().Key("nickname").String(nickname);
    shell::ShellSettings settings = shell::LoadSettings(c.registry);
    if (settings.nickname == nickname) return c.report.Done(kExitOk, "the nickname is already " + Quoted(nickname));
    Session s(c.options, settings.nickname);
    settings.nickname = nickname;
    if (!shell::SaveSettings(c.registry, settings))
        return c.report.Done(kExitLocalFailure, "cannot write the settings under " + c.registry.root());
    const bool answered = SendNewNickname(s, nickname);
    c.report.fields().Key("serviceAnswered").Bool(answered);
    if (!answered) {
        c.report.Note(s.NoAnswerText() + "; it takes the nickname when it starts");
        return c.report.Done(kExitOk, "nickname saved as " + Quoted(nickname));
    }
    // The server's answer puts the name into this PC's member entries.
    const Ipv4 self = s.link().own().virtualIp;
    bool member = false;
    for (const auto& n : s.state().networks) member = member || shell::IsMember(n, self);
    if (!member) {
        AddNotes(c, s);
        return c.report.Done(kExitOk, "nickname saved as " + Quoted(nickname) + " and sent to the service");
    }
    auto outcome = s.WatchFor([&](const proto::StateReport& r) {
        for (const auto& n : r.networks)
            if (const auto* m = shell::FindMember(n, self)) return m->nickname == nickname;
        return false;
    });
    return Finish(c, s, outcome, "nickname set to " + Quoted(nickname),
                  "nickname saved, but the server did not show it " + WaitText(c.options));
}

int Name(Context& c) {
    int code = 0;
    const auto ip = ParseTarget(c, c.args.positional[0], code);
    if (!ip) return code;
    const std::string given = c.args.positional[1];
    if (given.size() > kTextMax)
        return Usage(c, "a given name can have at most 15 characters, not " + std::to_string(given.size()));
    c.report.fields().Key("ip").String(IpText(*ip)).Key("givenName").String(given);
    const shell::ShellSettings settings = shell::LoadSettings(c.registry);
    Session s(c.options, settings.nickname);
    if (auto failed = Begin(c, s, true)) return *failed;
    if (*ip == s.link().own().virtualIp)
        return c.report.Done(kExitNotPossible, IpText(*ip) + " is this PC; use lumoctl nickname to change its name");
    shell::NameMap names;
    shell::MergeStateReport(names, s.state());
    if (!shell::SetGivenName(names, *ip, given))
        return c.report.Done(kExitOk, given.empty() ? IpText(*ip) + " has no given name"
                                                    : IpText(*ip) + " is already named " + Quoted(given));
    const std::string stored = names[*ip].givenName;  // empty when it equals the node's own nickname
    if (!s.link().SendNickname(settings.nickname, names))
        return c.report.Done(kExitLocalFailure, "sending to the service failed");
    const std::string done = stored.empty() ? IpText(*ip) + " shows its own nickname again"
                                            : IpText(*ip) + " is now named " + Quoted(stored);
    bool known = false;
    for (const auto& n : s.state().networks) known = known || shell::IsMember(n, *ip);
    if (!known) {
        AddNotes(c, s);
        return c.report.Done(kExitOk, "sent: " + done + "; it shows once the node is in one of your networks");
    }
    auto outcome = s.WatchFor([&](const proto::StateReport& r) {
        for (const auto& n : r.networks)
            if (const auto* m = shell::FindMember(n, *ip)) return m->givenName == stored;
        return false;
    });
    return Finish(c, s, outcome, done, "the name of " + IpText(*ip) + " did not show " + WaitText(c.options));
}

int Config(Context& c) {
    shell::ShellSettings settings = shell::LoadSettings(c.registry);
    const auto addr = c.args.Last("--server");
    const auto portText = c.args.Last("--port");
    const auto nickname = c.args.Last("--nickname");
    std::optional<int> port;
    if (addr && (addr->empty() || addr->size() > kServerAddrMax ||
                 !std::all_of(addr->begin(), addr->end(), [](char ch) { return ch > ' ' && ch < 0x7F; })))
        return Usage(c, "the server address must be 1 to 31 characters without spaces, not " + Quoted(*addr));
    if (portText && !(port = ParseNumber(*portText, 1, 65535)))
        return Usage(c, "the port must be a number from 1 to 65535, not " + Quoted(*portText));
    if (nickname)
        if (auto problem = CheckNickname(*nickname)) return Usage(c, *problem);

    const std::string oldNickname = settings.nickname;
    const bool serverChanged = (addr && *addr != settings.serverAddr) || (port && *port != settings.serverPort);
    const bool nicknameChanged = nickname && *nickname != settings.nickname;
    if (addr) settings.serverAddr = *addr;
    if (port) settings.serverPort = static_cast<uint16_t>(*port);
    if (nickname) settings.nickname = *nickname;
    if (serverChanged || nicknameChanged) {
        if (!shell::SaveSettings(c.registry, settings))
            return c.report.Done(kExitLocalFailure, "cannot write the settings under " + c.registry.root());
    }
    if (c.report.json()) {
        c.report.fields().Key("serverAddr").String(settings.serverAddr).Key("serverPort").Number(settings.serverPort)
            .Key("nickname").String(settings.nickname).Key("store").String(c.registry.root());
    } else {
        const auto orUnset = [](const std::string& v) { return v.empty() ? std::string("(not set)") : v; };
        c.report.Line("Server address: " + orUnset(settings.serverAddr));
        c.report.Line("Server port:    " + std::to_string(settings.serverPort));
        c.report.Line("Nickname:       " + orUnset(settings.nickname));
    }
    if (!serverChanged && !nicknameChanged)
        return c.report.Done(kExitOk, c.args.options.empty() ? "" : "nothing changed");
    if (nicknameChanged) {
        Session s(c.options, oldNickname);
        if (SendNewNickname(s, settings.nickname)) AddNotes(c, s);
        else c.report.Note(s.NoAnswerText() + "; it takes the nickname when it starts");
    }
    if (!serverChanged) return c.report.Done(kExitOk, "saved");
    // The service reads the server's address only when it starts.
    std::unique_ptr<platform::ServiceManager> manager = platform::ServiceManager::ForSystem();
    platform::StopAndWait(*manager, shell::kServiceName);
    if (!platform::StartAndWait(*manager, shell::kServiceName))
        return c.report.Done(kExitLocalFailure, std::string("saved, but the service \"") + shell::kServiceName +
                                                    "\" could not be started again; start it by hand");
    return c.report.Done(kExitOk, std::string("saved; the service \"") + shell::kServiceName +
                                      "\" was restarted to use the new server");
}

int Stop(Context& c) {
    Session s(c.options, shell::LoadSettings(c.registry).nickname);
    if (auto failed = Begin(c, s, false)) return *failed;
    if (!s.link().SendStopService()) return c.report.Done(kExitLocalFailure, "sending to the service failed");
    const bool stopped = s.WatchSilence();
    AddNotes(c, s);
    if (stopped) return c.report.Done(kExitOk, "the service stopped");
    return c.report.Done(kExitNotSeen, "the service still answers " + WaitText(c.options));
}

// ---- watch ----------------------------------------------------------------------

void PrintEvent(std::FILE* out, bool json, JsonWriter& j, const std::string& text) {
    if (json) std::fprintf(out, "%s\n", j.EndObject().text().c_str());
    else std::fprintf(out, "%s\n", Printable(text).c_str());
    std::fflush(out);
}

int Watch(Context& c, std::FILE* out) {
    double seconds = -1;
    if (auto v = c.args.Last("--for")) {
        char* end = nullptr;
        errno = 0;
        seconds = std::strtod(v->c_str(), &end);
        if (v->empty() || *end || errno || !(seconds >= 0) || seconds > 1e6)
            return Usage(c, "--for takes a number of seconds, not " + Quoted(*v));
    }
    Session s(c.options, shell::LoadSettings(c.registry).nickname);
    int error = 0;
    if (!s.Open(&error))
        return c.report.Done(kExitLocalFailure, std::string("cannot open a UDP socket: ") + std::strerror(error));
    // Static: the signal handlers stay in place until the process exits.
    static platform::Event stop;
    platform::StopOnSignals(stop);
    const bool json = c.options.json;
    Session::WatchSink sink;
    sink.reply = [&](const shell::ControlReply& r) {
        JsonWriter j;
        j.BeginObject().Key("event").String("control-reply").Key("kind").Number(r.kind);
        switch (r.kind) {
            case proto::ctl::kKindRegisterRefused:
                j.Key("userLimit").Bool(r.userLimit).Key("serverVersion").String(shell::VersionText(r.serverVersion));
                break;
            case proto::ctl::kKindPasswordFailed:
                j.Key("network").String(r.network).Key("otherIp").String(IpText(r.otherIp))
                    .Key("mustLeave").Bool(r.mustLeave);
                break;
            default:
                j.Key("network").String(r.network).Key("limitReached").Bool(r.limitReached);
        }
        const std::string text = shell::DescribeControlReply(r);
        j.Key("text").String(text);
        PrintEvent(out, json, j, "reply: " + text);
    };
    sink.request = [&](const shell::JoinRequest& r) {
        JsonWriter j;
        const std::string text = shell::DescribeJoinRequest(r);
        j.BeginObject().Key("event").String("join-request").Key("network").String(r.network)
            .Key("ip").String(IpText(r.joinerIp)).Key("mac").String(MacText(r.joinerMac)).Key("text").String(text)
            .Key("approve").String(ApproveHint(r));
        PrintEvent(out, json, j, "join request: " + text + "; approve with: " + ApproveHint(r));
    };
    sink.service = [&](bool answering) {
        JsonWriter j;
        const std::string text = answering ? "the service answers again" : s.NoAnswerText() + "; still watching";
        j.BeginObject().Key("event").String("service").Key("answering").Bool(answering).Key("text").String(text);
        PrintEvent(out, json, j, text);
    };
    s.Watch(stop, seconds < 0 ? -1 : static_cast<int64_t>(std::llround(seconds * 1000)), sink);
    return kExitOk;
}

// ---- the command line -----------------------------------------------------------

const std::vector<CommandSpec>& Commands() {
    static const std::vector<CommandSpec> commands = {
        {"status",
         "Usage: lumoctl status\n\nShows this PC's virtual IP (or \"not connected\"), its public and LAN\n"
         "addresses, and each network with its owner, settings, administrators,\n"
         "blacklist, members (nicknames and the names you gave them) and peers with\n"
         "the channel this PC sends on (relayed, direct public, direct LAN) and the\n"
         "best channel the peer's probes came in on.\n",
         {}, 0, 0, Status},
        {"create",
         "Usage: lumoctl create <network> <password>\n\nCreates a network with you as owner and administrator. The name has 3 to 15\n"
         "characters, the password 6 to 15; members need the same password to talk.\n",
         {}, 2, 2, Create},
        {"join",
         "Usage: lumoctl join <network> <password>\n\nJoins a network. A network that needs approval shows only after an\n"
         "administrator approved; a wrong password shows as password notices.\n",
         {}, 2, 2, Join},
        {"leave", "Usage: lumoctl leave <network>\n\nLeaves a network.\n", {}, 1, 1, Leave},
        {"delete", "Usage: lumoctl delete <network>\n\nDeletes a network; only its owner can, while an administrator.\n",
         {}, 1, 1, Delete},
        {"approve",
         "Usage: lumoctl approve <network> <virtual-ip> [--mac MAC]\n\nLets a node that asked to join in (you must be an administrator).\n"
         "lumoctl watch prints each join request with the joiner's MAC; without\n"
         "--mac the MAC is taken from the node's peer entry, when there is one.\n",
         {"--mac"}, 2, 2, Approve},
        {"kick", "Usage: lumoctl kick <network> <virtual-ip>\n\nRemoves a member (you must be an administrator;\nthe owner cannot be removed).\n",
         {}, 2, 2, Kick},
        {"set",
         "Usage: lumoctl set <network> [--approval on|off] [--lock on|off]\n"
         "                  [--admin-add IP] [--admin-del IP] [--black-add IP] [--black-del IP]\n\n"
         "Changes a network's settings (you must be an administrator):\n"
         "  --approval on|off  new members need an administrator's approval\n"
         "  --lock on|off      nobody can join\n"
         "  --admin-add/--admin-del IP, --black-add/--black-del IP  (each may repeat)\n"
         "                     administrators, and addresses that may not join\n",
         {"--approval", "--lock", "--admin-add", "--admin-del", "--black-add", "--black-del"}, 1, 1, Set},
        {"off",
         "Usage: lumoctl off [<network>]\n\nSwitches a network (without a name: every network) off for this PC:\n"
         "the other members no longer see it there, until lumoctl on.\n",
         {}, 0, 1, Off},
        {"on", "Usage: lumoctl on [<network>]\n\nSwitches a network (without a name: every network) on again.\n", {}, 0, 1, On},
        {"nickname",
         "Usage: lumoctl nickname <name>\n\nSets this PC's nickname (1 to 15 characters): saved in the settings and\n"
         "sent to the server, which shows it to the members of your networks.\n",
         {}, 1, 1, Nickname},
        {"name",
         "Usage: lumoctl name <virtual-ip> <given-name>\n\nGives a node a name that only you see (at most 15 characters); \"\" removes\n"
         "it, and so does the node's own nickname.\n",
         {}, 2, 2, Name},
        {"config",
         "Usage: lumoctl config [--server ADDR] [--port N] [--nickname NAME]\n\nShows the server address, server port and nickname the service starts\n"
         "with, and changes them. A new server address or port restarts the\n"
         "service \"Lumo\", which reads them only when it starts.\n",
         {"--server", "--port", "--nickname"}, 0, 0, Config},
        {"stop", "Usage: lumoctl stop\n\nStops the service.\n", {}, 0, 0, Stop},
        {"watch",
         "Usage: lumoctl watch [--for SECONDS]\n\nKeeps the service reporting to this tool and prints its answers (refusals,\n"
         "password notices) and join requests as they arrive, one line each (with\n"
         "--json one JSON object per line), until Ctrl-C or SIGTERM, or for SECONDS.\n"
         "While it runs, the desktop shell may miss these messages.\n",
         {"--for"}, 0, 0, nullptr},
    };
    return commands;
}

// The first line of the help without its "Usage: ".
std::string Synopsis(const CommandSpec& spec) {
    const std::string help = spec.help;
    const std::string prefix = "Usage: ";
    return help.substr(prefix.size(), help.find('\n') - prefix.size());
}

const CommandSpec* FindCommand(const std::string& name) {
    for (const auto& c : Commands())
        if (name == c.name) return &c;
    return nullptr;
}

}  // namespace

int RunLumoctl(int argc, char** argv, std::FILE* out, std::FILE* err) {
    std::vector<std::string> words(argv + 1, argv + argc);
    // --help and -h come before every other rule.
    const bool help = std::any_of(words.begin(), words.end(), [](const std::string& w) { return w == "--help" || w == "-h"; });
    Options options;
    options.json = std::find(words.begin(), words.end(), "--json") != words.end();
    std::string command;
    Args args;
    std::string problem;
    bool optionsEnd = false, version = false;
    for (size_t i = 0; i < words.size(); ++i) {
        std::string w = words[i];
        if (optionsEnd || w.size() < 2 || w[0] != '-' || w == "-") {
            if (command.empty()) command = w;
            else args.positional.push_back(w);
            continue;
        }
        if (w == "--") {
            optionsEnd = true;
            continue;
        }
        if (w == "--json" || w == "--help" || w == "-h") continue;
        std::string value;
        bool hasValue = false;
        if (size_t eq = w.find('='); eq != std::string::npos && w.rfind("--", 0) == 0) {
            value = w.substr(eq + 1);
            w = w.substr(0, eq);
            hasValue = true;
        }
        const auto takeValue = [&]() -> bool {
            if (hasValue) return true;
            if (i + 1 >= words.size()) return false;
            value = words[++i];
            return true;
        };
        if (w == "--version") {
            version = true;
            continue;
        }
        // Every other long option takes a value; the command checks its own.
        if (w.rfind("--", 0) == 0) {
            if (!takeValue()) {
                if (problem.empty()) problem = w + " needs a value";
                continue;
            }
            if (w == "--service") {
                auto e = ParseEndpoint(value);
                if (e) options.service = *e;
                else if (problem.empty()) problem = "--service takes HOST:PORT such as 127.0.0.1:10101, not " + Quoted(value);
            } else if (w == "--timeout" || w == "--wait") {
                auto ms = ParseNumber(value, w == "--wait" ? 0 : 1, 3600000);
                if (ms) (w == "--timeout" ? options.timeoutMs : options.waitMs) = *ms;
                else if (problem.empty()) problem = w + " takes milliseconds, not " + Quoted(value);
            } else {
                args.options.emplace_back(w, value);
            }
            continue;
        }
        if (problem.empty()) problem = "unknown option " + Quoted(w);
    }
    const CommandSpec* spec = command.empty() ? nullptr : FindCommand(command);
    if (help) {
        std::fputs(spec ? spec->help : kGeneralHelp, out);
        return kExitOk;
    }
    if (version) {
        std::fprintf(out, "lumoctl build %u\n", OwnBuildVersion());
        return kExitOk;
    }
    Report report(options.json, out, err, command);
    platform::Registry registry = platform::Registry::System();
    Context context{options, args, report, registry};
    if (command.empty()) return Usage(context, "no command given");
    if (!spec) return Usage(context, "unknown command " + Quoted(command));
    if (!problem.empty()) return Usage(context, problem);
    for (const auto& [option, value] : args.options)
        if (std::find(spec->options.begin(), spec->options.end(), option) == spec->options.end())
            return Usage(context, command + " has no option " + option);
    if (args.positional.size() < spec->minArgs || args.positional.size() > spec->maxArgs)
        return Usage(context, "wrong number of arguments; usage: " + Synopsis(*spec));
    if (!spec->run) return Watch(context, out);
    return spec->run(context);
}

}  // namespace lumo::ctl
