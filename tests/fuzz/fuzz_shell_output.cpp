// Texts from other PCs (network names, nicknames) through lumoctl's JSON and
// terminal output: whatever the bytes, nothing raw and nothing out of bounds.
#include <cstdint>
#include <string>
#include <vector>

#include "shell/lumoctl/output.h"

std::vector<std::vector<uint8_t>> LumoFuzzSeeds() {
    const std::string seeds[] = {"plain", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\xed\xa0\x80\xc0\x80\xff",
                                 "\x1b[2J\"\\\n"};
    std::vector<std::vector<uint8_t>> out;
    for (const auto& s : seeds) out.emplace_back(s.begin(), s.end());
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string quoted = lumo::ctl::JsonText(lumo::ctl::Json(text));
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') __builtin_trap();
    for (char c : quoted)
        if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) __builtin_trap();
    for (char c : lumo::ctl::Printable(text))
        if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) __builtin_trap();
    return 0;
}
