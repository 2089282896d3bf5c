// One shell per user desktop: a lock file and a local socket named
// "691833901" in the user's runtime directory ($XDG_RUNTIME_DIR). The first
// shell holds the lock and listens; a later start connects, passes on what
// it was started for (bring the main window up, or an installer's command)
// and exits.
//
// The socket takes one line per connection and answers one line:
//   show   bring the main window up                      -> "ok"
//   125    the service is being removed: stop it, exit    -> "ok"
//   126    exit; the service keeps running                -> "ok"
// With --test-hooks, also the commands of test_hooks.h.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace lumo::gui {

constexpr const char* kInstanceName = "691833901";

// The socket's path for this user: <runtime directory>/691833901.
QString InstanceSocketPath();

class Instance : public QObject {
    Q_OBJECT
public:
    // Answers a command line; the answer goes back on the socket.
    using Handler = std::function<QString(const QString& line)>;

    Instance();
    ~Instance() override;
    // True when this process is the shell of the desktop and now listens.
    bool Acquire(Handler handler);

    // Sends one command to the running shell and reads its answer; false
    // when no shell answered within `timeoutMs`.
    static bool Send(const QString& command, QString* answer, int timeoutMs);

private:
    void OnConnection();

    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
    Handler handler_;
};

}  // namespace lumo::gui
