// The desktop shell as a whole: the core with its link to the local service
// and the service control, the main window, the tray icon with its menu, the
// dialogs, and the one-second tick. Everything runs on the Qt main thread;
// the service socket is watched by a QSocketNotifier.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <memory>

#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "shell/core/shell_core.h"
#include "shell/gui/chat_window.h"
#include "shell/gui/dialogs.h"
#include "shell/gui/main_window.h"

namespace lumo::gui {

struct AppOptions {
    platform::Endpoint service{platform::kLoopback, shell::kServicePort};
    // Never show a tray icon, as on a desktop without a tray.
    bool noTray = false;
    // The local socket also takes the commands of test_hooks.h.
    bool testHooks = false;
};

class ShellApp : public QObject, private shell::ShellView {
    Q_OBJECT
public:
    explicit ShellApp(const AppOptions& options);
    ~ShellApp() override;

    // The start-up: windows, the first tick's tray icon, the service started
    // when it is not running, the link opened. False when no socket could be
    // made.
    bool Start();

    // What the local socket passes on (instance.h): "show", "125", "126".
    // Unknown commands answer "unknown".
    QString Command(const QString& line);

    // The entries of the tray menu and of the context menu act here.
    void Run(shell::MenuId id);
    // Builds the tray menu as it is now (it is built anew each time it opens).
    void FillTrayMenu(QMenu* menu);

    shell::ShellCore& core() { return core_; }
    MainWindow& mainWindow() { return *window_; }
    ChatCenter& chat() { return *chat_; }
    // The tray icon, when the desktop has a tray.
    QSystemTrayIcon* tray() { return tray_.get(); }
    // Exit is under way: the service is being stopped.
    bool exiting() const { return exiting_; }

    // The one-second tick, also for tests that drive it.
    void Tick();

private:
    // ShellView.
    void HeaderChanged() override;
    void TreeChanged(const shell::TreeChanges& changes) override;
    void NamesChanged() override;
    void ShowError(const std::string& text) override;
    void ShowVersion(const std::string& text) override;
    void ShowJoinRequests() override;
    void ShowNetworkInfo() override;
    void OpenSystemConfiguration() override;
    void OwnAddressChanged(Ipv4 ip) override;

    void RefreshTray();
    void ShowMain();
    // Opens a single-instance dialog, or brings the open one to the top.
    template <typename Make>
    void Open(QPointer<QDialog>& slot, Make make);
    void Exit(bool stopService);
    void Ping();
    void About();

    AppOptions options_;
    platform::Registry registry_;
    std::unique_ptr<platform::ServiceManager> manager_;
    shell::ServiceLink link_;
    shell::ServiceControl service_;
    shell::ShellCore core_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<ChatCenter> chat_;
    std::unique_ptr<QMenu> trayMenu_;  // before the icon that shows it
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer tick_;
    QTimer exitPoll_;
    bool useTray_;  // a tray host was there at start, or came since
    bool exiting_ = false;
    QPointer<QDialog> create_, join_, setting_, config_, requests_, notices_;
};

}  // namespace lumo::gui
