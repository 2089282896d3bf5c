// The desktop shell without its widgets: the mirror of the local service's
// state (own entry, network map, name map, node tree), the selection, the
// join request and password notice lists, the answers to the user's
// actions, the service control with its restart watch, and the tray's tip.
// The widgets call it on the main thread and are told what to show through
// ShellView; nothing here knows about Qt.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/registry.h"
#include "shell/core/dialogs.h"
#include "shell/core/menus.h"
#include "shell/core/node_tree.h"
#include "shell/core/requests.h"
#include "shell/core/service_control.h"
#include "shell/core/service_link.h"
#include "shell/core/settings.h"

namespace lumo::shell {

// What the widgets do when the state changes.
class ShellView {
public:
    virtual ~ShellView() = default;
    // The own address, the nickname or the number of networks changed: the
    // header labels and the layout (logging, the three buttons, the tree).
    virtual void HeaderChanged() {}
    virtual void TreeChanged(const TreeChanges& /*changes*/) {}
    // Names from the nickname lists or a given name: labels are drawn again.
    virtual void NamesChanged() {}
    // The own virtual IP changed (0: not connected): what is bound to it
    // (the chat and file sockets) follows.
    virtual void OwnAddressChanged(Ipv4 /*ip*/) {}
    // The error dialog ("Tips of error:"), the version dialog.
    virtual void ShowError(const std::string& /*text*/) {}
    virtual void ShowVersion(const std::string& /*text*/) {}
    // Open the join request dialog, or refresh it when it is open.
    virtual void ShowJoinRequests() {}
    // Open the Network Information dialog, or refresh it when it is open.
    virtual void ShowNetworkInfo() {}
    virtual void OpenSystemConfiguration() {}
};

struct ShellEnv {
    ServiceLink& link;
    platform::Registry& registry;
    ServiceControl& service;
    const platform::Clock& clock;
    ShellView& view;
    // False when this user is neither root nor in the group "lumo": the
    // service ignores this shell, and starting or restarting it through the
    // service manager would only ask for a password again and again.
    bool mayControl = true;
};

class ShellCore : private ServiceEvents {
public:
    explicit ShellCore(ShellEnv env);

    // ---- life ----------------------------------------------------------------
    // Reads the settings and creates the receive directory.
    void LoadSettings();
    // The start-up command: starts the service when it is not running, reads
    // the settings again, asks for a nickname when there is none, opens the
    // link and says hello. False when no socket could be made.
    bool Start();
    // The one-second tick: a ShellHello, the service control's progress and,
    // while not connected, the restart watch.
    void Tick();
    // Handles every datagram waiting on the link.
    size_t ReceivePending();
    // Handles one datagram as the link received it.
    void Dispatch(std::span<const uint8_t> datagram) { env_.link.Dispatch(datagram, *this); }
    // Exit: asks the service to stop, then stops it through the service
    // manager; `done` follows once it stopped (or that failed).
    void Exit(ServiceControl::Done done);

    // ---- state ---------------------------------------------------------------
    const ShellSettings& settings() const { return settings_; }
    Ipv4 ownIp() const { return env_.link.own().virtualIp; }
    bool connected() const { return ownIp() != 0; }
    // What the main window shows while not connected.
    const char* WaitingText() const;
    const NetworkMap& networks() const { return networks_; }
    const NameMap& names() const { return names_; }
    const NodeTree& tree() const { return tree_; }
    std::string DisplayNameOf(Ipv4 ip) const;
    std::string LabelOf(Ipv4 ip) const;
    // "Rezazid ODO\n10.0.0.2", or the connecting text in the second line.
    std::string TrayTip() const;
    std::vector<MenuEntry> TrayMenuEntries() const { return TrayMenu(connected()); }
    // The main window's size changed: stored and saved when it differs.
    void WindowResized(uint32_t width, uint32_t height);

    // ---- selection and context menu -------------------------------------------
    void SelectItem(const std::string& network, Ipv4 node);
    void ClearSelection() { selection_ = {}; }
    const Selection& selection() const { return selection_; }
    // `chat`: Send Instant Message is offered (once chat exists).
    std::vector<MenuEntry> ContextMenuEntries(bool chat) const;
    NodeTip SelectedNodeTip() const { return MakeNodeTip(selection_, names_); }

    // ---- network dialogs ------------------------------------------------------
    // Create and Join open with the selected network cleared; OK sends the
    // command, or returns why not (the dialog stays open).
    void BeginNewNetwork() { selection_.network = {}; }
    Refusal CreateNetwork(const std::string& name, const std::string& password);
    Refusal JoinNetwork(const std::string& name, const std::string& password);
    // Network Setting OK: sends UpdateNetwork for the selected network when
    // something changed; true when it sent.
    bool UpdateSelectedNetwork(bool needApproval, bool locked, const std::vector<std::string>& adminLines,
                               const std::vector<std::string>& blacklistLines);
    void DeleteSelectedNetwork();
    void LeaveSelectedNetwork() { QuitNetwork(selection_.network.name); }
    // LeaveNetwork, and the network's password notices are dropped.
    void QuitNetwork(const std::string& network);
    // Add nickname OK for the selected node; an unchanged name sends nothing.
    Refusal SetGivenName(Ipv4 ip, const std::string& name);
    // System Configuration OK.
    Refusal ApplySystemConfiguration(const SystemConfigInput& input);

    // ---- join requests --------------------------------------------------------
    const JoinRequestList& joinRequests() const { return requests_; }
    void AllowJoin(const std::string& key);
    void RefuseJoin(const std::string& key) { requests_.Take(key); }
    void AllowAll();
    void RefuseAll() { requests_.TakeAll(); }

    // ---- password notices -----------------------------------------------------
    // The Network Information dialog opened or asked for a refresh: the
    // lines to add; the networks a notice says to leave are left (once).
    std::vector<std::string> RefreshNetworkInfo();
    void SetNetworkInfoOpen(bool open);
    const PasswordNoticeList& notices() const { return notices_; }

private:
    void OnStateReport(const proto::StateReport& report, Ipv4 previousIp) override;
    void OnControlReply(const ControlReply& reply) override;
    void OnJoinRequest(const JoinRequest& request) override;
    void OnNicknameLists(const proto::Nickname& lists) override;
    void Save();

    ShellEnv env_;
    ShellSettings settings_;
    NetworkMap networks_;
    NameMap names_;
    NodeTree tree_;
    Selection selection_;
    JoinRequestList requests_;
    PasswordNoticeList notices_;
    bool networkInfoOpen_ = false;
    // Networks this shell sent LeaveNetwork for, until a report no longer
    // lists them: a notice that arrives meanwhile does not leave again.
    std::set<std::string> leaving_;
    RestartWatch restartWatch_;
    bool userLimitPending_ = true;  // the user-limit message shows once per run
    bool versionShown_ = false;     // so does the version dialog
};

}  // namespace lumo::shell
