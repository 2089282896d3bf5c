// The kernel offloads the client service uses where the kernel offers them.
// Each can be switched off (LUMO_OFFLOAD_OFF), for a kernel or device that
// misbehaves with it and to compare.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/log.h"

namespace lumo::platform {

struct Offloads {
    // The TAP device hands over TCP and UDP segments of up to 64 KiB with
    // their checksums left open (TSO, USO, checksum offload).
    bool tapSegments = true;
    // Frames of one TCP flow are written to the TAP device as one segment.
    bool tapCoalesce = true;
    // Datagrams of one length to one address leave in one send (UDP_SEGMENT).
    bool udpSegments = true;
    // The kernel hands over several datagrams of one sender at once (UDP_GRO).
    bool udpCoalesce = true;
    bool operator==(const Offloads&) const = default;
};

// The names used in LUMO_OFFLOAD_OFF and in the log, in the order above.
constexpr const char* kOffloadNames[] = {"tap-segments", "tap-coalesce", "udp-segments", "udp-coalesce"};

// All on, less those named in `off`: names separated by commas, or "all".
// Nullopt for an unknown name.
std::optional<Offloads> OffloadsWithout(std::string_view off);
// "tap-segments,udp-coalesce", or "none".
std::string OffloadsText(const Offloads& offloads);
// What LUMO_OFFLOAD_OFF leaves on; with a name it does not know, none (and
// the log says so).
Offloads OffloadsFromEnvironment(Log& log);

}  // namespace lumo::platform
