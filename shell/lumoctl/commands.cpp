#include "shell/lumoctl/commands.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "platform/registry.h"
#include "platform/service.h"
#include "protocol/build_version.h"
#include "shell/core/answers.h"
#include "shell/core/name_map.h"
#include "shell/core/settings.h"
#include "shell/core/state_view.h"
#include "shell/core/text_checks.h"
#include "shell/lumoctl/chat_commands.h"
#include "shell/lumoctl/output.h"
#include "shell/lumoctl/session.h"

namespace lumo::ctl {
namespace {

constexpr size_t kServerAddrMax = shell::kServerAddrBuffer - 1;

constexpr const char* kGeneralHelp = R"(Usage: lumoctl [options] <command> [arguments]

Controls the local Lumo client service over its control channel (UDP).

Commands:
  status                          this PC's addresses, its networks, their members and peers
  create <network> <password>     create a network (name 3-15 bytes, password 6-15)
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
  chat <virtual-ip> <text>        send a chat message to a node
  send <virtual-ip> <file>        offer a file to a node and send it once accepted
                                  (--wait: for the answer, default 120000 ms)
  receive [--dir DIR] [--accept] [--for SECONDS]
                                  print chat messages and file offers as they come;
                                  with --accept take the files into DIR

Names, passwords and nicknames hold at most 15 bytes of UTF-8, without control
characters or ':'; network names also without spaces.

Options (anywhere on the line):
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
  4  sent, but the change did not show within the wait time (send: no answer)
  5  not possible now (not connected, no such network, not an administrator,
     port 10108 held by the desktop shell, ...)
  6  local failure (socket, settings store, service control)
)";

// What the command line gave, by role; each command reads the fields its
// parser declared.
struct Args {
    std::string network;  // a network name
    std::string password;
    std::string target;   // a virtual IP, checked by the parser
    std::string text;     // a nickname or a given name
    std::optional<std::string> mac, approval, lock, server, port, nickname, forSeconds;
    std::vector<std::string> adminAdd, adminDel, blackAdd, blackDel;
};

struct Context {
    Options options;
    Args args;
    Report& report;
    platform::Registry registry;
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

std::optional<double> ParseSeconds(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || errno || !(seconds >= 0) || seconds > 1e6) return std::nullopt;
    return seconds;
}

// ---- value checks of the parser -------------------------------------------------

// A CLI11 check from a test and the complaint about a value that fails it.
CLI::Validator Check(std::function<bool(const std::string&)> valid, std::string complaint) {
    return CLI::Validator(
        [valid = std::move(valid), complaint = std::move(complaint)](std::string& value) {
            return valid(value) ? std::string() : complaint + ", not " + Quoted(Printable(value));
        },
        "");
}

const CLI::Validator& VirtualIpCheck() {
    static const CLI::Validator check = Check(
        [](const std::string& v) { return ParseIpv4(v).value_or(0) != 0; }, "takes a virtual IP address");
    return check;
}

int Usage(Context& c, const std::string& problem) {
    return c.report.Done(kExitUsage, problem + " (see lumoctl --help)");
}

// A text the user typed that the stored settings could not hold, or that
// the dialogs would refuse: an error naming the rule and the value.
std::optional<std::string> TextProblem(const std::string& what, const std::string& value,
                                       const shell::TextCheck& check, const std::string& lengths) {
    if (check.ok()) return std::nullopt;
    return shell::DescribeCheck(what, value, check, lengths);
}

std::optional<std::string> NetworkNameProblem(const std::string& name) {
    return TextProblem("the network name", name, shell::CheckNewNetworkName(name), "3 to 15");
}

std::optional<std::string> NicknameProblem(const std::string& name) {
    return TextProblem("the nickname", name, shell::CheckOwnNickname(name), "1 to 15");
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
                c.report.fields()["reply"] = {
                    {"kind", r.kind}, {"network", r.network}, {"limitReached", r.limitReached}};
            }
            return c.report.Done(kExitRefused, shell::DescribeControlReply(r));
        }
        case Session::Outcome::kNotSeen:
            break;
    }
    return c.report.Done(kExitNotSeen, notSeenText);
}

// ---- status -------------------------------------------------------------------

Json StatusJson(const proto::StateReport& r, const std::string& nickname) {
    const auto ips = [](const std::vector<Ipv4>& list) {
        Json a = Json::array();
        for (Ipv4 ip : list) a.push_back(IpText(ip));
        return a;
    };
    Json j = Json::object();
    j["connected"] = r.virtualIp != 0;
    j["virtualIp"] = r.virtualIp ? Json(IpText(r.virtualIp)) : Json(nullptr);
    j["mac"] = MacText(r.virtualMac);
    j["nickname"] = nickname;
    j["publicAddress"] = AddressText(r.publicIp, r.publicPort);
    j["lanAddress"] = AddressText(r.lanIp, r.servicePort);
    Json networks = Json::array();
    for (const auto& n : r.networks) {
        Json net = {{"name", n.name}, {"owner", IpText(n.owner)}, {"needApproval", n.needApproval != 0},
                    {"locked", n.locked != 0}, {"switchedOff", n.switchedOff != 0},
                    {"admins", ips(n.admins)}, {"blacklist", ips(n.blacklist)}};
        Json members = Json::array();
        for (const auto& m : n.members)
            members.push_back({{"ip", IpText(m.virtualIp)}, {"nickname", m.nickname}, {"givenName", m.givenName}});
        net["members"] = std::move(members);
        Json peers = Json::array();
        for (const auto& p : n.peers) {
            const auto* m = shell::FindMember(n, p.entry.virtualIp);
            peers.push_back({{"ip", IpText(p.entry.virtualIp)},
                             {"nickname", m ? m->nickname : ""},
                             {"mac", MacText(p.entry.mac)},
                             {"publicAddress", AddressText(p.entry.publicIp, p.entry.publicPort)},
                             {"lanAddress", AddressText(p.entry.lanIp, p.entry.lanPort)},
                             {"sendChannel", p.sendChannel},
                             {"send", shell::ChannelName(p.sendChannel)},
                             {"bestReceivedChannel", p.bestReceived},
                             {"bestReceived", shell::ReceivedChannelName(p.bestReceived)}});
        }
        net["peers"] = std::move(peers);
        networks.push_back(std::move(net));
    }
    j["networks"] = std::move(networks);
    return j;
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
    if (c.report.json()) c.report.fields().update(StatusJson(s.state(), settings.nickname));
    else StatusText(c.report, s.state(), EndpointText(c.options.service), settings.nickname);
    AddNotes(c, s);
    return c.report.Done(kExitOk, "");
}

// ---- network commands ---------------------------------------------------------

int Create(Context& c) {
    const std::string name = c.args.network, password = c.args.password;
    if (auto problem = NetworkNameProblem(name)) return Usage(c, *problem);
    if (auto problem = TextProblem("the password", password, shell::CheckNewPassword(password), "6 to 15"))
        return Usage(c, *problem);
    c.report.fields()["network"] = name;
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
    const std::string name = c.args.network, password = c.args.password;
    if (auto problem = NetworkNameProblem(name)) return Usage(c, *problem);
    if (auto problem = TextProblem("the password", password, shell::CheckJoinPassword(password), "at most 15"))
        return Usage(c, *problem);
    c.report.fields()["network"] = name;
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
    const std::string name = c.args.network;
    c.report.fields()["network"] = name;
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
    const std::string name = c.args.network;
    c.report.fields()["network"] = name;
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

// The virtual IP the parser checked.
Ipv4 Target(const Context& c) { return ParseIpv4(c.args.target).value_or(0); }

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
    const std::string name = c.args.network;
    int code = 0;
    const std::optional<Ipv4> ip = Target(c);
    std::optional<Mac> mac;
    if (c.args.mac) mac = ParseMac(*c.args.mac);
    c.report.fields()["network"] = name;
    c.report.fields()["ip"] = IpText(*ip);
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
    const std::string name = c.args.network;
    int code = 0;
    const std::optional<Ipv4> ip = Target(c);
    c.report.fields()["network"] = name;
    c.report.fields()["ip"] = IpText(*ip);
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
    const std::string name = c.args.network;
    const Args& a = c.args;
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

    proto::NetworkSettings wanted = shell::SettingsOf(*n);
    if (a.approval) wanted.needApproval = *a.approval == "on" ? 1 : 0;
    if (a.lock) wanted.locked = *a.lock == "on" ? 1 : 0;
    std::set<Ipv4> admins(wanted.admins.begin(), wanted.admins.end());
    std::set<Ipv4> blacks(wanted.blacklist.begin(), wanted.blacklist.end());
    for (Ipv4 ip : ips(a.adminAdd)) admins.insert(ip);
    for (Ipv4 ip : ips(a.adminDel)) admins.erase(ip);
    for (Ipv4 ip : ips(a.blackAdd)) blacks.insert(ip);
    for (Ipv4 ip : ips(a.blackDel)) blacks.erase(ip);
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
    const std::string name = c.args.network;
    const std::string what = name.empty() ? "all your networks" : "network " + Quoted(name);
    c.report.fields()["network"] = name;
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
    const std::string nickname = c.args.text;
    if (auto problem = NicknameProblem(nickname)) return Usage(c, *problem);
    c.report.fields()["nickname"] = nickname;
    shell::ShellSettings settings = shell::LoadSettings(c.registry);
    if (settings.nickname == nickname) return c.report.Done(kExitOk, "the nickname is already " + Quoted(nickname));
    Session s(c.options, settings.nickname);
    settings.nickname = nickname;
    if (!shell::SaveSettings(c.registry, settings))
        return c.report.Done(kExitLocalFailure, "cannot write the settings under " + c.registry.root());
    const bool answered = SendNewNickname(s, nickname);
    c.report.fields()["serviceAnswered"] = answered;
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
    const std::optional<Ipv4> ip = Target(c);
    const std::string given = c.args.text;
    if (auto problem = TextProblem("the given name", given, shell::CheckGivenName(given), "at most 15"))
        return Usage(c, *problem);
    c.report.fields()["ip"] = IpText(*ip);
    c.report.fields()["givenName"] = given;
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
    const auto& addr = c.args.server;
    const auto& nickname = c.args.nickname;
    std::optional<int> port;
    if (c.args.port) port = ParseNumber(*c.args.port, 1, 65535);
    if (addr && (addr->empty() || addr->size() > kServerAddrMax ||
                 !std::all_of(addr->begin(), addr->end(), [](char ch) { return ch > ' ' && ch < 0x7F; })))
        return Usage(c, "the server address must be 1 to 31 characters without spaces, not " + Quoted(*addr));
    if (nickname)
        if (auto problem = NicknameProblem(*nickname)) return Usage(c, *problem);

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
        c.report.fields().update(Json{{"serverAddr", settings.serverAddr}, {"serverPort", settings.serverPort},
                                      {"nickname", settings.nickname}, {"store", c.registry.root()}});
    } else {
        const auto orUnset = [](const std::string& v) { return v.empty() ? std::string("(not set)") : v; };
        c.report.Line("Server address: " + orUnset(settings.serverAddr));
        c.report.Line("Server port:    " + std::to_string(settings.serverPort));
        c.report.Line("Nickname:       " + orUnset(settings.nickname));
    }
    if (!serverChanged && !nicknameChanged)
        return c.report.Done(kExitOk, addr || port || nickname ? "nothing changed" : "");
    if (nicknameChanged) {
        Session s(c.options, oldNickname);
        if (SendNewNickname(s, settings.nickname)) AddNotes(c, s);
        else c.report.Note(s.NoAnswerText() + "; it takes the nickname when it starts");
    }
    if (!serverChanged) return c.report.Done(kExitOk, "saved");
    // The service reads the server's address only when it starts. Settings
    // made before the service is installed are what it starts with.
    std::unique_ptr<platform::ServiceManager> manager = platform::ServiceManager::ForSystem();
    if (manager->Query(shell::kServiceName) == platform::ServiceState::kNotInstalled)
        return c.report.Done(kExitOk, std::string("saved; the service \"") + shell::kServiceName +
                                          "\" is not installed yet and will use them when it starts");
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

void PrintEvent(std::FILE* out, bool json, const Json& event, const std::string& text) {
    std::fprintf(out, "%s\n", json ? JsonText(event).c_str() : Printable(text).c_str());
    std::fflush(out);
}

int Watch(Context& c, std::FILE* out) {
    double seconds = -1;
    if (c.args.forSeconds) seconds = ParseSeconds(*c.args.forSeconds).value_or(-1);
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
        Json j = {{"event", "control-reply"}, {"kind", r.kind}};
        switch (r.kind) {
            case proto::ctl::kKindRegisterRefused:
                j["userLimit"] = r.userLimit;
                j["serverVersion"] = shell::VersionText(r.serverVersion);
                break;
            case proto::ctl::kKindPasswordFailed:
                j["network"] = r.network;
                j["otherIp"] = IpText(r.otherIp);
                j["mustLeave"] = r.mustLeave;
                break;
            default:
                j["network"] = r.network;
                j["limitReached"] = r.limitReached;
        }
        const std::string text = shell::DescribeControlReply(r);
        j["text"] = text;
        PrintEvent(out, json, j, "reply: " + text);
    };
    sink.request = [&](const shell::JoinRequest& r) {
        const std::string text = shell::DescribeJoinRequest(r);
        const Json j = {{"event", "join-request"}, {"network", r.network}, {"ip", IpText(r.joinerIp)},
                        {"mac", MacText(r.joinerMac)}, {"text", text}, {"approve", ApproveHint(r)}};
        PrintEvent(out, json, j, "join request: " + text + "; approve with: " + ApproveHint(r));
    };
    sink.service = [&](bool answering) {
        const std::string text = answering ? "the service answers again" : s.NoAnswerText() + "; still watching";
        const Json j = {{"event", "service"}, {"answering", answering}, {"text", text}};
        PrintEvent(out, json, j, text);
    };
    s.Watch(stop, seconds < 0 ? -1 : static_cast<int64_t>(std::llround(seconds * 1000)), sink);
    return kExitOk;
}

// ---- the command line -----------------------------------------------------------

using Runner = int (*)(Context&);

struct CommandSpec {
    const char* name;
    const char* help;
    // Declares the command's arguments and options on its parser.
    void (*declare)(CLI::App& command, Args& args);
    Runner run;  // nullptr: watch, which writes its events itself
};

void Network(CLI::App& a, Args& args) { a.add_option("network", args.network)->required(); }
void NetworkAndPassword(CLI::App& a, Args& args) {
    Network(a, args);
    a.add_option("password", args.password)->required();
}
void NetworkAndNode(CLI::App& a, Args& args) {
    Network(a, args);
    a.add_option("virtual-ip", args.target)->required()->check(VirtualIpCheck());
}
// An option that takes one value; given twice, the last one counts. With
// `valid`, a value that fails it is refused with `complaint`.
void Value(CLI::App& a, const std::string& name, std::optional<std::string>& target,
           std::function<bool(const std::string&)> valid = {}, std::string complaint = {}) {
    CLI::Option* o = a.add_option_function<std::string>(name, [&target](const std::string& v) { target = v; });
    o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    if (valid) o->check(Check(std::move(valid), std::move(complaint)));
}
// An option that may repeat, one address each time.
void Addresses(CLI::App& a, const std::string& name, std::vector<std::string>& target) {
    a.add_option(name, target)->allow_extra_args(false)->check(VirtualIpCheck());
}

const std::vector<CommandSpec>& Commands() {
    static const std::vector<CommandSpec> commands = {
        {"status",
         "Usage: lumoctl status\n\nShows this PC's virtual IP (or \"not connected\"), its public and LAN\n"
         "addresses, and each network with its owner, settings, administrators,\n"
         "blacklist, members (nicknames and the names you gave them) and peers with\n"
         "the channel this PC sends on (relayed, direct public, direct LAN) and the\n"
         "best channel the peer's probes came in on.\n",
         [](CLI::App&, Args&) {}, Status},
        {"create",
         "Usage: lumoctl create <network> <password>\n\nCreates a network with you as owner and administrator. The name has 3 to 15\n"
         "bytes and no spaces, the password 6 to 15 bytes; neither may hold ':' or\n"
         "control characters. Members need the same password to talk.\n",
         NetworkAndPassword, Create},
        {"join",
         "Usage: lumoctl join <network> <password>\n\nJoins a network. A network that needs approval shows only after an\n"
         "administrator approved; a wrong password shows as password notices.\n",
         NetworkAndPassword, Join},
        {"leave", "Usage: lumoctl leave <network>\n\nLeaves a network.\n", Network, Leave},
        {"delete", "Usage: lumoctl delete <network>\n\nDeletes a network; only its owner can, while an administrator.\n",
         Network, Delete},
        {"approve",
         "Usage: lumoctl approve <network> <virtual-ip> [--mac MAC]\n\nLets a node that asked to join in (you must be an administrator).\n"
         "lumoctl watch prints each join request with the joiner's MAC; without\n"
         "--mac the MAC is taken from the node's peer entry, when there is one.\n",
         [](CLI::App& a, Args& args) {
             NetworkAndNode(a, args);
             Value(a, "--mac", args.mac, [](const std::string& v) { return ParseMac(v).has_value(); },
                   "takes a MAC address like 02-00-00-00-00-07");
         },
         Approve},
        {"kick", "Usage: lumoctl kick <network> <virtual-ip>\n\nRemoves a member (you must be an administrator;\nthe owner cannot be removed).\n",
         NetworkAndNode, Kick},
        {"set",
         "Usage: lumoctl set <network> [--approval on|off] [--lock on|off]\n"
         "                  [--admin-add IP] [--admin-del IP] [--black-add IP] [--black-del IP]\n\n"
         "Changes a network's settings (you must be an administrator):\n"
         "  --approval on|off  new members need an administrator's approval\n"
         "  --lock on|off      nobody can join\n"
         "  --admin-add/--admin-del IP, --black-add/--black-del IP  (each may repeat)\n"
         "                     administrators, and addresses that may not join\n",
         [](CLI::App& a, Args& args) {
             Network(a, args);
             const auto onOff = [](const std::string& v) { return v == "on" || v == "off"; };
             Value(a, "--approval", args.approval, onOff, "takes on or off");
             Value(a, "--lock", args.lock, onOff, "takes on or off");
             Addresses(a, "--admin-add", args.adminAdd);
             Addresses(a, "--admin-del", args.adminDel);
             Addresses(a, "--black-add", args.blackAdd);
             Addresses(a, "--black-del", args.blackDel);
         },
         Set},
        {"off",
         "Usage: lumoctl off [<network>]\n\nSwitches a network (without a name: every network) off for this PC:\n"
         "the other members no longer see it there, until lumoctl on.\n",
         [](CLI::App& a, Args& args) { a.add_option("network", args.network); }, Off},
        {"on", "Usage: lumoctl on [<network>]\n\nSwitches a network (without a name: every network) on again.\n",
         [](CLI::App& a, Args& args) { a.add_option("network", args.network); }, On},
        {"nickname",
         "Usage: lumoctl nickname <name>\n\nSets this PC's nickname (1 to 15 bytes, no ':'): saved in the settings and\n"
         "sent to the server, which shows it to the members of your networks.\n",
         [](CLI::App& a, Args& args) { a.add_option("name", args.text)->required(); }, Nickname},
        {"name",
         "Usage: lumoctl name <virtual-ip> <given-name>\n\nGives a node a name that only you see (at most 15 bytes); \"\" removes\n"
         "it, and so does the node's own nickname.\n",
         [](CLI::App& a, Args& args) {
             a.add_option("virtual-ip", args.target)->required()->check(VirtualIpCheck());
             a.add_option("given-name", args.text)->required();
         },
         Name},
        {"config",
         "Usage: lumoctl config [--server ADDR] [--port N] [--nickname NAME]\n\nShows the server address, server port (11118 unless set) and nickname the\n"
         "service starts with, and changes them. A new server address or port\n"
         "restarts the service \"Lumo\", which reads them only when it starts; before\n"
         "the service is installed the settings are saved for its first start.\n",
         [](CLI::App& a, Args& args) {
             Value(a, "--server", args.server);
             Value(a, "--port", args.port, [](const std::string& v) { return ParseNumber(v, 1, 65535).has_value(); },
                   "takes a port number from 1 to 65535");
             Value(a, "--nickname", args.nickname);
         },
         Config},
        {"stop", "Usage: lumoctl stop\n\nStops the service.\n", [](CLI::App&, Args&) {}, Stop},
        {"watch",
         "Usage: lumoctl watch [--for SECONDS]\n\nKeeps the service reporting to this tool and prints its answers (refusals,\n"
         "password notices) and join requests as they arrive, one line each (with\n"
         "--json one JSON object per line), until Ctrl-C or SIGTERM, or for SECONDS.\n"
         "While it runs, the desktop shell may miss these messages.\n",
         [](CLI::App& a, Args& args) {
             Value(a, "--for", args.forSeconds, [](const std::string& v) { return ParseSeconds(v).has_value(); },
                   "takes a number of seconds");
         },
         nullptr},
    };
    return commands;
}

// Help is this tool's own text: the general one, or the command's.
class HelpText : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
        return app->get_parent() ? app->get_description() : kGeneralHelp;
    }
};

}  // namespace

int RunLumoctl(int argc, char** argv, std::FILE* out, std::FILE* err) {
    Options options;
    Args args;
    bool version = false;
    // Errors of the command line itself come out as JSON too.
    options.json = std::any_of(argv + 1, argv + argc, [](const char* w) { return std::string(w) == "--json"; });

    CLI::App app("", "lumoctl");
    app.formatter(std::make_shared<HelpText>());
    // --help and -h win over every other rule, wherever they stand.
    app.set_help_flag();
    app.add_flag_callback("-h,--help", [] { throw CLI::CallForHelp(); })->trigger_on_parse();
    app.add_flag("--json", options.json);
    app.add_flag("--version", version);
    app.add_option_function<std::string>("--service", [&](const std::string& v) { options.service = *ParseEndpoint(v); })
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->check(Check([](const std::string& v) { return ParseEndpoint(v).has_value(); },
                      "takes HOST:PORT such as 127.0.0.1:10101"));
    // Given twice, the last value counts.
    app.add_option("--timeout", options.timeoutMs)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->check(Check([](const std::string& v) { return ParseNumber(v, 1, 3600000).has_value(); }, "takes milliseconds"));
    app.add_option("--wait", options.waitMs)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->check(Check([](const std::string& v) { return ParseNumber(v, 0, 3600000).has_value(); }, "takes milliseconds"));
    for (const auto& spec : Commands()) {
        CLI::App* command = app.add_subcommand(spec.name, spec.help);
        // Global options may follow the command.
        command->fallthrough();
        spec.declare(*command, args);
    }
    ChatCommands chat;
    chat.Declare(app);

    std::string problem;
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), out);
        return kExitOk;
    } catch (const CLI::ExtrasError& e) {
        problem = e.what();
        if (app.get_subcommands().empty() && !app.remaining().empty())
            problem = "unknown command " + Quoted(Printable(app.remaining().front()));
    } catch (const CLI::ParseError& e) {
        problem = e.what();
    }
    if (problem.empty() && version) {
        std::fprintf(out, "lumoctl build %u\n", OwnBuildVersion());
        return kExitOk;
    }
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    const CommandSpec* spec = nullptr;
    for (const auto& s : Commands())
        if (!chosen.empty() && chosen.front()->get_name() == s.name) spec = &s;
    const char* chatCommand = chosen.empty() ? nullptr : chat.Chosen(*chosen.front());
    Report report(options.json, out, err, spec ? spec->name : chatCommand ? chatCommand : "");
    Context context{options, args, report, platform::Registry::System()};
    if (!problem.empty()) return Usage(context, problem);
    if (chatCommand)
        return chat.Run(chatCommand, options, app.get_option("--wait")->count() > 0, report, context.registry, out, err);
    if (!spec) return Usage(context, "no command given");
    if (!spec->run) return Watch(context, out);
    return spec->run(context);
}

}  // namespace lumo::ctl
