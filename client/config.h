// The client service's configuration in the registry key "software/Lumo",
// and the configured networks with their passwords.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace lumo::client {

constexpr const char* kConfigKey = "software/Lumo";

struct ConfiguredNetwork {
    std::string name;
    std::string password;
    uint32_t verified = 0;  // the password is known to be right
    bool operator==(const ConfiguredNetwork&) const = default;
};

// Ordered by name, byte-wise: the order of the saved text.
using ConfiguredNetworks = std::map<std::string, ConfiguredNetwork>;

struct Config {
    std::string serverAddr;
    uint16_t serverPort = 0;
    std::string nickname;
    ConfiguredNetworks networks;
};

// One "%s:%s:%d\n" line per network, in map order.
std::string FormatNetworks(const ConfiguredNetworks& networks);
// Line by line; a final line without "\n" is not read; the first line
// without two ':' ends the parse.
ConfiguredNetworks ParseNetworks(std::string_view text);

// Missing values take their defaults; the nickname defaults to the computer
// name cut to 15 characters; a stored networks value that fails to decode
// gives no networks.
Config ReadConfig(const platform::Registry& registry);
// Rewrites the "networks" value; an empty map is saved as the empty string.
// Nothing changes when encryption or the write fails.
bool SaveNetworks(platform::Registry& registry, const ConfiguredNetworks& networks);

}  // namespace lumo::client
