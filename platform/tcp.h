// IPv4 TCP sockets for the shells' file data: a listener, the connections it
// accepts and outgoing connections. Every socket is non-blocking; callers
// wait with Poll beside their cancel event, so that every wait can be ended
// at once. Addresses and ports are host-order values as everywhere in the
// system.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/fd.h"
#include "platform/udp.h"

namespace lumo::platform {

class TcpSocket {
public:
    TcpSocket() = default;

    // A socket listening on ip:port. It binds even while connections of an
    // earlier listener linger in TIME_WAIT there; another live socket bound
    // to the address still makes it fail (EADDRINUSE). Invalid on failure,
    // with *error = errno.
    static TcpSocket Listen(Ipv4 ip, uint16_t port, int backlog, int* error);
    // Starts a connection from `fromIp` (0: any local address) to `to`. The
    // socket turns writable once the attempt is over; ConnectResult then
    // tells how it went.
    static TcpSocket Connect(Ipv4 fromIp, Endpoint to, int* error);
    // 0 once connected, else the errno of the attempt.
    int ConnectResult() const;

    // One waiting connection; invalid with *error = EAGAIN when none waits.
    TcpSocket Accept(Endpoint* peer, int* error) const;

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    void Close() { fd_.Reset(); }
    Endpoint Peer() const;

    // Bytes sent, or -1 with *error = errno (EAGAIN: the send buffer is full).
    ssize_t Send(const uint8_t* data, size_t length, int* error) const;
    // Bytes received, 0 at the end of the stream, or -1 with *error = errno
    // (EAGAIN: nothing is there yet).
    ssize_t Receive(uint8_t* buffer, size_t capacity, int* error) const;
    // Sends up to `count` bytes of the open file `fileFd` from *offset on,
    // advancing *offset; the file's own position is left alone, so several
    // connections may send one file at once. Bytes sent (0: the file ends
    // there), or -1 with *error = errno.
    ssize_t SendFile(int fileFd, uint64_t* offset, size_t count, int* error) const;
    // Ends the sending direction: the peer reads the end of the stream.
    bool ShutdownWrite() const;

private:
    explicit TcpSocket(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// One descriptor of a Poll: readable is asked, or writable with `write`;
// `ready` says it is, or that an error or hang-up waits there.
struct PollFd {
    int fd = -1;
    bool write = false;
    bool ready = false;
};

// Waits at most `timeoutMs` (negative: no limit) until one of `fds` is
// ready. The number ready, 0 on time-out, -1 on failure.
int Poll(std::span<PollFd> fds, int timeoutMs);

}  // namespace lumo::platform
