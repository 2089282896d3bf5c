// What the two halves of netns_probe share: the network tool (probe.cpp)
// and the attacker's tools (attack.cpp).
#pragma once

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

// A packet socket of `type` (SOCK_RAW: whole frames, SOCK_DGRAM: from the
// network header on) for every protocol on one interface, not blocking;
// invalid after a failure, which it reports. Leaving packets reach only
// sockets of every protocol. `index`, when given, receives the interface's.
platform::UniqueFd OpenPacketSocket(const std::string& name, int type, unsigned* index = nullptr);

// Hands every packet that arrives on packet socket `fd` to
// `each(bytes, from)` until `stop` is set or `seconds` have passed; false
// when waiting fails.
template <typename Each>
bool ReadPacketsFor(int fd, const platform::Event& stop, int seconds, Each&& each) {
    std::vector<uint8_t> buffer(65536);
    const uint32_t start = platform::SystemClock::Instance().NowMs();
    for (int left = seconds * 1000; left > 0 && !stop.IsSet(); left = Remaining(start, seconds * 1000)) {
        const int ready = platform::WaitAny({&stop}, {fd}, left);
        if (ready == platform::kWaitFailed) return false;
        if (ready != 1) continue;
        for (;;) {
            sockaddr_ll from = {};
            socklen_t fromLength = sizeof from;
            const ssize_t n =
                ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0) break;
            each(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), from);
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
