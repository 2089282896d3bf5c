// netns_probe: the small network tool of the namespace scripts, so they need
// neither ping nor netcat. Every wait is bounded by the time given.
//   netns_probe udp-recv <ip> <port> <timeout-ms>
//       waits for one datagram; prints "<from-ip>:<from-port> <payload>"
//   netns_probe udp-send <ip> <port> <text> [<source-port>]
//   netns_probe udp-punch <local-port> <peer-ip> <peer-port> <timeout-ms>
//       sends to the peer every 100 ms until a datagram from it arrives, then
//       three more so the peer hears it too; prints the peer's endpoint
//   netns_probe ping <ip> <timeout-ms>
//       one ICMP echo (raw socket, needs root), repeated every 200 ms
//   netns_probe tap-attach <interface>
//       attaches to a TAP interface and holds it until SIGTERM or SIGINT
//   netns_probe tcp-recv <ip> <port> <bytes> <timeout-ms>
//       accepts one TCP connection and reads until the peer closes; prints
//       "<bytes read> <hash>"; exit 0 when exactly <bytes> arrived
//   netns_probe tcp-send <ip> <port> <bytes> <seed> <timeout-ms>
//       connects (retrying while refused), sends <bytes> pseudo-random bytes
//       made from <seed>, closes; prints "<bytes sent> <hash>"
//   The hash is 64-bit FNV-1a over the stream, so equal lines on both sides
//   mean the stream arrived whole and in order. The whole transfer is bounded
//   by the time given.
//   netns_probe udp-burst <ip> <port> <count> <bytes> [<per-second>]
//       sends <count> datagrams of <bytes> bytes as fast as it can, or at
//       <per-second>, each numbered in its first 4 bytes; prints
//       "sent <count>"
//   netns_probe udp-count <ip> <port> <count> <timeout-ms>
//       receives such numbered datagrams until <count> arrived or the time is
//       up; prints "<received> <in order>", where in order counts those that
//       came right after the one before; exit 0 when all came in order
//   netns_probe wire <if-a> <if-b> <loss-percent> <delay-ms> <seconds>
//       a cable with faults between two interfaces of one namespace: every
//       Ethernet frame that arrives on one leaves on the other <delay-ms>
//       later, unless it is lost (<loss-percent> of them, at random). Runs
//       until SIGTERM or SIGINT or for <seconds> at most, then prints
//       "a->b <passed> <lost> b->a <passed> <lost>". For links whose kernel
//       has no netem queueing discipline. A segmentation offload packet
//       (GSO, which veth passes on whole) is cut into the frames a real
//       cable would carry, each fitting the MTU of the interface it leaves
//       through, and each is lost or passed on its own.
//   netns_probe data-order <if> <in|out> <port> <seconds>
//       watches the lumo Data packets that arrive on (in) or leave (out) an
//       interface to or from UDP <port> until SIGTERM or SIGINT or for
//       <seconds> at most; prints "<data packets> <in order> <well-formed>",
//       where in order counts those whose sequence number follows the one
//       before from the same sender to the same receiver, and well-formed
//       those whose datagram is one Data packet as the client service sends
//       it: an unfragmented IPv4 packet within the interface's MTU, the UDP
//       length the datagram's, a valid Data header whose length is the UDP
//       payload's, fragment 0 of 1, encrypted, with the cipher text of at
//       most one frame of the virtual adapter's default MTU. A GSO packet
//       counts as the datagrams it is cut into. Leaving packets are seen
//       after the interface's queueing discipline, in the order they go on
//       the wire.
//   The attacker's commands (forge-*, flood, watch, shell-*) are described in
//   attack.cpp.
// Exit codes: 0 success, 1 bad command line, 2 socket error, 3 time-out,
// 4 a TCP stream of the wrong length, 5 numbered datagrams out of order.
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "client/cipher.h"
#include "client/config.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/service.h"
#include "platform/tap_linux.h"
#include "platform/udp.h"
#include "protocol/packets.h"
#include "protocol/wire.h"
#include "tests/netns/probe.h"

namespace lumo::probe {

using namespace lumo::platform;

std::optional<uint16_t> ParsePort(const char* text) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < 0 || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

std::optional<uint64_t> ParseCount(const char* text, uint64_t limit) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (*text == '\0' || *text == '-' || *end != '\0' || errno || v > limit) return std::nullopt;
    return static_cast<uint64_t>(v);
}

std::optional<int> ParseMs(const char* text) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < 0 || v > 600000) return std::nullopt;
    return static_cast<int>(v);
}

int Remaining(uint32_t start, int total) {
    uint32_t spent = SystemClock::Instance().NowMs() - start;
    return spent >= static_cast<uint32_t>(total) ? 0 : total - static_cast<int>(spent);
}

int Fail(const char* what, int error) {
    std::fprintf(stderr, "netns_probe: %s: %s\n", what, std::strerror(error));
    return kSocketError;
}

uint16_t InternetChecksum(const uint8_t* data, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (n % 2) sum += static_cast<uint32_t>(data[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

UniqueFd OpenPacketSocket(const std::string& name, int type, unsigned* index, uint16_t protocol) {
    const unsigned found = ::if_nametoindex(name.c_str());
    if (index) *index = found;
    if (found == 0) {
        Fail(name.c_str(), errno);
        return UniqueFd();
    }
    UniqueFd fd(::socket(AF_PACKET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(protocol)));
    if (!fd.valid()) {
        Fail("packet socket", errno);
        return fd;
    }
    sockaddr_ll address = {};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(protocol);
    address.sll_ifindex = static_cast<int>(found);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Fail("bind packet socket", errno);
        return UniqueFd();
    }
    return fd;
}

UniqueFd OpenFrameSocket(const std::string& name, unsigned& mtu, unsigned* index) {
    UniqueFd fd = OpenPacketSocket(name, SOCK_RAW, index);
    if (!fd.valid()) return fd;
    int one = 1;
    if (::setsockopt(fd.get(), SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0) {
        Fail("PACKET_VNET_HDR", errno);
        return UniqueFd();
    }
    ifreq request = {};
    if (name.size() >= sizeof request.ifr_name) {
        Fail(name.c_str(), ENAMETOOLONG);
        return UniqueFd();
    }
    std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
    if (::ioctl(fd.get(), SIOCGIFMTU, &request) != 0 || request.ifr_mtu <= 0) {
        Fail("SIOCGIFMTU", errno);
        return UniqueFd();
    }
    mtu = static_cast<unsigned>(request.ifr_mtu);
    return fd;
}

}  // namespace lumo::probe

namespace {

using namespace lumo;
using namespace lumo::platform;
using namespace lumo::probe;

constexpr int kPunchIntervalMs = 100;
constexpr int kPingIntervalMs = 200;
constexpr int kConnectRetryMs = 200;
constexpr size_t kTcpChunk = 65536;
constexpr uint64_t kMaxTcpBytes = 1ull << 32;

int UdpRecv(Ipv4 ip, uint16_t port, int timeoutMs) {
    int error = 0;
    UdpSocket socket = UdpSocket::Bind(ip, port, &error);
    if (!socket.valid()) return Fail("bind", error);
    if (WaitAny({}, {socket.fd()}, timeoutMs) != 0) return kTimeout;
    uint8_t buffer[2048];
    Endpoint from;
    bool truncated = false;
    ssize_t n = socket.RecvFrom(buffer, sizeof buffer, from, &truncated, &error);
    if (n < 0) return Fail("recvfrom", error);
    std::printf("%s:%u %.*s\n", IpText(from.ip).c_str(), from.port, static_cast<int>(n),
                reinterpret_cast<const char*>(buffer));
    return kOk;
}

int UdpSend(Ipv4 ip, uint16_t port, const std::string& text, uint16_t sourcePort) {
    int error = 0;
    UdpSocket socket = UdpSocket::Bind(0, sourcePort, &error);
    if (!socket.valid()) return Fail("bind", error);
    if (!socket.SendTo(reinterpret_cast<const uint8_t*>(text.data()), text.size(), {ip, port}, &error))
        return Fail("sendto", error);
    return kOk;
}

int UdpBurst(Ipv4 ip, uint16_t port, uint32_t count, size_t bytes, uint32_t perSecond) {
    int error = 0;
    UdpSocket socket = UdpSocket::Bind(0, 0, &error);
    if (!socket.valid()) return Fail("bind", error);
    std::vector<uint8_t> datagram(bytes, 0x5A);
    const uint32_t start = SystemClock::Instance().NowMs();
    for (uint32_t i = 0; i < count; ++i) {
        // Paced: the i-th datagram leaves no earlier than i / perSecond.
        if (perSecond != 0) {
            const uint64_t due = static_cast<uint64_t>(i) * 1000 / perSecond;
            const uint32_t spent = SystemClock::Instance().NowMs() - start;
            if (due > spent) ::usleep(static_cast<useconds_t>((due - spent) * 1000));
        }
        wire::Writer(datagram).U32(0, i);
        if (!socket.SendTo(datagram.data(), datagram.size(), {ip, port}, &error)) return Fail("sendto", error);
    }
    std::printf("sent %u\n", count);
    return kOk;
}

int UdpCount(Ipv4 ip, uint16_t port, uint32_t count, int timeoutMs) {
    int error = 0;
    UdpSocket socket = UdpSocket::Bind(ip, port, &error);
    if (!socket.valid()) return Fail("bind", error);
    socket.SetReceiveBuffer(8 << 20);
    const uint32_t start = SystemClock::Instance().NowMs();
    uint32_t received = 0, inOrder = 0, expected = 0;
    std::vector<uint8_t> buffer(65536);
    for (int left = timeoutMs; received < count && left > 0; left = Remaining(start, timeoutMs)) {
        if (WaitAny({}, {socket.fd()}, left) != 0) continue;
        Endpoint from;
        bool truncated = false;
        ssize_t n = socket.RecvFrom(buffer.data(), buffer.size(), from, &truncated, &error);
        if (n < 4) continue;
        const uint32_t number = wire::Reader(buffer.data(), static_cast<size_t>(n)).U32(0);
        ++received;
        if (number == expected) ++inOrder;
        expected = number + 1;
    }
    std::printf("%u %u\n", received, inOrder);
    if (received < count) return kTimeout;
    return inOrder == count ? kOk : kOutOfOrder;
}

int UdpPunch(uint16_t localPort, Endpoint peer, int timeoutMs) {
    int error = 0;
    UdpSocket socket = UdpSocket::Bind(0, localPort, &error);
    if (!socket.valid()) return Fail("bind", error);
    const uint8_t message[] = {'p', 'u', 'n', 'c', 'h'};
    const uint32_t start = SystemClock::Instance().NowMs();
    for (int left = timeoutMs; left > 0; left = Remaining(start, timeoutMs)) {
        // A refused send (ICMP from a closed port) is no reason to stop.
        socket.SendTo(message, sizeof message, peer, &error);
        if (WaitAny({}, {socket.fd()}, left < kPunchIntervalMs ? left : kPunchIntervalMs) != 0)
            continue;
        uint8_t buffer[64];
        Endpoint from;
        bool truncated = false;
        if (socket.RecvFrom(buffer, sizeof buffer, from, &truncated, &error) < 0 || !(from == peer))
            continue;
        for (int i = 0; i < 3; ++i) socket.SendTo(message, sizeof message, peer, &error);
        std::printf("%s:%u\n", IpText(from.ip).c_str(), from.port);
        return kOk;
    }
    return kTimeout;
}

int Ping(Ipv4 ip, int timeoutMs) {
    UniqueFd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!fd.valid()) return Fail("raw socket", errno);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ip);
    const uint16_t id = static_cast<uint16_t>(::getpid());
    // Echo request: type 8, code 0, checksum, identifier, sequence (network order).
    uint8_t request[16] = {8, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 1};
    uint16_t checksum = InternetChecksum(request, sizeof request);
    request[2] = static_cast<uint8_t>(checksum >> 8);
    request[3] = static_cast<uint8_t>(checksum);
    const uint32_t start = SystemClock::Instance().NowMs();
    for (int left = timeoutMs; left > 0; left = Remaining(start, timeoutMs)) {
        ::sendto(fd.get(), request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
        if (WaitAny({}, {fd.get()}, left < kPingIntervalMs ? left : kPingIntervalMs) != 0) continue;
        uint8_t reply[1500];
        sockaddr_in from = {};
        socklen_t fromLength = sizeof from;
        ssize_t n = ::recvfrom(fd.get(), reply, sizeof reply, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n <= 0 || ntohl(from.sin_addr.s_addr) != ip) continue;
        // A raw socket hands over the IPv4 header too; the echo reply follows it.
        wire::Reader r(reply, static_cast<size_t>(n));
        size_t icmp = static_cast<size_t>(r.U8(0) & 0x0F) * 4;
        bool isReply = r.U8(icmp) == 0 && r.U8(icmp + 4) == (id >> 8) && r.U8(icmp + 5) == (id & 0xFF);
        if (r.ok() && isReply) return kOk;
    }
    return kTimeout;
}

int TapAttach(const std::string& name) {
    TapAdapter adapter;
    int error = 0;
    if (!adapter.Attach(name, &error)) return Fail("attach", error);
    Event stop;
    StopOnSignals(stop);
    std::printf("attached %s\n", name.c_str());
    std::fflush(stdout);
    WaitAny({&stop}, {}, kWaitForever);
    return kOk;
}

// ---- TCP transfer ------------------------------------------------------------

// 64-bit FNV-1a, fed in pieces.
struct StreamHash {
    uint64_t value = 14695981039346656037ull;
    uint64_t bytes = 0;
    void Add(const uint8_t* data, size_t n) {
        for (size_t i = 0; i < n; ++i) value = (value ^ data[i]) * 1099511628211ull;
        bytes += n;
    }
    void Print() const {
        std::printf("%llu %016llx\n", static_cast<unsigned long long>(bytes),
                    static_cast<unsigned long long>(value));
    }
};

// Waits for `events` on fd within the time left; false on time-out.
bool PollFor(int fd, short events, uint32_t start, int timeoutMs) {
    for (;;) {
        int left = Remaining(start, timeoutMs);
        if (left == 0) return false;
        pollfd p = {fd, events, 0};
        int n = ::poll(&p, 1, left);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

sockaddr_in SocketAddress(Ipv4 ip, uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
}

int TcpRecv(Ipv4 ip, uint16_t port, uint64_t expected, int timeoutMs) {
    const uint32_t start = SystemClock::Instance().NowMs();
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid()) return Fail("socket", errno);
    int one = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = SocketAddress(ip, port);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return Fail("bind", errno);
    if (::listen(listener.get(), 1) != 0) return Fail("listen", errno);
    if (!PollFor(listener.get(), POLLIN, start, timeoutMs)) return kTimeout;
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection.valid()) return Fail("accept", errno);
    StreamHash hash;
    std::vector<uint8_t> buffer(kTcpChunk);
    for (;;) {
        if (!PollFor(connection.get(), POLLIN, start, timeoutMs)) {
            hash.Print();
            return kTimeout;
        }
        ssize_t n = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            hash.Print();
            return Fail("recv", errno);
        }
        hash.Add(buffer.data(), static_cast<size_t>(n));
    }
    hash.Print();
    return hash.bytes == expected ? kOk : kWrongLength;
}

// Connects within the time, retrying while nobody listens yet.
UniqueFd TcpConnect(Ipv4 ip, uint16_t port, uint32_t start, int timeoutMs, int* error) {
    const sockaddr_in address = SocketAddress(ip, port);
    *error = ETIMEDOUT;
    while (Remaining(start, timeoutMs) > 0) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.valid()) {
            *error = errno;
            return UniqueFd();
        }
        int result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (result != 0 && errno == EINPROGRESS) {
            if (!PollFor(fd.get(), POLLOUT, start, timeoutMs)) return UniqueFd();
            socklen_t length = sizeof result;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &result, &length);
            errno = result;
        }
        if (result == 0) return fd;
        *error = errno;
        if (errno != ECONNREFUSED && errno != EHOSTUNREACH && errno != ENETUNREACH && errno != ETIMEDOUT)
            return UniqueFd();
        int left = Remaining(start, timeoutMs);
        ::usleep(static_cast<useconds_t>((left < kConnectRetryMs ? left : kConnectRetryMs) * 1000));
    }
    return UniqueFd();
}

int TcpSend(Ipv4 ip, uint16_t port, uint64_t total, uint64_t seed, int timeoutMs) {
    const uint32_t start = SystemClock::Instance().NowMs();
    int error = 0;
    UniqueFd fd = TcpConnect(ip, port, start, timeoutMs, &error);
    if (!fd.valid()) {
        if (Remaining(start, timeoutMs) > 0) return Fail("connect", error);
        std::fprintf(stderr, "netns_probe: connect: %s until the time ran out\n", std::strerror(error));
        return kTimeout;
    }
    ByteStream stream(seed);
    StreamHash hash;
    std::vector<uint8_t> chunk(kTcpChunk);
    while (hash.bytes < total) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - hash.bytes));
        stream.Fill(chunk.data(), n);
        hash.Add(chunk.data(), n);
        for (size_t sent = 0; sent < n;) {
            if (!PollFor(fd.get(), POLLOUT, start, timeoutMs)) return kTimeout;
            ssize_t k = ::send(fd.get(), chunk.data() + sent, n - sent, MSG_NOSIGNAL);
            if (k < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return Fail("send", errno);
            }
            sent += static_cast<size_t>(k);
        }
    }
    // An orderly close: the receiver reads to the end, and the sender waits
    // for the receiver's close so that the data has really left.
    ::shutdown(fd.get(), SHUT_WR);
    uint8_t rest[256];
    for (;;) {
        if (!PollFor(fd.get(), POLLIN, start, timeoutMs)) return kTimeout;
        ssize_t k = ::recv(fd.get(), rest, sizeof rest, 0);
        if (k == 0) break;
        if (k < 0 && errno != EAGAIN && errno != EINTR) return Fail("recv", errno);
    }
    hash.Print();
    return kOk;
}

// ---- a cable with loss and delay ----------------------------------------------

// One side of the cable. Frames are read through `reader` (with a
// virtio-net header, to be cut as the wire carries them) and sent through
// `sender`, a socket that reads nothing and takes plain frames.
struct WireEnd {
    std::string name;
    UniqueFd reader, sender;
    unsigned mtu = 0;
    struct Held {
        uint32_t due;
        std::vector<uint8_t> frame;
    };
    std::deque<Held> queue;  // frames that leave through this end, oldest first
    uint64_t passed = 0, lost = 0;
};

constexpr size_t kWireQueueLimit = 4096;

bool OpenWireEnd(WireEnd& end) {
    unsigned index = 0;
    end.reader = OpenFrameSocket(end.name, end.mtu, &index);
    if (!end.reader.valid()) return false;
    end.sender = OpenPacketSocket(end.name, SOCK_RAW, nullptr, 0);
    if (!end.sender.valid()) return false;
    packet_mreq promiscuous = {};
    promiscuous.mr_ifindex = static_cast<int>(index);
    promiscuous.mr_type = PACKET_MR_PROMISC;
    int one = 1;
    if (::setsockopt(end.reader.get(), SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous) != 0 ||
        ::setsockopt(end.reader.get(), SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0) {
        Fail("packet socket option", errno);
        return false;
    }
    return true;
}

// Reads every packet waiting on `from`, cuts it into frames that fit `to`,
// and queues each frame on `to` or loses it.
void ReadWireEnd(WireEnd& from, WireEnd& to, int lossPercent, int delayMs, ByteStream& random,
                 std::vector<uint8_t>& buffer, FrameCutter& cutter) {
    auto keep = [&](std::span<const uint8_t> frame) {
        uint8_t dice[4];
        random.Fill(dice, sizeof dice);
        const uint32_t roll = static_cast<uint32_t>(dice[0] | dice[1] << 8 | dice[2] << 16 | dice[3] << 24) % 100;
        if (to.queue.size() >= kWireQueueLimit || roll < static_cast<uint32_t>(lossPercent)) {
            ++from.lost;
            return;
        }
        to.queue.push_back({SystemClock::Instance().NowMs() + static_cast<uint32_t>(delayMs),
                            std::vector<uint8_t>(frame.begin(), frame.end())});
        ++from.passed;
    };
    for (;;) {
        const ssize_t n = ::recv(from.reader.get(), buffer.data(), buffer.size(), MSG_TRUNC);
        if (n <= 0) {
            // The kernel could not describe the packet in a virtio-net
            // header and dropped it; poll tells of any further one.
            if (n < 0 && errno == EINVAL) ++from.lost;
            return;
        }
        if (static_cast<size_t>(n) > buffer.size()) {
            ++from.lost;
            continue;
        }
        cutter.Cut(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), to.mtu, keep);
    }
}

// Sends the frames whose time has come; the time until the next one, or -1.
int SendDue(WireEnd& end) {
    const uint32_t now = SystemClock::Instance().NowMs();
    while (!end.queue.empty()) {
        const int32_t wait = static_cast<int32_t>(end.queue.front().due - now);
        if (wait > 0) return wait;
        const std::vector<uint8_t>& frame = end.queue.front().frame;
        ::send(end.sender.get(), frame.data(), frame.size(), 0);  // a full device or a frame too large loses it
        end.queue.pop_front();
    }
    return -1;
}

int Wire(const std::string& a, const std::string& b, int lossPercent, int delayMs, int seconds) {
    WireEnd ends[2];
    ends[0].name = a;
    ends[1].name = b;
    if (!OpenWireEnd(ends[0]) || !OpenWireEnd(ends[1])) return kSocketError;
    static Event stop;
    StopOnSignals(stop);
    ByteStream random(static_cast<uint64_t>(::getpid()));
    std::vector<uint8_t> buffer(kMaxPacket);
    FrameCutter cutter;
    const uint32_t start = SystemClock::Instance().NowMs();
    const int totalMs = seconds * 1000;
    std::printf("wire %s <-> %s: %d%% loss, %d ms delay\n", a.c_str(), b.c_str(), lossPercent, delayMs);
    std::fflush(stdout);
    while (!stop.IsSet()) {
        int left = Remaining(start, totalMs);
        if (left == 0) break;
        for (WireEnd& end : ends) {
            int due = SendDue(end);
            if (due >= 0 && due < left) left = due;
        }
        pollfd p[3] = {{ends[0].reader.get(), POLLIN, 0}, {ends[1].reader.get(), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
        if (::poll(p, 3, left) < 0 && errno != EINTR) return Fail("poll", errno);
        if (p[0].revents & POLLIN) ReadWireEnd(ends[0], ends[1], lossPercent, delayMs, random, buffer, cutter);
        if (p[1].revents & POLLIN) ReadWireEnd(ends[1], ends[0], lossPercent, delayMs, random, buffer, cutter);
    }
    std::printf("a->b %llu %llu b->a %llu %llu\n", static_cast<unsigned long long>(ends[0].passed),
                static_cast<unsigned long long>(ends[0].lost), static_cast<unsigned long long>(ends[1].passed),
                static_cast<unsigned long long>(ends[1].lost));
    return kOk;
}

// The largest payload of a Data packet that carries one frame: the cipher
// text of a full frame of the virtual adapter at its default MTU, which the
// scripts keep (compression only ever makes it shorter).
constexpr size_t kMaxDataPayload = client::CipherLength(client::kDefaultMtu + eth::kPayload);
constexpr size_t kUdpHeader = 8;

// A Data packet in an IPv4 UDP datagram to or from `port`: its sender and
// receiver, its sequence number, and whether the datagram is one Data packet
// as the client service sends it; nothing for anything else.
struct DataSeen {
    uint64_t flow;
    uint32_t sequence;
    bool wellFormed;
};

// `frame` as a cable carries it; `mtu` that of the interface. Well-formed:
// the IP packet fills the frame and fits the MTU unfragmented, the UDP
// length is the datagram's, and the datagram is a single valid Data packet,
// unfragmented, encrypted, with the payload of at most one frame.
std::optional<DataSeen> ReadData(std::span<const uint8_t> frame, uint16_t port, unsigned mtu) {
    using platform::offload::ReadBe16;
    using platform::offload::ReadBe32;
    wire::Reader r(frame);
    if (ReadBe16(r, eth::kType) != eth::kTypeIpv4) return std::nullopt;
    const size_t ip = eth::kPayload;
    const uint8_t versionAndLength = r.U8(ip + ip4::kVersionLength);
    const size_t headerLength = (versionAndLength & 0x0Fu) * 4u;
    if (versionAndLength >> 4 != 4 || headerLength < ip4::kSize || r.U8(ip + ip4::kProtocol) != IPPROTO_UDP)
        return std::nullopt;
    const size_t udp = ip + headerLength;
    if (ReadBe16(r, udp) != port && ReadBe16(r, udp + 2) != port) return std::nullopt;
    const size_t total = ReadBe16(r, ip + ip4::kTotalLength);
    if (!r.ok() || frame.size() < udp + kUdpHeader || total < headerLength + kUdpHeader) return std::nullopt;
    // The datagram as far as the frame holds it.
    const size_t end = std::min(frame.size(), ip + total);
    std::span<const uint8_t> packet = frame.subspan(udp + kUdpHeader, end - udp - kUdpHeader);
    if (proto::CommandOf(packet) != proto::kData) return std::nullopt;
    proto::DataHeader header;
    const bool wellFormed =
        ip + total == frame.size() && total <= mtu &&
        (ReadBe16(r, ip + ip4::kFragment) & (ip4::kMoreFragments | ip4::kOffsetMask)) == 0 &&
        ReadBe16(r, udp + 4) == total - headerLength && proto::DataHeaderValid(packet) &&
        proto::ParseDataHeader(packet, header) && header.fragIndex == 0 && header.fragCount == 1 &&
        (header.flags & proto::data::kFlagEncrypted) != 0 && proto::DataPayload(packet).size() <= kMaxDataPayload;
    const uint64_t flow = static_cast<uint64_t>(ReadBe32(r, ip + ip4::kSource)) << 32 |
                          ReadBe32(r, ip + ip4::kDestination);
    return DataSeen{flow, wire::Reader(packet).U32(proto::data::kSequence), wellFormed};
}

int DataOrder(const std::string& name, bool outgoing, uint16_t port, int seconds) {
    unsigned mtu = 0;
    UniqueFd fd = OpenFrameSocket(name, mtu);
    if (!fd.valid()) return kSocketError;
    int buffer = 8 << 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    static Event stop;
    StopOnSignals(stop);
    std::vector<std::pair<uint64_t, uint32_t>> last;  // per flow, the sequence seen last
    uint64_t seen = 0, inOrder = 0, wellFormed = 0;
    const bool waited = ReadFramesFor(fd.get(), mtu, stop, seconds, [&](std::span<const uint8_t> frame,
                                                                        const sockaddr_ll& from) {
        if ((from.sll_pkttype == PACKET_OUTGOING) != outgoing || from.sll_protocol != htons(ETH_P_IP)) return;
        auto data = ReadData(frame, port, mtu);
        if (!data) return;
        ++seen;
        wellFormed += data->wellFormed;
        auto flow = std::find_if(last.begin(), last.end(), [&](const auto& f) { return f.first == data->flow; });
        if (flow == last.end()) {
            ++inOrder;
            last.emplace_back(data->flow, data->sequence);
            return;
        }
        if (data->sequence == flow->second + 1) ++inOrder;
        flow->second = data->sequence;
    });
    if (!waited) return Fail("poll", errno);
    std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(seen), static_cast<unsigned long long>(inOrder),
                static_cast<unsigned long long>(wellFormed));
    return kOk;
}

int Usage() {
    std::fputs(
        "usage: netns_probe udp-recv <ip> <port> <timeout-ms>\n"
        "       netns_probe udp-send <ip> <port> <text> [<source-port>]\n"
        "       netns_probe udp-punch <local-port> <peer-ip> <peer-port> <timeout-ms>\n"
        "       netns_probe ping <ip> <timeout-ms>\n"
        "       netns_probe tap-attach <interface>\n"
        "       netns_probe tcp-recv <ip> <port> <bytes> <timeout-ms>\n"
        "       netns_probe tcp-send <ip> <port> <bytes> <seed> <timeout-ms>\n"
        "       netns_probe udp-burst <ip> <port> <count> <bytes> [<per-second>]\n"
        "       netns_probe udp-count <ip> <port> <count> <timeout-ms>\n"
        "       netns_probe wire <if-a> <if-b> <loss-percent> <delay-ms> <seconds>\n"
        "       netns_probe data-order <if> <in|out> <port> <seconds>\n",
        stderr);
    std::fputs(kAttackUsage, stderr);
    return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty()) return Usage();
    if (auto attack = RunAttack(a)) return *attack == kUsage ? Usage() : *attack;
    const std::string& command = a[0];
    if (command == "udp-recv" && a.size() == 4) {
        auto ip = ParseIpv4(a[1]);
        auto port = ParsePort(a[2].c_str());
        auto ms = ParseMs(a[3].c_str());
        if (!ip || !port || !ms) return Usage();
        return UdpRecv(*ip, *port, *ms);
    }
    if (command == "udp-send" && (a.size() == 4 || a.size() == 5)) {
        auto ip = ParseIpv4(a[1]);
        auto port = ParsePort(a[2].c_str());
        auto source = a.size() == 5 ? ParsePort(a[4].c_str()) : std::optional<uint16_t>(0);
        if (!ip || !port || !source) return Usage();
        return UdpSend(*ip, *port, a[3], *source);
    }
    if ((command == "udp-burst" && (a.size() == 5 || a.size() == 6)) || (command == "udp-count" && a.size() == 5)) {
        auto ip = ParseIpv4(a[1]);
        auto port = ParsePort(a[2].c_str());
        auto count = ParseCount(a[3].c_str(), 1000000);
        if (!ip || !port || !count) return Usage();
        if (command == "udp-count") {
            auto ms = ParseMs(a[4].c_str());
            if (!ms) return Usage();
            return UdpCount(*ip, *port, static_cast<uint32_t>(*count), *ms);
        }
        auto bytes = ParseCount(a[4].c_str(), 65507);
        auto perSecond = a.size() == 6 ? ParseCount(a[5].c_str(), 1000000) : std::optional<uint64_t>(0);
        if (!bytes || *bytes < 4 || !perSecond) return Usage();
        return UdpBurst(*ip, *port, static_cast<uint32_t>(*count), static_cast<size_t>(*bytes),
                        static_cast<uint32_t>(*perSecond));
    }
    if (command == "udp-punch" && a.size() == 5) {
        auto local = ParsePort(a[1].c_str());
        auto ip = ParseIpv4(a[2]);
        auto port = ParsePort(a[3].c_str());
        auto ms = ParseMs(a[4].c_str());
        if (!local || !ip || !port || !ms) return Usage();
        return UdpPunch(*local, {*ip, *port}, *ms);
    }
    if (command == "ping" && a.size() == 3) {
        auto ip = ParseIpv4(a[1]);
        auto ms = ParseMs(a[2].c_str());
        if (!ip || !ms) return Usage();
        return Ping(*ip, *ms);
    }
    if (command == "tap-attach" && a.size() == 2) return TapAttach(a[1]);
    if (command == "wire" && a.size() == 6) {
        auto loss = ParseCount(a[3].c_str(), 100);
        auto delay = ParseMs(a[4].c_str());
        auto seconds = ParseCount(a[5].c_str(), 3600);
        if (!loss || !delay || !seconds) return Usage();
        return Wire(a[1], a[2], static_cast<int>(*loss), *delay, static_cast<int>(*seconds));
    }
    if (command == "data-order" && a.size() == 5 && (a[2] == "in" || a[2] == "out")) {
        auto port = ParsePort(a[3].c_str());
        auto seconds = ParseCount(a[4].c_str(), 3600);
        if (!port || !seconds) return Usage();
        return DataOrder(a[1], a[2] == "out", *port, static_cast<int>(*seconds));
    }
    if (command == "tcp-recv" && a.size() == 5) {
        auto ip = ParseIpv4(a[1]);
        auto port = ParsePort(a[2].c_str());
        auto bytes = ParseCount(a[3].c_str(), kMaxTcpBytes);
        auto ms = ParseMs(a[4].c_str());
        if (!ip || !port || !bytes || !ms) return Usage();
        return TcpRecv(*ip, *port, *bytes, *ms);
    }
    if (command == "tcp-send" && a.size() == 6) {
        auto ip = ParseIpv4(a[1]);
        auto port = ParsePort(a[2].c_str());
        auto bytes = ParseCount(a[3].c_str(), kMaxTcpBytes);
        auto seed = ParseCount(a[4].c_str(), UINT64_MAX);
        auto ms = ParseMs(a[5].c_str());
        if (!ip || !port || !bytes || !seed || !ms) return Usage();
        return TcpSend(*ip, *port, *bytes, *seed, *ms);
    }
    return Usage();
}
