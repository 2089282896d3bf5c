// lumoctl nickname, name, config and stop: this PC's names and the settings
// the service starts with.
#include "shell/lumoctl/command_context.h"

#include <string>

#include "platform/registry.h"
#include "platform/service.h"
#include "shell/core/name_map.h"
#include "shell/core/settings.h"
#include "shell/core/state_view.h"

namespace lumo::ctl {

namespace {

// Config refuses any server address longer than this, so one byte of shell::kServerAddrBuffer
// stays free beyond the text.
constexpr size_t kServerAddrMax = shell::kServerAddrBuffer - 1;

}  // namespace

// ---- names and settings -------------------------------------------------------

namespace {

// Sends the new nickname with every given name, as the shell's System
// Configuration does. The ShellHello before it carries the old name, so the
// service sees the change and tells its peers. False when the service did
// not answer.
bool SendNewNickname(Session& s, const std::string& nickname) {
    int error = 0;
    // Opening the socket and fetching a state report must both succeed before any name can be
    // sent; either failure counts as the service not answering.
    if (!s.Open(&error) || !s.FetchState()) return false;
    shell::NameMap names;
    // The given names are rebuilt from the service's current report, so the map sent with the
    // nickname holds the names already set for other nodes.
    shell::MergeStateReport(names, s.state());
    s.SetNickname(nickname);
    return s.link().SendNickname(nickname, names);
}

}  // namespace

// Checks the nickname, saves it in the settings, then tells the service. It waits for the server's
// confirmation only when this PC is a member of some network, because only a member entry can
// carry the new name back.
int Nickname(Context& c) {
    const std::string nickname = c.args.text;
    // NicknameProblem returns a message only for a bad nickname, and that ends the command as a
    // usage error before anything is written.
    if (auto problem = NicknameProblem(nickname)) return Usage(c, *problem);
    c.report.fields()["nickname"] = nickname;
    shell::ShellSettings settings = shell::LoadSettings(c.registry);
    // An unchanged nickname ends here with success, with nothing saved and no contact with the
    // service.
    if (settings.nickname == nickname) return c.report.Done(kExitOk, "the nickname is already " + Quoted(nickname));
    // The session is built with the stored nickname before settings.nickname is overwritten, so
    // the session still starts under the old name.
    Session s(c.options, settings.nickname);
    settings.nickname = nickname;
    // Saving comes before contacting the service, so the new nickname stays stored even when the
    // service is silent.
    if (!shell::SaveSettings(c.registry, settings))
        return c.report.Done(kExitLocalFailure, "cannot write the settings under " + c.registry.root());
    const bool answered = SendNewNickname(s, nickname);
    c.report.fields()["serviceAnswered"] = answered;
    // A silent service still gives kExitOk with a note, since the nickname is already saved.
    if (!answered) {
        c.report.Note(s.NoAnswerText() + "; it takes the nickname when it starts");
        return c.report.Done(kExitOk, "nickname saved as " + Quoted(nickname));
    }
    // The server's answer puts the name into this PC's member entries.
    const Ipv4 self = s.link().own().virtualIp;
    bool member = false;
    for (const auto& n : s.state().networks) member = member || shell::IsMember(n, self);
    // With no member entry for this PC there is nowhere the new name could show, so the command
    // returns without waiting.
    if (!member) {
        AddNotes(c, s);
        return c.report.Done(kExitOk, "nickname saved as " + Quoted(nickname) + " and sent to the service");
    }
    // Only the first network that holds this PC's entry is compared; networks without it are
    // skipped.
    auto outcome = s.WatchFor([&](const proto::StateReport& r) {
        for (const auto& n : r.networks)
            if (const auto* m = shell::FindMember(n, self)) return m->nickname == nickname;
        return false;
    });
    return Finish(c, s, outcome, "nickname set to " + Quoted(nickname),
                  "nickname saved, but the server did not show it " + WaitText(c.options));
}

// Sets the local given name for another node's virtual IP, or clears it when the text is empty. It
// then sends the whole name map with this PC's stored nickname and, if the node is a member of a
// known network, waits until the report shows the result.
int Name(Context& c) {
    const std::optional<Ipv4> ip = Target(c);
    const std::string given = c.args.text;
    // TextProblem joins the result of shell::CheckGivenName with a length hint for its message;
    // any problem ends the command as a usage error.
    if (auto problem = TextProblem("the given name", given, shell::CheckGivenName(given), "at most 15"))
        return Usage(c, *problem);
    c.report.fields()["ip"] = IpText(*ip);
    c.report.fields()["givenName"] = given;
    const shell::ShellSettings settings = shell::LoadSettings(c.registry);
    Session s(c.options, settings.nickname);
    // Begin returns an exit code only when starting the session fails, and that code ends the
    // command.
    if (auto failed = Begin(c, s, true)) return *failed;
    // This PC's own name is its nickname, not a given name, so its own IP is refused.
    if (*ip == s.link().own().virtualIp)
        return c.report.Done(kExitNotPossible, IpText(*ip) + " is this PC; use lumoctl nickname to change its name");
    shell::NameMap names;
    shell::MergeStateReport(names, s.state());
    // False from SetGivenName means nothing changed, and that is reported as success along with
    // the current state.
    if (!shell::SetGivenName(names, *ip, given))
        return c.report.Done(kExitOk, given.empty() ? IpText(*ip) + " has no given name"
                                                    : IpText(*ip) + " is already named " + Quoted(given));
    // Reading the entry back after SetGivenName gives the name as it is actually stored, which the
    // watch below compares against.
    const std::string stored = names[*ip].givenName;  // empty when it equals the node's own nickname
    // The nickname sent is the stored one, unchanged by this command.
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
    // As in Nickname, only the first network listing the node is checked, here by its given name
    // against stored.
    auto outcome = s.WatchFor([&](const proto::StateReport& r) {
        for (const auto& n : r.networks)
            if (const auto* m = shell::FindMember(n, *ip)) return m->givenName == stored;
        return false;
    });
    return Finish(c, s, outcome, done, "the name of " + IpText(*ip) + " did not show " + WaitText(c.options));
}

// Applies any of the three given options (address, port, nickname), then shows the resulting
// settings. It writes only when a value differs from the stored one. A changed nickname is sent to
// the service, and a changed server restarts the service if it is installed.
int Config(Context& c) {
    shell::ShellSettings settings = shell::LoadSettings(c.registry);
    const auto& addr = c.args.server;
    const auto& nickname = c.args.nickname;
    std::optional<int> port;
    if (c.args.port) port = ParseNumber(*c.args.port, 1, 65535);
    // Each character must be printable ASCII other than space, that is codes 0x21 to 0x7E. An
    // empty address, or one longer than kServerAddrMax, is refused too.
    if (addr && (addr->empty() || addr->size() > kServerAddrMax ||
                 !std::all_of(addr->begin(), addr->end(), [](char ch) { return ch > ' ' && ch < 0x7F; })))
        return Usage(c, "the server address must be 1 to 31 characters without spaces, not " + Quoted(*addr));
    if (nickname)
        if (auto problem = NicknameProblem(*nickname)) return Usage(c, *problem);

    // Kept before the settings are changed, for the Session that announces the nickname change
    // below.
    const std::string oldNickname = settings.nickname;
    // A value equal to the stored one is no change. For example, a port equal to the saved port
    // leaves serverChanged false, and nothing is written unless something else differs.
    const bool serverChanged = (addr && *addr != settings.serverAddr) || (port && *port != settings.serverPort);
    const bool nicknameChanged = nickname && *nickname != settings.nickname;
    if (addr) settings.serverAddr = *addr;
    if (port) settings.serverPort = static_cast<uint16_t>(*port);
    if (nickname) settings.nickname = *nickname;
    if (serverChanged || nicknameChanged) {
        if (!shell::SaveSettings(c.registry, settings))
            return c.report.Done(kExitLocalFailure, "cannot write the settings under " + c.registry.root());
    }
    // The settings are printed even when nothing changed, so a run with no options just shows
    // them.
    if (c.report.json()) {
        c.report.fields().update(Json{{"serverAddr", settings.serverAddr}, {"serverPort", settings.serverPort},
                                      {"nickname", settings.nickname}, {"store", c.registry.root()}});
    } else {
        const auto orUnset = [](const std::string& v) { return v.empty() ? std::string("(not set)") : v; };
        c.report.Line("Server address: " + orUnset(settings.serverAddr));
        c.report.Line("Server port:    " + std::to_string(settings.serverPort));
        c.report.Line("Nickname:       " + orUnset(settings.nickname));
    }
    // With options given but all equal to the stored values, the result says "nothing changed";
    // with no options the closing text is empty.
    if (!serverChanged && !nicknameChanged)
        return c.report.Done(kExitOk, addr || port || nickname ? "nothing changed" : "");
    if (nicknameChanged) {
        Session s(c.options, oldNickname);
        // A service that does not answer only adds a note; the nickname is saved either way.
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
    // The result of the stop is not checked; success depends only on the service starting again.
    platform::StopAndWait(*manager, shell::kServiceName);
    if (!platform::StartAndWait(*manager, shell::kServiceName))
        return c.report.Done(kExitLocalFailure, std::string("saved, but the service \"") + shell::kServiceName +
                                                    "\" could not be started again; start it by hand");
    return c.report.Done(kExitOk, std::string("saved; the service \"") + shell::kServiceName +
                                      "\" was restarted to use the new server");
}

// Sends a stop request and waits for the service to fall silent. A silence is reported as stopped,
// and a service that keeps answering gives kExitNotSeen.
int Stop(Context& c) {
    Session s(c.options, shell::LoadSettings(c.registry).nickname);
    if (auto failed = Begin(c, s, false)) return *failed;
    if (!s.link().SendStopService()) return c.report.Done(kExitLocalFailure, "sending to the service failed");
    const bool stopped = s.WatchSilence();
    AddNotes(c, s);
    if (stopped) return c.report.Done(kExitOk, "the service stopped");
    return c.report.Done(kExitNotSeen, "the service still answers " + WaitText(c.options));
}

}  // namespace lumo::ctl
