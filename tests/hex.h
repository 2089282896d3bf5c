// Hex text of bytes, for comparing packets with bytes written out by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumo::testing {

inline std::string Hex(const std::vector<uint8_t>& v) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

}  // namespace lumo::testing
