// The entries of the tray menu and of the main window's context menu, as
// the shell's state allows them; the widgets build their menus from these.
#pragma once

#include <vector>

#include "protocol/types.h"
#include "shell/core/node_tree.h"

namespace lumo::shell {

enum class MenuId {
    kSeparator,
    kRestore,
    kCreate,
    kJoin,
    kSystemConfiguration,
    kAbout,
    kExit,
    kSendMessage,
    kCopyIp,
    kPing,
    kNodeTip,
    kAddNickname,
    kNetwork,  // the Network submenu
    kSetting,
    kLeave,
    kDelete,
};

struct MenuEntry {
    MenuId id = MenuId::kSeparator;
    const char* text = "";
    std::vector<MenuEntry> submenu;  // kNetwork only
    bool operator==(const MenuEntry& o) const { return id == o.id && submenu == o.submenu; }
};

// The tray menu; Create and Join only while connected.
std::vector<MenuEntry> TrayMenu(bool connected);

// The context menu for the selection. `chat` offers Send Instant Message
// where the rules allow it (a live peer that is not this node).
std::vector<MenuEntry> ContextMenu(const Selection& selection, Ipv4 ownIp, bool chat);

// Only the ids, separators included: for tests and the test hooks.
std::vector<MenuId> Ids(const std::vector<MenuEntry>& menu);

}  // namespace lumo::shell
