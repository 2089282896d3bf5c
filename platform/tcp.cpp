/*
 * Wraps non-blocking IPv4 TCP sockets. Listen and Connect create descriptors through NewSocket,
 * and Accept turns a listener's queued connections into further TcpSocket values. Send, Receive
 * and SendFile move bytes, each repeating a call that a signal interrupted. Connect returns while
 * the handshake may still be running, so a caller polls for writability and then reads
 * ConnectResult. Poll maps PollFd entries onto poll(2), clears each ready flag first, and restarts
 * after EINTR with whatever is left of the timeout.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "platform/clock.h"
#include "platform/socket_address.h"

namespace lumo::platform {
namespace {

UniqueFd NewSocket(int* error) {
    // SOCK_NONBLOCK makes every socket created here non-blocking from the start, connect included,
    // and SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) SetError(error, errno);
    return fd;
}

bool BindTo(int fd, Endpoint local, int* error) {
    sockaddr_in a = ToSockaddr(local);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    SetError(error, errno);
    return false;
}

}  // namespace

TcpSocket TcpSocket::Listen(Ipv4 ip, uint16_t port, int backlog, int* error) {
    UniqueFd fd = NewSocket(error);
    if (!fd.valid()) return {};
    // The SO_REUSEADDR result is not checked, so if setting it fails, bind alone decides whether
    // the port can be used.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (!BindTo(fd.get(), {ip, port}, error)) return {};
    if (::listen(fd.get(), backlog) != 0) {
        SetError(error, errno);
        return {};
    }
    SetError(error, 0);
    return TcpSocket(std::move(fd));
}

TcpSocket TcpSocket::Connect(Ipv4 fromIp, Endpoint to, int* error) {
    UniqueFd fd = NewSocket(error);
    if (!fd.valid()) return {};
    // With fromIp 0 there is no explicit bind, and the kernel picks the local address at connect
    // time. With an address given, port 0 still lets the kernel pick a free port.
    if (fromIp != 0 && !BindTo(fd.get(), {fromIp, 0}, error)) return {};
    sockaddr_in a = ToSockaddr(to);
    int r;
    do {
        r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    } while (r != 0 && errno == EINTR);
    // On a non-blocking socket, connect usually fails with EINPROGRESS while the handshake runs.
    // That counts as success here, and the real outcome is read later through ConnectResult.
    if (r != 0 && errno != EINPROGRESS) {
        SetError(error, errno);
        return {};
    }
    SetError(error, 0);
    return TcpSocket(std::move(fd));
}

int TcpSocket::ConnectResult() const {
    int value = 0;
    socklen_t len = sizeof value;
    // SO_ERROR yields the socket's pending error, 0 after a successful connect. If getsockopt
    // itself fails, its own errno is returned instead.
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &value, &len) != 0) return errno;
    return value;
}

TcpSocket TcpSocket::Accept(Endpoint* peer, int* error) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int fd;
    do {
        // accept4 sets non-blocking and close-on-exec on the new descriptor in the same call, so
        // accepted sockets behave like those from NewSocket.
        fd = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetError(error, errno);
        return {};
    }
    if (peer) *peer = {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
    SetError(error, 0);
    return TcpSocket(UniqueFd(fd));
}

Endpoint TcpSocket::Peer() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // An unconnected socket, or a failed lookup, yields the zero Endpoint.
    if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
    return {ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

ssize_t TcpSocket::Send(const uint8_t* data, size_t length, int* error) const {
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE. A
        // short count is returned as it is, and the caller sends the rest.
        const ssize_t n = ::send(fd_.get(), data, length, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        SetError(error, errno);
        return -1;
    }
}

ssize_t TcpSocket::Receive(uint8_t* buffer, size_t capacity, int* error) const {
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), buffer, capacity, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        SetError(error, errno);
        return -1;
    }
}

ssize_t TcpSocket::SendFile(int fileFd, uint64_t* offset, size_t count, int* error) const {
    // sendfile has no MSG_NOSIGNAL: to a peer that closed it raises SIGPIPE,
    // which would end the process. The signal is blocked for the call, and
    // one it raised is taken back before the old mask returns.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    // sendfile advances this private off_t by the bytes it sent. *offset receives that new value
    // only on success.
    off_t at = static_cast<off_t>(*offset);
    ssize_t n;
    do {
        n = ::sendfile(fd_.get(), fileFd, &at, count);
    } while (n < 0 && errno == EINTR);
    // errno is saved here because sigpending, sigtimedwait and pthread_sigmask may overwrite it
    // before it is reported.
    const int e = errno;
    // Raised even when some bytes went out before the peer's reset.
    sigset_t pending;
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        const timespec none{};
        // The zero timeout makes sigtimedwait take the pending SIGPIPE without waiting.
        sigtimedwait(&pipe, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n < 0) {
        SetError(error, e);
        return -1;
    }
    *offset = static_cast<uint64_t>(at);
    return n;
}

bool TcpSocket::ShutdownWrite() const { return ::shutdown(fd_.get(), SHUT_WR) == 0; }

int Poll(std::span<PollFd> fds, int timeoutMs) {
    std::vector<pollfd> set(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) {
        // Each entry asks for exactly one of POLLIN or POLLOUT. Errors and hang-ups appear in
        // revents anyway, so they also set ready.
        set[i] = {fds[i].fd, static_cast<short>(fds[i].write ? POLLOUT : POLLIN), 0};
        fds[i].ready = false;
    }
    // The start time is taken once, so a restart after EINTR shortens the remaining wait instead
    // of starting it over.
    const uint32_t start = SystemClock::Instance().NowMs();
    int remaining = timeoutMs;
    for (;;) {
        const int r = ::poll(set.data(), set.size(), remaining);
        if (r > 0) {
            for (size_t i = 0; i < fds.size(); ++i) fds[i].ready = set[i].revents != 0;
            return r;
        }
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
        // A negative timeout is passed through unchanged on every retry, so the wait stays
        // unlimited.
        if (timeoutMs >= 0) {
            // Unsigned subtraction stays correct when the millisecond clock wraps: start
            // 4294967290 and now 10 give 16 ms spent.
            const uint32_t spent = SystemClock::Instance().NowMs() - start;
            if (spent >= static_cast<uint32_t>(timeoutMs)) return 0;
            // Example: a timeout of 500 interrupted after 120 ms resumes with 380.
            remaining = timeoutMs - static_cast<int>(spent);
        }
    }
}

}  // namespace lumo::platform
