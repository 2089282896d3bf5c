// The shell's settings in the registry key it shares with the client
// service. The service reads serverAddr, serverPort and nickname when it
// starts; the other values are the shell's alone.
#pragma once

#include <cstdint>
#include <string>

#include "platform/registry.h"

namespace lumo::shell {

using platform::kSettingsKey;
// The name under which the client service is registered with the service manager.
constexpr const char* kServiceName = "Lumo";
// The server's own default port, so that a PC configured with only the
// server's address reaches a server started with its defaults.
constexpr uint16_t kDefaultServerPort = 11118;
constexpr uint32_t kDefaultDisplayMode = 2;  // address and name
// Buffer sizes of the string values, their NUL included: a longer stored
// value does not fit and reads as the default.
constexpr size_t kServerAddrBuffer = 32;
constexpr size_t kNicknameBuffer = 16;
constexpr size_t kFileDirBuffer = 260;

struct ShellSettings {
    std::string serverAddr;                      // dotted IPv4 text or a host name
    uint16_t serverPort = kDefaultServerPort;    // stored as a DWORD
    std::string nickname;
    uint32_t displayMode = kDefaultDisplayMode;  // 0 address, 1 name, 2 both
    uint32_t wndWidth = 0;                       // 0: the built-in size
    uint32_t wndHeight = 0;
    std::string fileDir;                         // where received files go
    bool operator==(const ShellSettings&) const = default;
};

// The receive directory when none is stored: "QuelmoraDUVU" in the user's
// home directory.
std::string DefaultFileDir();

// Each value that is missing, of another type or too long takes its default.
ShellSettings LoadSettings(const platform::Registry& registry);
// Writes all seven values; false when any write failed.
bool SaveSettings(platform::Registry& registry, const ShellSettings& settings);
// Creates the receive directory; an existing one is fine.
bool MakeFileDir(const ShellSettings& settings);

}  // namespace lumo::shell
