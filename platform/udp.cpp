/*
 * Wraps IPv4 UDP sockets and their batched sends and receives. SendMany cuts a span into slices of
 * at most kMaxSegments and passes each to SendBatch. SendBatch joins runs of equal-length
 * datagrams to one address into single messages carrying a UDP_SEGMENT size when segmentation is
 * on, and submits them all in one sendmmsg. segmentSends_ is shared by every sending thread and
 * cleared once the kernel refuses a joined send. RecvMany reads up to 64 datagrams in one recvmmsg
 * and, while coalescedReceives_ is set, stores each message's UDP_GRO size in segmentSize for
 * ForEachDatagram to split.
 */
#include "platform/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/socket_address.h"

namespace lumo::platform {

UdpSocket UdpSocket::Bind(Ipv4 ip, uint16_t port, int* error) {
    // Unlike the TCP sockets this one is blocking. Calls that must not wait pass MSG_DONTWAIT
    // themselves: RecvMany always does, while SendMany and RecvFrom do so by argument.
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
    // getsockname reports the port the kernel chose when Bind was given port 0.
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

namespace {
// The forcing option (CAP_NET_ADMIN) goes past the system's cap
// (net.core.rmem_max / wmem_max); without the capability the plain one
// applies, capped.
int SetBuffer(int fd, int forceOption, int option, int bytes) {
    // Any failure of the forcing option falls back to the plain one, and only the plain option's
    // errno is returned.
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

// std::atomic cannot be moved, so the flag's current value is loaded into the new object.
UdpSocket::UdpSocket(UdpSocket&& o) noexcept
    : fd_(std::move(o.fd_)), segmentSends_(o.segmentSends_.load()), coalescedReceives_(o.coalescedReceives_) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
    fd_ = std::move(o.fd_);
    segmentSends_ = o.segmentSends_.load();
    coalescedReceives_ = o.coalescedReceives_;
    return *this;
}

bool UdpSocket::EnableSendSegmentation() {
    // Asking for the option tells whether the kernel knows it; a size is
    // given per send.
    int size = 0;
    socklen_t length = sizeof size;
    segmentSends_ = ::getsockopt(fd_.get(), SOL_UDP, UDP_SEGMENT, &size, &length) == 0;
    return segmentSends_;
}

bool UdpSocket::EnableReceiveCoalescing() {
    int on = 1;
    // With UDP_GRO set, the kernel attaches a segment size to coalesced receives. RecvMany
    // provides room for it only while this flag is true.
    coalescedReceives_ = ::setsockopt(fd_.get(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    return coalescedReceives_;
}

ssize_t UdpSocket::SendBatch(std::span<const OutDatagram> d, int flags, bool segment) const {
    // The arrays hold kMaxSegments entries. SendMany never passes more datagrams than that, and
    // every message holds at least one datagram, so m cannot exceed it either.
    mmsghdr msgs[kMaxSegments];
    iovec iovs[kMaxSegments];
    sockaddr_in addrs[kMaxSegments];
    size_t counts[kMaxSegments];
    union Control {
        cmsghdr header;
        char bytes[CMSG_SPACE(sizeof(uint16_t))];
    } controls[kMaxSegments];
    size_t m = 0;
    for (size_t i = 0; i < d.size(); ++m) {
        // Datagrams i..j-1 become one message: one address, each as long as
        // the first but the last, which may be shorter.
        size_t j = i + 1;
        size_t bytes = d[i].length;
        // A datagram joins the run only while all of these hold: it goes to the same address, the
        // previous datagram had the first one's full length (so only the last may be short), it is
        // not longer and not empty, and the total stays within kMaxSegmentBytes. Example: lengths
        // 1200, 1200, 800, 1200 to one address give one message of 1200, 1200 and 800, then a
        // second message of 1200.
        while (segment && j < d.size() && d[j].to == d[i].to && d[j - 1].length == d[i].length &&
               d[j].length <= d[i].length && d[j].length != 0 && bytes + d[j].length <= kMaxSegmentBytes) {
            bytes += d[j].length;
            ++j;
        }
        // The iovecs are indexed by datagram, not by message, so message m points at the
        // contiguous slice iovs[i..j-1].
        for (size_t k = i; k < j; ++k) iovs[k] = {const_cast<uint8_t*>(d[k].data), d[k].length};
        addrs[m] = ToSockaddr(d[i].to);
        // Zeroing the header leaves a single-datagram message without control data.
        msgs[m] = {};
        msghdr& h = msgs[m].msg_hdr;
        h.msg_name = &addrs[m];
        h.msg_namelen = sizeof addrs[m];
        h.msg_iov = &iovs[i];
        h.msg_iovlen = j - i;
        if (j - i > 1) {
            h.msg_control = controls[m].bytes;
            h.msg_controllen = sizeof controls[m].bytes;
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            // The first length fits in 16 bits because the run's total is held to
            // kMaxSegmentBytes. The kernel cuts the joined payload again at this size.
            const auto size = static_cast<uint16_t>(d[i].length);
            std::memcpy(CMSG_DATA(c), &size, sizeof size);
        }
        // counts keeps the datagrams per message, so the number of messages sendmmsg reports can
        // be turned back into datagrams.
        counts[m] = j - i;
        i = j;
    }
    const int sent = ::sendmmsg(fd_.get(), msgs, static_cast<unsigned>(m), flags);
    if (sent < 0) {
        // A joined send the kernel refuses: EIO where the way out cannot
        // checksum it, EMSGSIZE or EINVAL (older kernels) where a datagram
        // does not fit the path without fragments. Sent again one by one,
        // and so from now on: the next joined send would fail the same way.
        const bool joined = segment && counts[0] > 1;
        if (joined && (errno == EIO || errno == EMSGSIZE || errno == EINVAL)) {
            // The store is seen by every thread, and their later SendMany calls read it as the
            // segment argument.
            segmentSends_ = false;
            // Only the first message's datagrams are retried, unjoined. SendMany resumes after the
            // count returned, so the rest go out in later batches, also unjoined.
            return SendBatch(d.first(counts[0]), flags, false);
        }
        return -1;
    }
    size_t datagrams = 0;
    // Example: messages of 3, 1 and 2 datagrams with sent 2 give 4 datagrams.
    for (int k = 0; k < sent; ++k) datagrams += counts[k];
    return static_cast<ssize_t>(datagrams);
}

size_t UdpSocket::SendMany(std::span<const OutDatagram> datagrams, int* error, bool wait) const {
    // With wait, a full send buffer blocks this blocking socket. Without it, MSG_DONTWAIT makes
    // the send fail with EAGAIN.
    const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
    size_t done = 0;
    while (done < datagrams.size()) {
        // Each batch takes at most kMaxSegments datagrams: 150 go out as 64, 64 and 22 when each
        // batch sends fully. After a partial send, the next batch starts right after the last
        // datagram sent.
        const ssize_t sent = SendBatch(datagrams.subspan(done, std::min(kMaxSegments, datagrams.size() - done)), flags,
                                       segmentSends_.load(std::memory_order_relaxed));
        if (sent < 0) {
            // A failed sendmmsg sent none of its messages, so the batch is repeated from the same
            // position.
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
    // At most 64 messages are read per call. Entries of a longer span beyond that are left
    // untouched.
    const size_t n = std::min(kBatch, in.size());
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    sockaddr_in addrs[kBatch];
    union Control {
        cmsghdr header;
        char bytes[CMSG_SPACE(sizeof(int))];
    } controls[kBatch];
    for (size_t i = 0; i < n; ++i) {
        iovs[i] = {in[i].buffer, in[i].capacity};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (coalescedReceives_) {
            msgs[i].msg_hdr.msg_control = controls[i].bytes;
            // Control buffers are attached only while coalescing is on, sized for the one int that
            // a UDP_GRO message carries.
            msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
        }
    }
    int got;
    do {
        // MSG_TRUNC makes msg_len the datagram's real length even when it exceeds the buffer.
        // MSG_DONTWAIT keeps the call from waiting on this blocking socket.
        got = ::recvmmsg(fd_.get(), msgs, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // An empty queue returns 0 and leaves *error untouched.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        SetError(error, errno);
        return -1;
    }
    for (int i = 0; i < got; ++i) {
        msghdr& h = msgs[i].msg_hdr;
        in[i].length = msgs[i].msg_len;
        in[i].truncated = (h.msg_flags & MSG_TRUNC) || msgs[i].msg_len > in[i].capacity;
        in[i].from = {ntohl(addrs[i].sin_addr.s_addr), ntohs(addrs[i].sin_port)};
        in[i].segmentSize = 0;
        // Under MSG_CTRUNC the control data may be cut, so segmentSize stays 0 and the message
        // counts as one datagram.
        if (!coalescedReceives_ || (h.msg_flags & MSG_CTRUNC)) continue;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            // A size at or beyond the message length means nothing was joined. Example: 3000 bytes
            // with size 1200 give segments of 1200, 1200 and 600.
            if (size > 0 && static_cast<size_t>(size) < in[i].length) in[i].segmentSize = static_cast<size_t>(size);
        }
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
    // Either the kernel's MSG_TRUNC flag or a length beyond capacity marks the datagram as cut.
    if (truncated) *truncated = (msg.msg_flags & MSG_TRUNC) || static_cast<size_t>(n) > capacity;
    return n;
}

}  // namespace lumo::platform
