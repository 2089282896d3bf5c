/*
 * Finds the users' desktop shells by globbing their runtime directories for the instance's socket.
 * It connects to each socket with a bounded non-blocking connect and names the process behind it
 * by its peer credentials and its /proc environment. SendShellCommand uses the same Connect, sends
 * one line and reads up to a line end within one time budget shared by every wait. All sockets are
 * non-blocking, so each wait goes through WaitFor with a time-out.
 */
#include "platform/desktop_shells.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/paths.h"

namespace lumo::platform {
namespace {

// An answer line longer than this is not an answer.
constexpr size_t kMaxAnswer = 4096;
// A shell accepts its connections in its main loop; one that does not within
// this time is taken as not there.
constexpr int kConnectTimeoutMs = 2000;

// Returns the matches of `pattern`, unsorted. No match or a glob error gives an empty list, and
// globfree runs in every case.
std::vector<std::string> Glob(const std::string& pattern) {
    std::vector<std::string> paths;
    glob_t found{};
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0)
        for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
    ::globfree(&found);
    return paths;
}

// Restarts after a signal with the same time-out. True only when poll reports the descriptor
// ready; false on time-out or error.
bool WaitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeoutMs);
        if (r >= 0 || errno != EINTR) return r > 0;
    }
}

UniqueFd Connect(const std::string& path) {
    sockaddr_un address{};
    // A path that would not fit in sun_path with its terminating NUL is refused rather than cut.
    // `address` was zeroed, so the copy stays NUL-terminated.
    if (path.size() >= sizeof address.sun_path) return {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return {};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    // A full backlog makes the connection wait, as it does for the shell's own clients.
    if (errno != EAGAIN && errno != EINPROGRESS) return {};
    // A pending connect completes when the socket becomes writable; SO_ERROR then tells whether it
    // succeeded.
    if (!WaitFor(fd.get(), POLLOUT, kConnectTimeoutMs)) return {};
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
    return fd;
}

// The NUL-separated "NAME=value" entries of a process's environment.
std::vector<std::string> EnvironmentOf(pid_t pid) {
    // A file that cannot be opened reads as empty and gives no entries. Empty pieces between two
    // NULs are skipped.
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> entries;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        if (end > start) entries.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

}  // namespace

std::vector<DesktopShell> FindDesktopShells(const std::string& instanceName) {
    const std::string root = LumoRoot();
    // Sockets under /run/user/<uid> and under /tmp/runtime-<user> are tried alike. A socket file
    // with no listener fails Connect and is skipped.
    std::vector<std::string> paths = Glob(root + "/run/user/*/" + instanceName);
    for (std::string& path : Glob(root + "/tmp/runtime-*/" + instanceName)) paths.push_back(std::move(path));
    std::vector<DesktopShell> shells;
    for (const std::string& path : paths) {
        UniqueFd fd = Connect(path);
        if (!fd.valid()) continue;
        ucred peer{};
        socklen_t length = sizeof peer;
        // SO_PEERCRED on the connected socket gives the pid, uid and gid of the listening process.
        // A peer without a pid is skipped.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid <= 0) continue;
        DesktopShell shell;
        shell.socketPath = path;
        shell.pid = peer.pid;
        shell.identity = {peer.uid, peer.gid, EnvironmentOf(peer.pid)};
        shells.push_back(std::move(shell));
    }
    return shells;
}

bool SendShellCommand(const std::string& socketPath, const std::string& command,
                      std::string* answer, int timeoutMs) {
    // `start` is taken before Connect, so the time spent connecting counts against `timeoutMs`
    // too. remaining() never goes below 0: timeoutMs 1000 with 1200 spent gives 0, and WaitFor
    // then polls once without waiting.
    const uint32_t start = SystemClock::Instance().NowMs();
    auto remaining = [&] {
        const uint32_t spent = SystemClock::Instance().NowMs() - start;
        return spent >= static_cast<uint32_t>(timeoutMs) ? 0 : timeoutMs - static_cast<int>(spent);
    };
    UniqueFd fd = Connect(socketPath);
    if (!fd.valid()) return false;
    const std::string line = command + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        // MSG_NOSIGNAL makes a shell that closed its end give EPIPE rather than a SIGPIPE to this
        // process.
        ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // On EAGAIN the loop waits for room for the rest of the budget. A zero return, or any
        // other error, ends with false.
        if (n < 0 && errno == EAGAIN && WaitFor(fd.get(), POLLOUT, remaining())) continue;
        return false;
    }
    std::string received;
    // Reading stops at the first line end, at kMaxAnswer bytes, or when the shell closes. Bytes
    // after the first line end are dropped, and 4096 bytes with no line end give false.
    while (received.find('\n') == std::string::npos && received.size() < kMaxAnswer) {
        if (!WaitFor(fd.get(), POLLIN, remaining())) return false;
        char buffer[512];
        ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        // A readiness that turned into EAGAIN or a signal goes back to the poll, which uses the
        // remaining budget.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        received.append(buffer, static_cast<size_t>(n));
    }
    const size_t end = received.find('\n');
    if (end == std::string::npos) return false;
    if (answer) *answer = received.substr(0, end);
    return true;
}

}  // namespace lumo::platform
