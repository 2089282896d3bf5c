// The shell's icons, drawn in code: the program's icon, the tray icon while
// connected and while not, and the node images of the tree (a direct link or
// the node itself, any other link, offline).
#pragma once

#include <QIcon>
#include <QPixmap>

#include "shell/core/node_tree.h"

namespace lumo::gui {

QIcon AppIcon();
QIcon TrayIcon(bool connected);
// 12 x 12 pixels, as the tree shows them.
QIcon NodeIcon(shell::NodeImage image);
// The program's icon at one size, for the desktop file's PNG.
QPixmap AppPixmap(int size);

}  // namespace lumo::gui
