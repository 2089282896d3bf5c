/*
 * Turns the comma list of LUMO_OFFLOAD_OFF into an Offloads value and back into text, pairing each
 * flag with kOffloadNames by position.
 */
#include "platform/offloads.h"

#include <array>
#include <cstdlib>

namespace lumo::platform {
namespace {

// The pointers follow the order of kOffloadNames, so index i joins a name to its flag; any change
// to either must keep the two in step.
std::array<bool*, 4> Fields(Offloads& o) { return {&o.tapSegments, &o.tapCoalesce, &o.udpSegments, &o.udpCoalesce}; }

}  // namespace

std::optional<Offloads> OffloadsWithout(std::string_view off) {
    Offloads o;
    auto fields = Fields(o);
    while (!off.empty()) {
        const size_t comma = off.find(',');
        std::string_view name = off.substr(0, comma);
        off = comma == std::string_view::npos ? std::string_view{} : off.substr(comma + 1);
        // Empty names, from ",," or a trailing comma, are skipped.
        if (name.empty()) continue;
        if (name == "all") {
            for (bool* f : fields) *f = false;
            continue;
        }
        bool known = false;
        for (size_t i = 0; i < fields.size(); ++i)
            if (name == kOffloadNames[i]) {
                *fields[i] = false;
                known = true;
            }
        // One unknown name rejects the whole list: "tap-coalesce,bogus" yields nullopt, not a
        // partial result.
        if (!known) return std::nullopt;
    }
    return o;
}

std::string OffloadsText(const Offloads& offloads) {
    Offloads o = offloads;
    auto fields = Fields(o);
    std::string text;
    for (size_t i = 0; i < fields.size(); ++i)
        if (*fields[i]) text += (text.empty() ? "" : ",") + std::string(kOffloadNames[i]);
    return text.empty() ? "none" : text;
}

Offloads OffloadsFromEnvironment(Log& log) {
    const char* off = std::getenv("LUMO_OFFLOAD_OFF");
    // An unset variable counts as empty and leaves all on. Since an empty list always parses, off
    // is never null when the log line runs.
    if (auto offloads = OffloadsWithout(off ? off : "")) return *offloads;
    log.Printf("LUMO_OFFLOAD_OFF: unknown offload in \"%s\"; all are switched off\r\n", off);
    return *OffloadsWithout("all");
}

}  // namespace lumo::platform
