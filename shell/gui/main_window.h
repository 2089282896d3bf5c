// The main window: the own address and nickname over the tree of networks
// and their nodes, or "Logging..." while not connected, or three buttons
// while in no network. It shows the core's state and passes the user's
// clicks and menu choices on; it decides nothing itself.
#pragma once

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <QWidget>
#include <functional>
#include <map>
#include <string>

#include "shell/core/menus.h"
#include "shell/core/shell_core.h"

namespace lumo::gui {

class MainWindow : public QWidget {
    Q_OBJECT
public:
    enum class Layout { kLogging, kButtons, kTree };

    explicit MainWindow(shell::ShellCore& core);

    // The header labels and the layout follow the core's state.
    void UpdateHeader();
    void ApplyTree(const shell::TreeChanges& changes);
    // Labels are asked for again (names changed).
    void RepaintLabels();
    Layout layout() const { return layout_; }
    // Whether closing hides the window (a tray holds the shell) or only
    // minimises it (no tray: the window is the only way back in).
    void SetCloseHides(bool hides) { closeHides_ = hides; }
    // Brings the window up, restored and in front.
    void Raise();

    // Selects the tree item of a network (`node` 0) or of a node in it, as a
    // click does; false when there is no such item.
    bool SelectTreeItem(const std::string& network, Ipv4 node);
    // The context menu for the selection; the entry chosen is signalled.
    void PopupContextMenu(const QPoint& globalPos);

    // Tree items in their order: network, then "label|image" of each node.
    std::vector<std::pair<std::string, std::vector<std::string>>> TreeText() const;

signals:
    void MenuChosen(shell::MenuId id);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Relayout();
    void SelectFrom(QTreeWidgetItem* item);
    QTreeWidgetItem* NetworkItem(const std::string& name) const;

    shell::ShellCore& core_;
    QLabel* logging_;
    QLabel* address_;
    QLabel* nickname_;
    QTreeWidget* tree_;
    QPushButton* create_;
    QPushButton* join_;
    QPushButton* config_;
    Layout layout_ = Layout::kLogging;
    bool closeHides_ = true;
    // Network name -> root item, and per network the node items by address.
    std::map<std::string, QTreeWidgetItem*> networkItems_;
    std::map<std::string, std::map<Ipv4, QTreeWidgetItem*>> nodeItems_;
};

// Builds a menu's entries into `menu`; each action's objectName is
// "menu-<name>" and its trigger calls `run`.
void FillMenu(QMenu* menu, const std::vector<shell::MenuEntry>& entries,
              const std::function<void(shell::MenuId)>& run);
// "restore", "create", ... the names the test hooks use for menu entries.
const char* MenuName(shell::MenuId id);

}  // namespace lumo::gui
