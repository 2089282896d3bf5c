#include "shell/gui/instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace lumo::gui {
namespace {

// A line longer than this is not a command.
constexpr qint64 kMaxLine = 4096;

}  // namespace

QString InstanceSocketPath() {
    // $XDG_RUNTIME_DIR, or a private directory Qt makes for the user.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) dir = QDir::tempPath();
    return dir + "/" + kInstanceName;
}

Instance::Instance() = default;

Instance::~Instance() { server_.close(); }

bool Instance::Acquire(Handler handler) {
    const QString path = InstanceSocketPath();
    lock_ = std::make_unique<QLockFile>(path + ".lock");
    // A lock left by a shell that died is taken over: its process is gone.
    if (!lock_->tryLock(0)) return false;
    handler_ = std::move(handler);
    // Holding the lock, any socket file left at the path is stale.
    QLocalServer::removeServer(path);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(path)) return false;
    connect(&server_, &QLocalServer::newConnection, this, &Instance::OnConnection);
    return true;
}

void Instance::OnConnection() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxLine) socket->abort();
                return;
            }
            const QString line = QString::fromUtf8(socket->readLine(kMaxLine)).trimmed();
            // The answer first: a command may end this process.
            socket->write((handler_(line) + "\n").toUtf8());
            socket->flush();
            socket->disconnectFromServer();
        });
    }
}

bool Instance::Send(const QString& command, QString* answer, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    // The first shell may hold the lock a moment before it listens.
    while (true) {
        QLocalSocket socket;
        socket.connectToServer(InstanceSocketPath());
        if (socket.waitForConnected(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
            socket.write((command + "\n").toUtf8());
            if (!socket.waitForBytesWritten(static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))))
                return false;
            while (!socket.canReadLine()) {
                if (deadline.hasExpired() ||
                    !socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))))
                    return false;
            }
            if (answer) *answer = QString::fromUtf8(socket.readLine(kMaxLine)).trimmed();
            return true;
        }
        if (deadline.hasExpired()) return false;
        QThread::msleep(100);
    }
}

}  // namespace lumo::gui
