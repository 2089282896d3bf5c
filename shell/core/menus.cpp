/*
 * Builds the entry lists for the tray menu and the main window's context menu from the connection
 * flag, the current selection and the own address. Separators are copies of one default entry, and
 * only the Network entry carries a submenu. The context menu runs from node entries through the
 * Network submenu to System Configuration, which both menus always end near.
 */
#include "shell/core/menus.h"

#include "shell/core/state_view.h"
#include "shell/core/texts.h"

namespace lumo::shell {
namespace {

// The default entry: id kSeparator, empty text, no submenu; copied wherever a divider goes.
const MenuEntry kSeparator{};

}  // namespace

std::vector<MenuEntry> TrayMenu(bool connected) {
    // Example: TrayMenu(false) yields Restore, separator, System Configuration, separator, About,
    // separator, Exit (7 entries); connected inserts separator, Create, Join after Restore (10).
    std::vector<MenuEntry> menu{{MenuId::kRestore, text::kRestore, {}}};
    if (connected) {
        menu.push_back(kSeparator);
        menu.push_back({MenuId::kCreate, text::kCreateMenu, {}});
        menu.push_back({MenuId::kJoin, text::kJoinMenu, {}});
    }
    menu.push_back(kSeparator);
    menu.push_back({MenuId::kSystemConfiguration, text::kSystemConfigurationMenu, {}});
    menu.push_back(kSeparator);
    menu.push_back({MenuId::kAbout, text::kAbout, {}});
    menu.push_back(kSeparator);
    menu.push_back({MenuId::kExit, text::kExit, {}});
    return menu;
}

std::vector<MenuEntry> ContextMenu(const Selection& s, Ipv4 ownIp, bool chat) {
    std::vector<MenuEntry> menu;
    const bool node = s.HasNode();
    // The own node counts as a node but never as other, so Ping, the tip, Add nickname and Send
    // Message are never offered for it.
    const bool other = node && s.node.entry.virtualIp != ownIp;
    const bool live = other && s.LivePeer();
    if (live && chat) {
        menu.push_back({MenuId::kSendMessage, text::kSendMessage, {}});
        menu.push_back(kSeparator);
    }
    if (node) menu.push_back({MenuId::kCopyIp, text::kCopyIp, {}});
    if (live) {
        menu.push_back({MenuId::kPing, text::kPing, {}});
        menu.push_back({MenuId::kNodeTip, text::kNodeTipMenu, {}});
    }
    if (other) menu.push_back({MenuId::kAddNickname, text::kAddNicknameMenu, {}});
    if (node) menu.push_back(kSeparator);
    // With no own address (0) the whole Network submenu is left out.
    if (ownIp != 0) {
        std::vector<MenuEntry> sub;
        const bool network = s.HasNetwork();
        const bool admin = network && IsAdmin(s.network, ownIp);
        const bool owner = network && s.network.owner == ownIp;
        if (admin) {
            sub.push_back({MenuId::kSetting, text::kSetting, {}});
            sub.push_back(kSeparator);
        }
        sub.push_back({MenuId::kCreate, text::kCreateMenu, {}});
        sub.push_back({MenuId::kJoin, text::kJoinMenu, {}});
        // Leave is offered only inside a selected network and never to its owner.
        if (network && !owner) {
            sub.push_back(kSeparator);
            sub.push_back({MenuId::kLeave, text::kLeaveNetwork, {}});
        }
        // The service passes a delete on only from the owner, and the server
        // takes it only from an administrator: offered to others it would
        // silently do nothing.
        if (admin && owner) {
            sub.push_back(kSeparator);
            sub.push_back({MenuId::kDelete, text::kDeleteNetwork, {}});
        }
        menu.push_back({MenuId::kNetwork, text::kNetworkMenu, std::move(sub)});
    }
    menu.push_back(kSeparator);
    menu.push_back({MenuId::kSystemConfiguration, text::kSystemConfigurationMenu, {}});
    return menu;
}

// Only top-level ids are listed; submenu entries stay out.
std::vector<MenuId> Ids(const std::vector<MenuEntry>& menu) {
    std::vector<MenuId> ids;
    for (const auto& e : menu) ids.push_back(e.id);
    return ids;
}

}  // namespace lumo::shell
