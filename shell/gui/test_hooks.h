// Commands that let a test drive a running lumoSh through its local socket
// (instance.h), as a user would: through the same menus, dialogs and buttons.
// They are answered only when lumoSh runs with --test-hooks. One command a
// line, one answer a line:
//
//   state                     JSON: connected, address, nickname, layout
//                             ("logging", "buttons", "tree"), tree (each
//                             network with "label|image" of its nodes), the
//                             visible windows (name, title, minimized, a
//                             message box's text, a menu's entries), tray
//                             (shown) and trayGeometry (x, y, w, h)
//   menu <entry>              runs a tray or context menu entry by name:
//                             restore, create, join, configuration, about,
//                             exit, copy-ip, ping, node-tip, add-nickname,
//                             setting, leave, delete
//   select <network> [<ip>]   selects a tree item as a right click does
//   type <window>/<field> <text>    sets a text field
//   check <window>/<box> on|off     sets a check box
//   row <window>/<list> <n>         selects line n of a list
//   click <window>/<button>         presses a button
//   close <window>                  closes a window as its close box does
//
// Windows and their parts are named by objectName (see dialogs.cpp).
// Answers: "ok", the JSON of state, or "error: <why>".
#pragma once

#include <QString>

namespace lumo::gui {

class ShellApp;

QString RunTestHook(ShellApp& app, const QString& line);

}  // namespace lumo::gui
