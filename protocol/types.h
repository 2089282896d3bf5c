// Value types shared by every program: addresses, MACs and their text forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumo {

// 6 raw bytes in wire order.
using Mac = std::array<uint8_t, 6>;

// IPv4 addresses are host-order integers: a.b.c.d is (a<<24)|(b<<16)|(c<<8)|d.
using Ipv4 = uint32_t;

constexpr Ipv4 MakeIpv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (static_cast<Ipv4>(a) << 24) | (static_cast<Ipv4>(b) << 16) |
           (static_cast<Ipv4>(c) << 8) | d;
}

// "%d.%d.%d.%d", most significant byte first.
std::string IpText(Ipv4 ip);
// Dotted decimal to host order; nullopt for anything that is not four numbers 0-255.
std::optional<Ipv4> ParseIpv4(std::string_view text);

// "%02X-%02X-%02X-%02X-%02X-%02X": the display form and the key of the peer maps.
std::string MacText(const Mac& mac);
std::optional<Mac> ParseMac(std::string_view text);

// Short texts (network name, password, nickname, given name) travel in 16-byte
// NUL-terminated fields and hold at most 15 characters.
constexpr size_t kTextField = 16;
constexpr size_t kTextMax = kTextField - 1;
// Cuts a text to what a short-text field holds.
std::string ShortText(std::string_view s);

}  // namespace lumo
