// The client service's configuration in the registry key "software/Lumo",
// and the configured networks with their passwords.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace lumo::client {

constexpr const char* kConfigKey = platform::kSettingsKey;

struct ConfiguredNetwork {
    std::string name;
    std::string password;
    uint32_t verified = 0;  // the password is known to be right
    bool operator==(const ConfiguredNetwork&) const = default;
};

// Ordered by name, byte-wise: the order of the saved text.
using ConfiguredNetworks = std::map<std::string, ConfiguredNetwork>;

// The Data packet of a full-size frame then fits a 1500-byte path without
// IP fragmentation: 20 (IPv4) + 8 (UDP) + 70 (header) + 1392 (the cipher
// text of at most 1391 bytes, padded to 16) = 1490; 1391 - 14 (Ethernet) = 1377.
constexpr uint32_t kDefaultMtu = 1377;

struct Config {
    std::string serverAddr;
    uint16_t serverPort = 0;
    std::string nickname;
    ConfiguredNetworks networks;
    uint32_t mtu = kDefaultMtu;  // of the virtual adapter; 0 leaves it as it is
};

// One "%s:%s:%d\n" line per network, in map order.
std::string FormatNetworks(const ConfiguredNetworks& networks);
// Line by line; a final line without "\n" is not read; a line without two
// ':' is skipped, so that one damaged line loses no other network.
ConfiguredNetworks ParseNetworks(std::string_view text);

// Missing values take their defaults; the nickname defaults to the computer
// name cut to 15 characters; a stored networks value that fails to decode
// gives no networks.
Config ReadConfig(const platform::Registry& registry);
// Rewrites the "networks" value; an empty map is saved as the empty string.
// Nothing changes when encryption or the write fails.
bool SaveNetworks(platform::Registry& registry, const ConfiguredNetworks& networks);

}  // namespace lumo::client
