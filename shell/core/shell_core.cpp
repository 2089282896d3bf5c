/*
 * Ties the shell's parts together. ShellCore receives the service's events through the link, keeps
 * the network map, names, tree index, selection, join requests and password notices in step with
 * them, and tells the view what to redraw. User actions pass the text checks, change the local
 * state, and then go out through the link. Start must run before Tick and ReceivePending, because
 * it loads the settings and opens the socket. Tick repeats the hello, follows service operations
 * and, where control is permitted, restarts a service that stays without a virtual IP.
 */
#include "shell/core/shell_core.h"

#include <algorithm>

#include "shell/core/text_checks.h"
#include "shell/core/texts.h"

namespace lumo::shell {

ShellCore::ShellCore(ShellEnv env) : env_(env) {}

void ShellCore::LoadSettings() {
    settings_ = shell::LoadSettings(env_.registry);
    // The receive directory is created each time the settings load, and the result is not checked
    // here.
    MakeFileDir(settings_);
}

void ShellCore::Save() { SaveSettings(env_.registry, settings_); }

bool ShellCore::Start() {
    // Only a shell allowed to control the service starts it. The start proceeds while the settings
    // load, and Poll in Tick follows it.
    if (env_.mayControl && !env_.service.QueryRunning()) env_.service.Start();
    LoadSettings();
    // An empty nickname opens the system configuration; the hello below still carries the nickname
    // as loaded.
    if (settings_.nickname.empty()) env_.view.OpenSystemConfiguration();
    if (!env_.link.valid() && !env_.link.Open()) return false;
    env_.link.SendHello(settings_.nickname);
    return true;
}

void ShellCore::Tick() {
    // The hello goes out on every tick, whether the service is connected or not.
    env_.link.SendHello(settings_.nickname);
    env_.service.Poll();
    // The watch is ticked only while disconnected. When it fires while another operation is
    // pending, the restart is skipped and the stamp still moves on.
    if (env_.mayControl && !connected() && restartWatch_.Tick(env_.clock.NowMs()) && !env_.service.busy())
        env_.service.Restart();
}

size_t ShellCore::ReceivePending() { return env_.link.ReceivePending(*this); }

void ShellCore::Exit(ServiceControl::Done done) {
    // The stop goes both to the service over the socket and to the service manager; done learns
    // whether the service ended up stopped.
    env_.link.SendStopService();
    env_.service.Stop(std::move(done));
}

std::string ShellCore::DisplayNameOf(Ipv4 ip) const {
    return DisplayName(names_, ip, ownIp(), settings_.nickname);
}

std::string ShellCore::LabelOf(Ipv4 ip) const { return NodeLabel(ip, DisplayNameOf(ip), settings_.displayMode); }

const char* ShellCore::WaitingText() const { return env_.mayControl ? text::kLogging : text::kNotPermitted; }

std::string ShellCore::TrayTip() const {
    const std::string second = connected() ? IpText(ownIp()) : env_.mayControl ? text::kConnecting : text::kNotPermitted;
    return std::string(text::kCaption) + "\n" + second;
}

void ShellCore::WindowResized(uint32_t width, uint32_t height) {
    // Unchanged sizes skip the registry write.
    if (width == settings_.wndWidth && height == settings_.wndHeight) return;
    settings_.wndWidth = width;
    settings_.wndHeight = height;
    Save();
}

void ShellCore::SelectItem(const std::string& network, Ipv4 node) { selection_ = Select(networks_, network, node); }

std::vector<MenuEntry> ShellCore::ContextMenuEntries(bool chat) const {
    return ContextMenu(selection_, ownIp(), chat);
}

Refusal ShellCore::CreateNetwork(const std::string& name, const std::string& password) {
    if (auto refusal = CheckCreateInput(name, password)) return refusal;
    // The selection is reset to a network holding only the typed name and password, so the dialogs
    // act on the network being created.
    selection_.network = {};
    selection_.network.name = name;
    selection_.network.password = password;
    env_.link.SendCreateNetwork(name, password);
    return std::nullopt;
}

Refusal ShellCore::JoinNetwork(const std::string& name, const std::string& password) {
    if (auto refusal = CheckJoinInput(name, password)) return refusal;
    selection_.network.name = name;
    selection_.network.password = password;
    env_.link.SendJoinNetwork(name, password);
    return std::nullopt;
}

bool ShellCore::UpdateSelectedNetwork(bool needApproval, bool locked, const std::vector<std::string>& adminLines,
                                      const std::vector<std::string>& blacklistLines) {
    auto change = NetworkSettingChange(selection_.network, needApproval, locked, adminLines, blacklistLines);
    // When nothing differs from the selected network's current values, nothing is sent and the
    // result is false.
    if (!change) return false;
    // The selection's copy is updated too, so a dialog reopened later shows the values just sent.
    proto::StateNetwork& n = selection_.network;
    n.needApproval = change->needApproval;
    n.locked = change->locked;
    n.admins = change->admins;
    n.blacklist = change->blacklist;
    env_.link.SendUpdateNetwork(n.name, n.password, *change);
    return true;
}

void ShellCore::DeleteSelectedNetwork() {
    if (selection_.HasNetwork()) env_.link.SendDeleteNetwork(selection_.network.name);
}

void ShellCore::QuitNetwork(const std::string& network) {
    if (network.empty()) return;
    env_.link.SendLeaveNetwork(network);
    // The name stays in leaving_ until a report no longer lists the network, so password notices
    // that arrive in the meantime are ignored; its existing notices go now.
    leaving_.insert(network);
    notices_.Drop(network);
}

Refusal ShellCore::SetGivenName(Ipv4 ip, const std::string& name) {
    if (auto refusal = CheckGivenNameInput(name)) return refusal;
    // When SetGivenName returns false, nothing is sent or redrawn, and the input is still not
    // refused.
    if (!shell::SetGivenName(names_, ip, name)) return std::nullopt;
    env_.link.SendNickname(settings_.nickname, names_);
    env_.view.NamesChanged();
    return std::nullopt;
}

Refusal ShellCore::ApplySystemConfiguration(const SystemConfigInput& input) {
    if (auto refusal = CheckSystemConfig(input)) return refusal;
    const SystemConfigChange change = ApplySystemConfig(settings_, input);
    // When nothing changed, there is no save, restart or redraw.
    if (!change.any()) return std::nullopt;
    settings_ = change.settings;
    Save();
    // The service reads the server's address only when it starts.
    if (change.server) env_.service.Restart();
    if (change.nickname) {
        env_.link.SendNickname(settings_.nickname, names_);
        env_.view.HeaderChanged();
        env_.view.NamesChanged();
    }
    if (change.fileDir) MakeFileDir(settings_);
    return std::nullopt;
}

void ShellCore::AllowJoin(const std::string& key) {
    // An unknown key, such as one already answered, sends nothing.
    if (auto request = requests_.Take(key)) env_.link.SendApproveJoin(*request);
}

void ShellCore::AllowAll() {
    for (const JoinRequest& request : requests_.TakeAll()) env_.link.SendApproveJoin(request);
}

std::vector<std::string> ShellCore::RefreshNetworkInfo() {
    PasswordNoticeList::Refresh refresh = notices_.TakeUnshown(networks_);
    // Notices marked mustLeave make the shell leave those networks as soon as their lines are
    // handed to the dialog.
    for (const std::string& network : refresh.leave) QuitNetwork(network);
    return refresh.lines;
}

void ShellCore::SetNetworkInfoOpen(bool open) {
    networkInfoOpen_ = open;
    // Closing clears the shown set, so the next dialog lists every notice again.
    if (!open) notices_.DialogClosed();
}

void ShellCore::OnStateReport(const proto::StateReport& report, Ipv4 previousIp) {
    // previousIp is the link's own address before this report, so the first report that carries an
    // address counts as a change from 0.
    const bool addressChanged = report.virtualIp != previousIp;
    if (addressChanged) {
        Save();
        env_.view.OwnAddressChanged(report.virtualIp);
    }
    // The count is taken before the map is replaced; the header redraws only when the address or
    // the number of networks changes.
    const size_t oldCount = networks_.size();
    networks_ = MakeNetworkMap(report);
    MergeStateReport(names_, report);
    // Networks that are gone from the report have been left, so their names leave the set.
    std::erase_if(leaving_, [&](const std::string& name) { return !networks_.count(name); });
    if (addressChanged || oldCount != networks_.size()) env_.view.HeaderChanged();
    // The tree index works out only the item differences, and the view applies them.
    env_.view.TreeChanged(tree_.Update(networks_, report.virtualIp, names_, settings_.nickname));
}

void ShellCore::OnControlReply(const ControlReply& reply) {
    switch (reply.kind) {
        case proto::ctl::kKindRegisterRefused:
            // A user-limit refusal is shown only while userLimitPending_ is set, and showing it
            // clears the flag. Any other register refusal shows the version text once per
            // ShellCore.
            if (reply.userLimit) {
                if (userLimitPending_) {
                    userLimitPending_ = false;
                    env_.view.ShowError(ControlReplyDialogText(reply));
                }
            } else if (!versionShown_) {
                versionShown_ = true;
                env_.view.ShowVersion(VersionDialogText(reply.serverVersion));
            }
            break;
        case proto::ctl::kKindPasswordFailed:
            // Replies for a network being left are dropped, as are those that Add refuses.
            if (leaving_.count(reply.network)) break;
            if (!notices_.Add(reply, networks_, env_.clock.NowMs())) break;
            // The dialog opens when it is already open, so that it refreshes, or when any notice
            // says a network must be left.
            if (networkInfoOpen_ || notices_.AnyMustLeave()) env_.view.ShowNetworkInfo();
            break;
        case proto::ctl::kKindCreateRefused:
        case proto::ctl::kKindJoinRefused:
            env_.view.ShowError(ControlReplyDialogText(reply));
            break;
        default:
            break;
    }
}

void ShellCore::OnJoinRequest(const JoinRequest& request) {
    // A duplicate request is not added again, but the dialog is shown anyway.
    requests_.Add(request);
    env_.view.ShowJoinRequests();
}

void ShellCore::OnNicknameLists(const proto::Nickname& lists) {
    // The nickname the server holds for this PC, when the settings have
    // none; a name the settings could not store is not taken.
    if (settings_.nickname.empty() && !lists.nickname.empty() && CheckOwnNickname(lists.nickname).ok()) {
        settings_.nickname = lists.nickname;
        env_.view.HeaderChanged();
        Save();
    }
    // The lists are merged every time, whether or not the nickname was taken.
    MergeNicknameLists(names_, lists);
    env_.view.NamesChanged();
}

}  // namespace lumo::shell
