// lumoctl status and lumoctl watch: what the service reports, once or as it comes.
#include "shell/lumoctl/command_context.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/service.h"
#include "shell/core/answers.h"
#include "shell/core/name_map.h"
#include "shell/core/settings.h"
#include "shell/core/state_view.h"

namespace lumo::ctl {

// ---- status -------------------------------------------------------------------

namespace {

// Builds the JSON form of a state report: this PC's addresses, then for each network its flags,
// administrators, blacklist, members and peers. The nickname comes from the settings, not from the
// report.
Json StatusJson(const proto::StateReport& r, const std::string& nickname) {
    const auto ips = [](const std::vector<Ipv4>& list) {
        Json a = Json::array();
        for (Ipv4 ip : list) a.push_back(IpText(ip));
        return a;
    };
    Json j = Json::object();
    // A virtual IP of 0 means not connected, and virtualIp is then JSON null rather than an
    // address text.
    j["connected"] = r.virtualIp != 0;
    j["virtualIp"] = r.virtualIp ? Json(IpText(r.virtualIp)) : Json(nullptr);
    j["mac"] = MacText(r.virtualMac);
    j["nickname"] = nickname;
    j["publicAddress"] = AddressText(r.publicIp, r.publicPort);
    j["lanAddress"] = AddressText(r.lanIp, r.servicePort);
    Json networks = Json::array();
    for (const auto& n : r.networks) {
        // The flags arrive as numbers and become booleans by comparison with zero.
        Json net = {{"name", n.name}, {"owner", IpText(n.owner)}, {"needApproval", n.needApproval != 0},
                    {"locked", n.locked != 0}, {"switchedOff", n.switchedOff != 0},
                    {"admins", ips(n.admins)}, {"blacklist", ips(n.blacklist)}};
        Json members = Json::array();
        for (const auto& m : n.members)
            members.push_back({{"ip", IpText(m.virtualIp)}, {"nickname", m.nickname}, {"givenName", m.givenName}});
        net["members"] = std::move(members);
        Json peers = Json::array();
        for (const auto& p : n.peers) {
            // A peer entry holds no nickname, so it is looked up among the same network's members;
            // a peer without a member entry gets an empty nickname.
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


// Text form of the same report: one line per fact, then a blank line and an indented block for
// each network. The service argument is the endpoint text shown on the first line.
void StatusText(Report& out, const proto::StateReport& r, const std::string& service,
                const std::string& nickname) {
    const Ipv4 self = r.virtualIp;
    out.Line("Service:     " + service);
    out.Line("Virtual IP:  " + (self ? IpText(self) + " (MAC " + MacText(r.virtualMac) + ")"
                                     : std::string("not connected")));
    out.Line("Public:      " + AddressText(r.publicIp, r.publicPort));
    out.Line("LAN:         " + AddressText(r.lanIp, r.servicePort));
    // No networks prints "none" instead of 0.
    out.Line("Networks:    " + (r.networks.empty() ? std::string("none") : std::to_string(r.networks.size())));
    // The check on self keeps an unconnected PC, whose virtual IP is 0, from marking an owner or
    // member at IP 0 as "(you)".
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
            // A given name is shown beside the nickname and never replaces it.
            if (!m.givenName.empty()) line += ", named " + Quoted(m.givenName) + " by you";
            out.Line(line + you(m.virtualIp));
        }
        out.Line("  Peers (" + std::to_string(n.peers.size()) + "):");
        for (const auto& p : n.peers) {
            // As in StatusJson, a peer's nickname comes from the member list; a missing entry or
            // an empty nickname prints "(no nickname)".
            const auto* m = shell::FindMember(n, p.entry.virtualIp);
            out.Line("    " + IpText(p.entry.virtualIp) + "  " + (m && !m->nickname.empty() ? m->nickname : "(no nickname)") +
                     "  sending: " + shell::ChannelName(p.sendChannel) +
                     ", best received: " + shell::ReceivedChannelName(p.bestReceived));
            out.Line("        public " + AddressText(p.entry.publicIp, p.entry.publicPort) + ", LAN " +
                     AddressText(p.entry.lanIp, p.entry.lanPort) + ", MAC " + MacText(p.entry.mac));
        }
    }
}

}  // namespace

// Fetches one state report through Begin and prints it as JSON fields or as text, followed by any
// notes the session gathered.
int Status(Context& c) {
    const shell::ShellSettings settings = shell::LoadSettings(c.registry);
    Session s(c.options, settings.nickname);
    if (auto code = Begin(c, s, false)) return *code;
    // In JSON mode the status fields are merged into the report's field object rather than printed
    // line by line.
    if (c.report.json()) c.report.fields().update(StatusJson(s.state(), settings.nickname));
    else StatusText(c.report, s.state(), EndpointText(c.options.service), settings.nickname);
    AddNotes(c, s);
    return c.report.Done(kExitOk, "");
}

// ---- watch ----------------------------------------------------------------------

namespace {

// Writes one event per line and flushes at once, so a reader on a pipe sees each event as soon as
// it happens.
void PrintEvent(std::FILE* out, bool json, const Json& event, const std::string& text) {
    std::fprintf(out, "%s\n", json ? JsonText(event).c_str() : Printable(text).c_str());
    std::fflush(out);
}

}  // namespace

// Streams control replies, join requests and changes in whether the service answers, until a stop
// signal or the optional time limit. Only a failed socket open gives an error; otherwise the
// result is kExitOk, whatever ended the watch.
int Watch(Context& c, std::FILE* out) {
    double seconds = -1;
    // -1 means no time limit, and text that ParseSeconds cannot read also leaves -1.
    if (c.args.forSeconds) seconds = ParseSeconds(*c.args.forSeconds).value_or(-1);
    Session s(c.options, shell::LoadSettings(c.registry).nickname);
    int error = 0;
    // Only the socket is opened; unlike Status, no state report is needed before watching.
    if (!s.Open(&error))
        return c.report.Done(kExitLocalFailure, std::string("cannot open a UDP socket: ") + std::strerror(error));
    // Static: the signal handlers stay in place until the process exits.
    static platform::Event stop;
    // The same Event is handed to s.Watch below, which ties a caught signal to the end of the
    // watch.
    platform::StopOnSignals(stop);
    const bool json = c.options.json;
    Session::WatchSink sink;
    sink.reply = [&](const shell::ControlReply& r) {
        Json j = {{"event", "control-reply"}, {"kind", r.kind}};
        // Each reply kind adds its own fields. A refused register adds the user limit and server
        // version. A failed password adds the network, the other IP and whether this PC must
        // leave. Every other kind adds the network and a limit flag.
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
        // ApproveHint gives the command that approves this request; it is printed in both JSON and
        // text form.
        PrintEvent(out, json, j, "join request: " + text + "; approve with: " + ApproveHint(r));
    };
    sink.service = [&](bool answering) {
        // False means the service went quiet. Watching goes on, and a later true reports that it
        // answers again.
        const std::string text = answering ? "the service answers again" : s.NoAnswerText() + "; still watching";
        const Json j = {{"event", "service"}, {"answering", answering}, {"text", text}};
        PrintEvent(out, json, j, text);
    };
    // Seconds become whole milliseconds, rounded to nearest; for example 2.5 gives 2500. A
    // negative value passes -1 through as no limit.
    s.Watch(stop, seconds < 0 ? -1 : static_cast<int64_t>(std::llround(seconds * 1000)), sink);
    return kExitOk;
}

}  // namespace lumo::ctl
