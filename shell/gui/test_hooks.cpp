/*
 * Carries out the test hook commands by finding visible top-level widgets by objectName and acting
 * on them as a user would: typing, checking, clicking, choosing list rows, closing, or running
 * menu entries through ShellApp::Run. State gathers the core's and the windows' facts into one
 * JSON object. Every lookup goes through FindWindow, so hidden windows can be neither found nor
 * driven.
 */
#include "shell/gui/test_hooks.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>

#include "shell/gui/shell_app.h"

namespace lumo::gui {
namespace {

// Hidden windows are skipped; when two visible ones share the name, the first in topLevelWidgets
// wins.
QWidget* FindWindow(const QString& name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->objectName() == name) return w;
    return nullptr;
}

// "<window>/<part>": the part of a visible window.
template <typename T>
T* FindPart(const QString& path) {
    const QStringList names = path.split('/');
    // Exactly one slash is taken: "w/b" gives window w and part b, while "w" or "w/x/b" gives
    // nullptr.
    if (names.size() != 2) return nullptr;
    QWidget* window = FindWindow(names[0]);
    // findChild searches all descendants of the window, not only its direct children.
    return window ? window->findChild<T*>(names[1]) : nullptr;
}

QJsonObject State(ShellApp& app) {
    shell::ShellCore& core = app.core();
    MainWindow& main = app.mainWindow();
    QJsonObject state;
    state["connected"] = core.connected();
    // An empty string while not connected, so the key is always present.
    state["address"] = core.connected() ? QString::fromStdString(IpText(core.ownIp())) : QString();
    state["nickname"] = QString::fromStdString(core.settings().nickname);
    const char* layouts[] = {"logging", "buttons", "tree"};
    // Indexed by the Layout value, whose order kLogging, kButtons, kTree matches this array.
    state["layout"] = layouts[static_cast<int>(main.layout())];
    QJsonArray tree;
    for (const auto& [network, nodes] : main.TreeText()) {
        QJsonArray items;
        for (const auto& n : nodes) items.append(QString::fromStdString(n));
        tree.append(QJsonObject{{"network", QString::fromStdString(network)}, {"nodes", items}});
    }
    state["tree"] = tree;
    QJsonArray windows;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // Unnamed windows are left out, as tests cannot address them.
        if (!w->isVisible() || w->objectName().isEmpty()) continue;
        QJsonObject window{{"name", w->objectName()}, {"title", w->windowTitle()}};
        if (w->isMinimized()) window["minimized"] = true;
        if (auto* box = qobject_cast<QMessageBox*>(w)) window["text"] = box->text();
        if (auto* menu = qobject_cast<QMenu*>(w)) {
            QJsonArray entries;
            for (QAction* a : menu->actions())
                if (!a->isSeparator()) entries.append(a->text());
            window["entries"] = entries;
        }
        windows.append(window);
    }
    state["windows"] = windows;
    // False when there is no icon or it is hidden; the geometry is given whenever an icon exists.
    state["tray"] = app.tray() != nullptr && app.tray()->isVisible();
    if (app.tray()) {
        const QRect r = app.tray()->geometry();
        state["trayGeometry"] = QJsonArray{r.x(), r.y(), r.width(), r.height()};
    }
    return state;
}

}  // namespace

QString RunTestHook(ShellApp& app, const QString& line) {
    // The line splits on single spaces: "type w/f hello world" gives command "type", target "w/f"
    // and rest "hello world", keeping the later spaces.
    const QString command = line.section(' ', 0, 0);
    const QString target = line.section(' ', 1, 1);
    const QString rest = line.section(' ', 2);
    if (command == "state") return QJsonDocument(State(app)).toJson(QJsonDocument::Compact);
    if (command == "menu") {
        // Tries every MenuId value from 0 through kDelete and runs the first whose MenuName equals
        // the target.
        for (int i = 0; i <= static_cast<int>(shell::MenuId::kDelete); ++i) {
            const auto id = static_cast<shell::MenuId>(i);
            if (target == MenuName(id)) {
                app.Run(id);
                return "ok";
            }
        }
        return "error: no menu entry " + target;
    }
    if (command == "select") {
        // Without an address the node is 0, which selects the network item; an address that does
        // not parse is an error.
        const std::optional<Ipv4> ip = rest.isEmpty() ? std::optional<Ipv4>(0) : ParseIpv4(rest.toStdString());
        if (!ip || !app.mainWindow().SelectTreeItem(target.toStdString(), *ip)) return "error: no such item";
        return "ok";
    }
    if (command == "type") {
        auto* edit = FindPart<QLineEdit>(target);
        if (!edit) return "error: no field " + target;
        edit->setText(rest);
        return "ok";
    }
    if (command == "check") {
        auto* box = FindPart<QCheckBox>(target);
        if (!box) return "error: no check box " + target;
        // Any word other than "on" unchecks the box.
        box->setChecked(rest == "on");
        return "ok";
    }
    if (command == "row") {
        auto* list = FindPart<QListWidget>(target);
        bool number = false;
        const int row = rest.toInt(&number);
        // The row has to be a whole number from 0 to count - 1; "x" or "5" in a three-line list is
        // an error.
        if (!list || !number || row < 0 || row >= list->count()) return "error: no line " + rest + " in " + target;
        list->setCurrentRow(row);
        return "ok";
    }
    if (command == "close") {
        QWidget* window = FindWindow(target);
        if (!window) return "error: no window " + target;
        // close() sends a close event, so the window reacts as to its close box.
        window->close();
        return "ok";
    }
    if (command == "click") {
        auto* button = FindPart<QAbstractButton>(target);
        if (!button) return "error: no button " + target;
        button->click();
        return "ok";
    }
    return "unknown";
}

}  // namespace lumo::gui
