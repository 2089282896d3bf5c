/*
 * Ties the shell together on the Qt main thread. The constructor builds the core with this object
 * as its view, then the chat center and the main window, and wires the one-second tick and the
 * exit poll timer. Start opens the core's link and watches its socket, so incoming data reaches
 * core_.ReceivePending, and each tick first creates or refreshes the tray icon and then ticks the
 * core. Menu choices from the tray, the window's context menu, the test hooks and the local socket
 * all end in Run, which opens single-instance dialogs through Open and their QPointer slots. Exit
 * stops the tick, lets the core stop the service and polls it until the quit callback ends the
 * application.
 */
#include "shell/gui/shell_app.h"

#include <QApplication>
#include <QClipboard>
#include <QProcess>
#include <QStandardPaths>

#include "platform/socket_owner.h"
#include "protocol/build_version.h"
#include "shell/core/texts.h"
#include "shell/gui/icons.h"
#include "shell/gui/test_hooks.h"

namespace lumo::gui {
namespace {

// The period of the tick that drives RefreshTray and core_.Tick.
constexpr int kTickMs = 1000;
// While Exit waits for the service to stop.
constexpr int kExitPollMs = 200;

QString Q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// core_ is given link_, registry_ and service_, which are declared before it, so they are built
// first; the tray is used unless noTray is set or no system tray is available right now.
ShellApp::ShellApp(const AppOptions& options)
    : options_(options),
      registry_(platform::Registry::System()),
      manager_(platform::ServiceManager::ForSystem()),
      link_(options.service),
      service_(*manager_, shell::kServiceName, platform::SystemClock::Instance()),
      core_({link_, registry_, service_, platform::SystemClock::Instance(), *this,
              platform::ThisUserMayControlService()}),
      useTray_(!options.noTray && QSystemTrayIcon::isSystemTrayAvailable()) {
    // Settings are loaded before the chat center and the main window are made from the core.
    core_.LoadSettings();
    chat_ = std::make_unique<ChatCenter>(core_);
    window_ = std::make_unique<MainWindow>(core_);
    window_->SetCloseHides(useTray_);
    // Choices from the window's context menu reach the same Run as the tray entries.
    connect(window_.get(), &MainWindow::MenuChosen, this, [this](shell::MenuId id) { Run(id); });
    tick_.setInterval(kTickMs);
    connect(&tick_, &QTimer::timeout, this, &ShellApp::Tick);
    exitPoll_.setInterval(kExitPollMs);
    // Started only by Exit while the service control is still busy; the quit callback stops it
    // again.
    connect(&exitPoll_, &QTimer::timeout, this, [this] { service_.Poll(); });
}

ShellApp::~ShellApp() {
    // The dialogs talk to the core in their destructors: they go first,
    // after the chat windows and their engine.
    chat_.reset();
    window_.reset();
}

bool ShellApp::Start() {
    // Without a tray the window is the only way in: it opens at once.
    if (!useTray_) window_->show();
    // When the core cannot start, Start returns before the notifier or the tick exist, so nothing
    // drives the core.
    if (!core_.Start()) return false;
    // Made only after core_.Start succeeded, because link_.fd() is the socket that start opens.
    notifier_ = std::make_unique<QSocketNotifier>(link_.fd(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { core_.ReceivePending(); });
    tick_.start();
    // The first tick creates the tray icon; it comes at once.
    QTimer::singleShot(0, this, &ShellApp::Tick);
    return true;
}

void ShellApp::Tick() {
    // Ticks still queued after Exit began, such as the zero-delay one from Start, touch neither
    // the tray nor the core.
    if (exiting_) return;
    RefreshTray();
    core_.Tick();
}

void ShellApp::RefreshTray() {
    if (!useTray_) {
        // A tray host that starts after the shell (both started at login)
        // takes the icon once it is there; closing the window then hides it.
        if (options_.noTray || !QSystemTrayIcon::isSystemTrayAvailable()) return;
        useTray_ = true;
        window_->SetCloseHides(true);
    }
    // The icon and its menu are made once; later ticks only update the icon, the tooltip and the
    // visibility.
    if (!tray_) {
        tray_ = std::make_unique<QSystemTrayIcon>();
        trayMenu_ = std::make_unique<QMenu>();
        // With this name the test hooks' state lists the open tray menu and its entries.
        trayMenu_->setObjectName("trayMenu");
        // Built anew each time it opens.
        connect(trayMenu_.get(), &QMenu::aboutToShow, this, [this] { FillTrayMenu(trayMenu_.get()); });
        tray_->setContextMenu(trayMenu_.get());
        connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
            // Only a click or a double click raises the window; the other activation reasons, such
            // as the context click, are left to the menu.
            if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) ShowMain();
        });
        // Filled once at creation so the menu has entries before its first aboutToShow.
        FillTrayMenu(trayMenu_.get());
    }
    tray_->setIcon(TrayIcon(core_.connected()));
    tray_->setToolTip(Q(core_.TrayTip()));
    // Shown again whenever it is hidden, so an icon that a tray host took late appears on the next
    // tick.
    if (!tray_->isVisible()) tray_->show();
}

void ShellApp::FillTrayMenu(QMenu* menu) {
    // Cleared first, so opening the menu repeatedly does not add the entries twice.
    menu->clear();
    FillMenu(menu, core_.TrayMenuEntries(), [this](shell::MenuId id) { Run(id); });
}

void ShellApp::ShowMain() { window_->Raise(); }

template <typename Make>
void ShellApp::Open(QPointer<QDialog>& slot, Make make) {
    // The QPointer turns null once the dialog is deleted, so a deleted dialog is made anew while a
    // live one is only raised; Place runs just on creation, leaving a moved dialog where the user
    // put it.
    if (!slot) {
        slot = make();
        Place(slot, window_.get());
    }
    slot->show();
    slot->raise();
    slot->activateWindow();
}

void ShellApp::Run(shell::MenuId id) {
    using M = shell::MenuId;
    QWidget* parent = window_.get();
    // Each case checks the selection itself, since Run can be reached with nothing selected, for
    // example through the test hook "menu".
    const shell::Selection& selected = core_.selection();
    switch (id) {
        case M::kRestore:
            ShowMain();
            break;
        case M::kCreate:
            Open(create_, [&] { return new NetworkDialog(core_, false, parent); });
            break;
        case M::kJoin:
            Open(join_, [&] { return new NetworkDialog(core_, true, parent); });
            break;
        case M::kSystemConfiguration:
            OpenSystemConfiguration();
            break;
        case M::kAbout:
            About();
            break;
        case M::kExit:
            Exit(true);
            break;
        case M::kCopyIp:
            if (selected.HasNode()) QGuiApplication::clipboard()->setText(Q(IpText(selected.node.entry.virtualIp)));
            break;
        case M::kPing:
            if (selected.HasNode()) Ping();
            break;
        case M::kNodeTip:
            if (selected.HasNode()) {
                // Node tip and nickname dialogs have no slot: every choice makes a new one.
                auto* tip = new NodeTipDialog(core_.SelectedNodeTip(), parent);
                Place(tip, parent);
                tip->show();
            }
            break;
        case M::kAddNickname:
            if (selected.HasNode()) {
                auto* dialog = new NicknameDialog(core_, parent);
                Place(dialog, parent);
                dialog->show();
            }
            break;
        case M::kSetting:
            if (selected.HasNetwork()) Open(setting_, [&] { return new SettingDialog(core_, parent); });
            break;
        case M::kLeave:
            if (selected.HasNetwork())
                Confirm(parent, shell::ConfirmLeaveText(selected.network.name), [this] { core_.LeaveSelectedNetwork(); });
            break;
        case M::kDelete:
            if (selected.HasNetwork())
                Confirm(parent, shell::ConfirmDeleteText(selected.network.name), [this] { core_.DeleteSelectedNetwork(); });
            break;
        case M::kSendMessage:
            // Chat opens only with another node, and only while connected.
            if (selected.HasNode() && core_.connected() && selected.node.entry.virtualIp != core_.ownIp())
                chat_->OpenWith(selected.node.entry.virtualIp);
            break;
        case M::kNetwork:
        case M::kSeparator:
            break;
    }
}

void ShellApp::Ping() {
    const QString address = Q(IpText(core_.selection().node.entry.virtualIp));
    // Ping runs in a terminal found on PATH as x-terminal-emulator with "-e ping <address>"; a
    // missing terminal or a failed start gives a message instead.
    const QString terminal = QStandardPaths::findExecutable("x-terminal-emulator");
    if (terminal.isEmpty() || !QProcess::startDetached(terminal, {"-e", "ping", address})) {
        ShowMessage(window_.get(), "No terminal to run ping " + address.toStdString() +
                                       " in: the desktop has no x-terminal-emulator.");
    }
}

void ShellApp::About() {
    auto* box = new QMessageBox(QMessageBox::Information, Q(shell::text::kCaption),
                                Q(std::string(shell::text::kCaption) + "\n\nLumo desktop shell, build " +
                                  std::to_string(OwnBuildVersion()) + "\nVersion " + shell::kOwnVersionText),
                                QMessageBox::Ok, window_.get());
    box->setObjectName("about");
    box->setIconPixmap(AppPixmap(48));
    // open() shows the box without blocking, and WA_DeleteOnClose frees it when it is closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void ShellApp::Exit(bool stopService) {
    // A second Exit, from any source, is ignored.
    if (exiting_) return;
    exiting_ = true;
    tick_.stop();
    // The bool is ignored; it matches the callback that core_.Exit takes.
    const auto quit = [this](bool) {
        exitPoll_.stop();
        if (tray_) tray_->hide();
        window_->hide();
        QCoreApplication::quit();
    };
    if (!stopService) {
        // Without stopping the service the shell quits at once and leaves the service running.
        quit(true);
        return;
    }
    core_.Exit(quit);
    // When the core has not finished after core_.Exit, the service control is polled every 200 ms
    // until the quit callback runs.
    if (service_.busy()) exitPoll_.start();
}

QString ShellApp::Command(const QString& line) {
    if (line == "show") {
        ShowMain();
        return "ok";
    }
    // The installer's window commands: 125 when the service is being
    // removed too, 126 when only the shell is to go.
    if (line == "125" || line == "126") {
        const bool stop = line == "125";
        // Deferred so that "ok" is answered before Exit hides the windows and quits.
        QTimer::singleShot(0, this, [this, stop] { Exit(stop); });
        return "ok";
    }
    // Any other line is a test hook only when those are enabled; otherwise "unknown".
    if (options_.testHooks) return RunTestHook(*this, line);
    return "unknown";
}

// ---- ShellView --------------------------------------------------------------------

void ShellApp::HeaderChanged() { window_->UpdateHeader(); }

void ShellApp::TreeChanged(const shell::TreeChanges& changes) { window_->ApplyTree(changes); }

void ShellApp::NamesChanged() { window_->RepaintLabels(); }

void ShellApp::ShowError(const std::string& text) {
    // The window is raised first, so the message box appears over a visible parent.
    ShowMain();
    ShowMessage(window_.get(), text, "errorDialog", shell::text::kErrorTitle);
}

void ShellApp::ShowVersion(const std::string& text) {
    ShowMain();
    ShowMessage(window_.get(), text, "versionDialog", shell::text::kVersionTitle);
}

void ShellApp::ShowJoinRequests() {
    if (requests_) {
        // An open request dialog is refreshed in place; the cast holds because this slot is filled
        // only with a RequestDialog below.
        static_cast<RequestDialog*>(requests_.data())->Refresh();
        return;
    }
    Open(requests_, [this] { return new RequestDialog(core_, window_.get()); });
}

void ShellApp::ShowNetworkInfo() {
    if (notices_) {
        // As with the requests, the slot only ever holds a NoticeDialog, made below.
        static_cast<NoticeDialog*>(notices_.data())->Refresh();
        return;
    }
    Open(notices_, [this] { return new NoticeDialog(core_, window_.get()); });
}

// The chat center follows the own virtual IP that the core reports.
void ShellApp::OwnAddressChanged(Ipv4 ip) { chat_->SetOwnIp(ip); }

void ShellApp::OpenSystemConfiguration() {
    Open(config_, [this] { return new ConfigDialog(core_, window_.get()); });
}

}  // namespace lumo::gui
