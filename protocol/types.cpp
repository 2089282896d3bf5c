/*
 * Converts IPv4 addresses and MACs to and from their text forms, and cuts received short-text
 * fields down to their content.
 */
#include "protocol/types.h"

#include <cstdio>

namespace lumo {

std::string IpText(Ipv4 ip) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF,
                  (ip >> 8) & 0xFF, ip & 0xFF);
    return buf;
}

std::optional<Ipv4> ParseIpv4(std::string_view text) {
    Ipv4 ip = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        unsigned value = 0;
        size_t digits = 0;
        // Reading stops after a fourth digit so that a run longer than three is refused below;
        // leading zeros pass, so "010" reads as 10.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
        ip = (ip << 8) | value;
    }
    if (pos != text.size()) return std::nullopt;
    return ip;
}

std::string MacText(const Mac& mac) {
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    return buf;
}

static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<Mac> ParseMac(std::string_view text) {
    if (text.size() != 17) return std::nullopt;
    Mac mac{};
    for (size_t i = 0; i < 6; ++i) {
        int hi = HexDigit(text[i * 3]);
        int lo = HexDigit(text[i * 3 + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Separators sit at offsets 2, 5, 8, 11 and 14, and '-' and ':' may be mixed; hex digits
        // of either case are accepted.
        if (i < 5 && text[i * 3 + 2] != '-' && text[i * 3 + 2] != ':') return std::nullopt;
        mac[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return mac;
}

std::string ShortText(std::string_view s) {
    // Stops at the first NUL of a fixed field, then at kTextMax bytes, counting bytes rather than
    // characters.
    size_t n = s.find('\0');
    if (n == std::string_view::npos) n = s.size();
    if (n > kTextMax) n = kTextMax;
    return std::string(s.substr(0, n));
}

}  // namespace lumo
