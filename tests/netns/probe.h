// What the two halves of netns_probe share: the network tool (probe.cpp)
// and the attacker's tools (attack.cpp).
#pragma once

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/fd.h"
#include "platform/tap_offload.h"

namespace lumo::probe {

enum ExitCode {
    kOk = 0,
    kUsage = 1,
    kSocketError = 2,
    kTimeout = 3,
    kWrongLength = 4,
    kOutOfOrder = 5,
};

std::optional<uint16_t> ParsePort(const char* text);
std::optional<uint64_t> ParseCount(const char* text, uint64_t limit);
std::optional<int> ParseMs(const char* text);
// Milliseconds left of `total` since `start`, 0 once spent.
int Remaining(uint32_t start, int total);
// Reports a failed call on standard error; kSocketError.
int Fail(const char* what, int error);
// The Internet checksum (RFC 1071) of the bytes, ready to store big-endian.
uint16_t InternetChecksum(const uint8_t* data, size_t n);

// Ethernet II and IPv4 headers, whose fields are big-endian.
namespace eth {
constexpr size_t kDestination = 0;
constexpr size_t kSource = kDestination + 6;
constexpr size_t kType = kSource + 6;
constexpr size_t kPayload = kType + 2;
constexpr uint16_t kTypeIpv4 = 0x0800;
}  // namespace eth

namespace ip4 {
constexpr size_t kVersionLength = 0;
constexpr size_t kTotalLength = 2;
constexpr size_t kFragment = 6;  // flags and offset
constexpr size_t kTtl = 8;
constexpr size_t kProtocol = kTtl + 1;
constexpr size_t kChecksum = kProtocol + 1;
constexpr size_t kSource = kChecksum + 2;
constexpr size_t kDestination = kSource + 4;
constexpr size_t kSize = kDestination + 4;
constexpr uint8_t kVersion4NoOptions = 0x45;
constexpr uint8_t kProtocolIcmp = 1;
constexpr uint16_t kMoreFragments = 0x2000;
constexpr uint16_t kOffsetMask = 0x1FFF;
}  // namespace ip4

// The largest packet a packet socket with a virtio-net header hands over: the
// header, the Ethernet header with a VLAN tag and an IP packet of 64 KiB.
constexpr size_t kMaxPacket = platform::offload::kVnetHdrLength + 18 + 65535;

// A packet socket of `type` (SOCK_RAW: whole frames, SOCK_DGRAM: from the
// network header on) for every protocol on one interface, not blocking;
// invalid after a failure, which it reports. Leaving packets reach only
// sockets of every protocol. `index`, when given, receives the interface's.
// With `protocol` 0 it receives nothing and only sends.
platform::UniqueFd OpenPacketSocket(const std::string& name, int type, unsigned* index = nullptr,
                                    uint16_t protocol = ETH_P_ALL);

// A SOCK_RAW packet socket on one interface that reads each packet with a
// virtio-net header in front (PACKET_VNET_HDR), for FrameCutter; `mtu`
// receives the interface's MTU. Between namespaces (veth) the kernel passes
// a segmentation offload packet (GSO: up to 64 KiB of TCP segments or UDP
// datagrams) on whole, and cuts it only where it leaves a real device.
platform::UniqueFd OpenFrameSocket(const std::string& name, unsigned& mtu, unsigned* index = nullptr);

// Cuts a packet read by a frame socket into the frames a cable carries: a
// GSO packet into its segments or datagrams, each IP packet at most `mtu`
// bytes, with its checksums; a checksum the sender left to the device filled
// in. A packet the Segmenter refuses (a UDP datagram larger than the MTU, a
// GSO type it cannot cut) is handed on as it came, without the header, for
// the caller to judge.
class FrameCutter {
public:
    template <typename Each>
    void Cut(std::span<const uint8_t> packet, unsigned mtu, Each&& each) {
        if (!segmenter_.Load(packet, mtu)) {
            if (packet.size() > platform::offload::kVnetHdrLength)
                each(packet.subspan(platform::offload::kVnetHdrLength));
            return;
        }
        for (size_t n; (n = segmenter_.Next(frame_)) != 0;) each(std::span<const uint8_t>(frame_.data(), n));
    }

private:
    platform::offload::Segmenter segmenter_;
    std::vector<uint8_t> frame_ = std::vector<uint8_t>(kMaxPacket);
};

// Hands every frame that arrives on frame socket `fd` (cut as FrameCutter
// does) to `each(frame, from)` until `stop` is set or `seconds` have passed;
// false when waiting fails.
template <typename Each>
bool ReadFramesFor(int fd, unsigned mtu, const platform::Event& stop, int seconds, Each&& each) {
    std::vector<uint8_t> buffer(kMaxPacket);
    FrameCutter cutter;
    const uint32_t start = platform::SystemClock::Instance().NowMs();
    for (int left = seconds * 1000; left > 0 && !stop.IsSet(); left = Remaining(start, seconds * 1000)) {
        const int ready = platform::WaitAny({&stop}, {fd}, left);
        if (ready == platform::kWaitFailed) return false;
        if (ready != 1) continue;
        for (;;) {
            sockaddr_ll from = {};
            socklen_t fromLength = sizeof from;
            const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0) break;
            if (static_cast<size_t>(n) > buffer.size()) continue;  // cut short: not the packet
            cutter.Cut(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), mtu,
                       [&](std::span<const uint8_t> frame) { each(frame, from); });
        }
    }
    return true;
}

// xorshift64*: pseudo-random bytes, the same for the same seed.
struct ByteStream {
    uint64_t state;
    explicit ByteStream(uint64_t seed) : state(seed * 2654435761ull + 0x9E3779B97F4A7C15ull) {}
    void Fill(uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; i += 8) {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            uint64_t v = state * 2685821657736338717ull;
            for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<uint8_t>(v >> (8 * k));
        }
    }
};

// The attacker's commands (attack.cpp): their usage lines, and the run of
// one; nothing when the command line names none of them.
extern const char* const kAttackUsage;
std::optional<int> RunAttack(const std::vector<std::string>& args);

}  // namespace lumo::probe
