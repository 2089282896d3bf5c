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
// Exit codes: 0 success, 1 bad command line, 2 socket error, 3 time-out.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/service.h"
#include "platform/tap_linux.h"
#include "platform/udp.h"
#include "protocol/wire.h"

namespace {

using namespace lumo;
using namespace lumo::platform;

enum ExitCode { kOk = 0, kUsage = 1, kSocketError = 2, kTimeout = 3 };

constexpr int kPunchIntervalMs = 100;
constexpr int kPingIntervalMs = 200;

std::optional<uint16_t> ParsePort(const char* text) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < 0 || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

std::optional<int> ParseMs(const char* text) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < 0 || v > 600000) return std::nullopt;
    return static_cast<int>(v);
}

// Milliseconds left of `total` since `start`, 0 once spent.
int Remaining(uint32_t start, int total) {
    uint32_t spent = SystemClock::Instance().NowMs() - start;
    return spent >= static_cast<uint32_t>(total) ? 0 : total - static_cast<int>(spent);
}

int Fail(const char* what, int error) {
    std::fprintf(stderr, "netns_probe: %s: %s\n", what, std::strerror(error));
    return kSocketError;
}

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

uint16_t InternetChecksum(const uint8_t* data, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (n % 2) sum += static_cast<uint32_t>(data[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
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

int Usage() {
    std::fputs(
        "usage: netns_probe udp-recv <ip> <port> <timeout-ms>\n"
        "       netns_probe udp-send <ip> <port> <text> [<source-port>]\n"
        "       netns_probe udp-punch <local-port> <peer-ip> <peer-port> <timeout-ms>\n"
        "       netns_probe ping <ip> <timeout-ms>\n"
        "       netns_probe tap-attach <interface>\n",
        stderr);
    return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.empty()) return Usage();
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
    return Usage();
}
