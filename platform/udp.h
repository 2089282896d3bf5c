// IPv4 UDP sockets. Addresses and ports are host-order values as everywhere
// in the system; conversion to network order happens only in here.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/fd.h"
#include "protocol/types.h"

namespace lumo::platform {

struct Endpoint {
    Ipv4 ip = 0;
    uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

constexpr Ipv4 kLoopback = MakeIpv4(127, 0, 0, 1);

struct OutDatagram {
    const uint8_t* data = nullptr;
    size_t length = 0;
    Endpoint to;
};

struct InDatagram {
    uint8_t* buffer = nullptr;
    size_t capacity = 0;
    size_t length = 0;       // the datagram's full length, even when cut
    bool truncated = false;  // longer than capacity: only capacity bytes are there
    Endpoint from;
    // Non-zero when the kernel joined several datagrams of one sender
    // (receive coalescing): each is this long but the last, which may be
    // shorter.
    size_t segmentSize = 0;
};

// Calls f(std::span<uint8_t>) for each datagram of a receive, in order;
// nothing for a truncated one.
template <typename F>
void ForEachDatagram(const InDatagram& d, F&& f) {
    if (d.truncated || d.length > d.capacity) return;
    const size_t step = d.segmentSize == 0 ? d.length : d.segmentSize;
    for (size_t at = 0; step != 0 && at < d.length; at += step)
        f(std::span<uint8_t>(d.buffer + at, std::min(step, d.length - at)));
}

// The most datagrams the kernel sends or receives as one (UDP_MAX_SEGMENTS).
constexpr size_t kMaxSegments = 64;
// The most bytes of datagrams it joins into one.
constexpr size_t kMaxSegmentBytes = 65507;

class UdpSocket {
public:
    UdpSocket() = default;
    // Creates a socket bound to ip:port (port 0: any free port). On failure
    // the socket is invalid and *error holds errno.
    static UdpSocket Bind(Ipv4 ip, uint16_t port, int* error = nullptr);

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    void Close() { fd_.Reset(); }
    // The bound port, 0 when unknown.
    uint16_t LocalPort() const;

    // Returns errno on failure, 0 on success. With CAP_NET_ADMIN the size
    // is not held to the system's cap.
    int SetReceiveBuffer(int bytes);
    int SetSendBuffer(int bytes);

    // Segmentation offload on send (UDP_SEGMENT): SendMany hands the kernel
    // datagrams of one length to one address as one, which the kernel (or
    // the network card) cuts again, so the wire sees the same datagrams.
    // False when the kernel does not offer it; it is also switched off for
    // good at the first send the kernel refuses with it (a way out that
    // cannot checksum it, a path whose MTU the datagrams do not fit): that
    // send is made again without.
    bool EnableSendSegmentation();
    bool SendSegmentation() const { return segmentSends_.load(std::memory_order_relaxed); }
    // Receive coalescing (UDP_GRO): RecvMany may give several datagrams of
    // one sender in one InDatagram (see segmentSize); its buffers must hold
    // kMaxSegmentBytes. False when the kernel does not offer it.
    bool EnableReceiveCoalescing();

    // One datagram; false on error with *error = errno.
    bool SendTo(const uint8_t* data, size_t length, Endpoint to, int* error = nullptr) const;
    // Several datagrams in as few system calls as the kernel allows. Returns
    // how many were sent from the front; fewer than all on an error, with
    // *error = errno (the caller may skip the failed one and go on). Without
    // `wait` a full send buffer ends it early with EAGAIN.
    size_t SendMany(std::span<const OutDatagram> datagrams, int* error = nullptr, bool wait = true) const;
    // Reads up to in.size() queued datagrams without blocking. The number
    // read (0 when none was queued), or -1 with *error = errno.
    int RecvMany(std::span<InDatagram> in, int* error = nullptr) const;

    // Reads one datagram without blocking when `nonblocking`. Returns its
    // length, or -1 with *error = errno (EAGAIN when nothing is queued). A
    // datagram longer than `capacity` is consumed, reported with
    // *truncated = true and its full length.
    ssize_t RecvFrom(uint8_t* buffer, size_t capacity, Endpoint& from, bool* truncated,
                     int* error, bool nonblocking = true) const;

    UdpSocket(UdpSocket&& o) noexcept;
    UdpSocket& operator=(UdpSocket&& o) noexcept;

private:
    explicit UdpSocket(UniqueFd fd) : fd_(std::move(fd)) {}
    // One sendmmsg of at most kMaxSegments datagrams, joined into messages
    // of one length and address with `segment`. The number of datagrams
    // sent, or -1 with errno.
    ssize_t SendBatch(std::span<const OutDatagram> datagrams, int flags, bool segment) const;

    UniqueFd fd_;
    // Atomic: sends run on several threads, and the first refused
    // segmented send switches it off for all of them.
    mutable std::atomic<bool> segmentSends_{false};
    bool coalescedReceives_ = false;
};

}  // namespace lumo::platform
