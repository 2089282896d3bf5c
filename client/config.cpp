#include "client/config.h"

#include <cstdio>
#include <cstdlib>

#include "client/cipher.h"
#include "platform/paths.h"
#include "protocol/types.h"

namespace lumo::client {
namespace {

// Buffer sizes of the values as the service reads them, NUL included.
constexpr size_t kServerAddrBytes = 32;
constexpr size_t kNicknameBytes = 16;
// A PC may be in every network the server holds (200): their lines stored
// take about 9 KiB. A value read in a smaller buffer would be refused whole,
// and every network then left at the next RegisterRESP.
constexpr size_t kNetworksBytes = 65536;

}  // namespace

std::string FormatNetworks(const ConfiguredNetworks& networks) {
    std::string text;
    for (const auto& [name, n] : networks) {
        text += n.name + ":" + n.password + ":" + std::to_string(n.verified) + "\n";
    }
    return text;
}

ConfiguredNetworks ParseNetworks(std::string_view text) {
    ConfiguredNetworks networks;
    size_t pos = 0;
    for (;;) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) break;
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // The flag follows the last ':'; a password stored before colons
        // were refused keeps its own.
        size_t first = line.find(':');
        size_t last = line.rfind(':');
        if (first == std::string_view::npos || last == first) continue;
        ConfiguredNetwork n;
        n.name = ShortText(line.substr(0, first));
        n.password = ShortText(line.substr(first + 1, last - first - 1));
        n.verified = static_cast<uint32_t>(std::atoi(std::string(line.substr(last + 1)).c_str()));
        networks[n.name] = n;
    }
    return networks;
}

Config ReadConfig(const platform::Registry& registry) {
    Config c;
    c.serverAddr = registry.GetString(kConfigKey, "serverAddr", kServerAddrBytes).value_or("");
    c.serverPort = static_cast<uint16_t>(registry.GetDword(kConfigKey, "serverPort").value_or(0));
    c.nickname = registry.GetString(kConfigKey, "nickname", kNicknameBytes).value_or("");
    c.mtu = registry.GetDword(kConfigKey, "mtu").value_or(kDefaultMtu);
    if (c.nickname.empty()) c.nickname = platform::ComputerName(kTextMax);
    if (auto stored = registry.GetString(kConfigKey, "networks", kNetworksBytes)) {
        std::string plain;
        if (!stored->empty() && DecryptText(*stored, plain)) c.networks = ParseNetworks(plain);
    }
    return c;
}

bool SaveNetworks(platform::Registry& registry, const ConfiguredNetworks& networks) {
    std::string stored;
    if (!networks.empty() && !EncryptText(FormatNetworks(networks), stored)) return false;
    return registry.SetString(kConfigKey, "networks", stored);
}

}  // namespace lumo::client
