#include "shell/lumoctl/command_context.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shell/core/answers.h"
#include "shell/core/state_view.h"

namespace lumo::ctl {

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

namespace {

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

}  // namespace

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

// The virtual IP the parser checked.
Ipv4 Target(const Context& c) { return ParseIpv4(c.args.target).value_or(0); }

}  // namespace lumo::ctl
