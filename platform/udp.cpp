#include "platform/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/socket_address.h"

namespace lumo::platform {

UdpSocket UdpSocket::Bind(Ipv4 ip, uint16_t port, int* error) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        SetError(error, errno);
        return {};
    }
    // Unconnected UDP sockets on Linux report no ICMP port-unreachable errors
    // unless IP_RECVERR is set, so a vanished peer cannot make receiving fail.
    sockaddr_in a = ToSockaddr({ip, port});
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        SetError(error, errno);
        return {};
    }
    SetError(error, 0);
    return UdpSocket(std::move(fd));
}

uint16_t UdpSocket::LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

namespace {
// The forcing option (CAP_NET_ADMIN) goes past the system's cap
// (net.core.rmem_max / wmem_max); without the capability the plain one
// applies, capped.
int SetBuffer(int fd, int forceOption, int option, int bytes) {
    if (::setsockopt(fd, SOL_SOCKET, forceOption, &bytes, sizeof bytes) == 0) return 0;
    return ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes) == 0 ? 0 : errno;
}
}  // namespace

int UdpSocket::SetReceiveBuffer(int bytes) { return SetBuffer(fd_.get(), SO_RCVBUFFORCE, SO_RCVBUF, bytes); }

int UdpSocket::SetSendBuffer(int bytes) { return SetBuffer(fd_.get(), SO_SNDBUFFORCE, SO_SNDBUF, bytes); }

bool UdpSocket::SendTo(const uint8_t* data, size_t length, Endpoint to, int* error) const {
    sockaddr_in a = ToSockaddr(to);
    for (;;) {
        ssize_t n = ::sendto(fd_.get(), data, length, MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (n >= 0) return true;
        if (errno == EINTR) continue;
        SetError(error, errno);
        return false;
    }
}

size_t UdpSocket::SendMany(std::span<const OutDatagram> datagrams, int* error, bool wait) const {
    constexpr size_t kBatch = 64;
    size_t done = 0;
    while (done < datagrams.size()) {
        const size_t n = std::min(kBatch, datagrams.size() - done);
        mmsghdr msgs[kBatch];
        iovec iovs[kBatch];
        sockaddr_in addrs[kBatch];
        for (size_t i = 0; i < n; ++i) {
            const OutDatagram& d = datagrams[done + i];
            addrs[i] = ToSockaddr(d.to);
            iovs[i] = {const_cast<uint8_t*>(d.data), d.length};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &addrs[i];
            msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int sent = ::sendmmsg(fd_.get(), msgs, static_cast<unsigned>(n), MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
        if (sent < 0) {
            if (errno == EINTR) continue;
            SetError(error, errno);
            return done;
        }
        done += static_cast<size_t>(sent);
    }
    return done;
}

int UdpSocket::RecvMany(std::span<InDatagram> in, int* error) const {
    constexpr size_t kBatch = 64;
    const size_t n = std::min(kBatch, in.size());
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    sockaddr_in addrs[kBatch];
    for (size_t i = 0; i < n; ++i) {
        iovs[i] = {in[i].buffer, in[i].capacity};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got;
    do {
        got = ::recvmmsg(fd_.get(), msgs, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        SetError(error, errno);
        return -1;
    }
    for (int i = 0; i < got; ++i) {
        in[i].length = msgs[i].msg_len;
        in[i].truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) || msgs[i].msg_len > in[i].capacity;
        in[i].from = {ntohl(addrs[i].sin_addr.s_addr), ntohs(addrs[i].sin_port)};
    }
    return got;
}

ssize_t UdpSocket::RecvFrom(uint8_t* buffer, size_t capacity, Endpoint& from, bool* truncated,
                            int* error, bool nonblocking) const {
    sockaddr_in a{};
    iovec iov{buffer, capacity};
    msghdr msg{};
    msg.msg_name = &a;
    msg.msg_namelen = sizeof a;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        // MSG_TRUNC makes the kernel return the real length of a longer datagram.
        n = ::recvmsg(fd_.get(), &msg, MSG_TRUNC | (nonblocking ? MSG_DONTWAIT : 0));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetError(error, errno);
        return -1;
    }
    from.ip = ntohl(a.sin_addr.s_addr);
    from.port = ntohs(a.sin_port);
    if (truncated) *truncated = (msg.msg_flags & MSG_TRUNC) || static_cast<size_t>(n) > capacity;
    return n;
}

}  // namespace lumo::platform
