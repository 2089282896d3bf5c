// What the shell's dialogs check and decide, apart from their widgets:
// Create a New Network, Join a Network, Network Setting with Add IP Address,
// Add nickname and System Configuration. A refusal is the message the dialog
// shows while it stays open with the input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/packets.h"
#include "shell/core/name_map.h"
#include "shell/core/settings.h"

namespace lumo::shell {

// nullopt when the input is fine; else the message to show.
using Refusal = std::optional<std::string>;

// Create: 3030 for a name under 3 bytes, 3031 for a password under 6;
// names and passwords the stored settings cannot hold, and network names
// with a space, are refused with the rule and the value.
Refusal CheckCreateInput(const std::string& name, const std::string& password);
// Join: as Create for the name; the password may be empty.
Refusal CheckJoinInput(const std::string& name, const std::string& password);

// Network Setting: the settings to send, or nullopt when nothing differs
// from the selected network's. The lists are the dialog's lines (dotted
// addresses; duplicates merge).
std::optional<proto::NetworkSettings> NetworkSettingChange(const proto::StateNetwork& selected, bool needApproval,
                                                           bool locked, const std::vector<std::string>& adminLines,
                                                           const std::vector<std::string>& blacklistLines);
// Add IP Address: a dotted IPv4 address (at most 31 characters), or nullopt.
std::optional<Ipv4> ParseAddIp(const std::string& text);

// Add nickname: the title for a node, "Add nickname for name(address):"
// or with the bare address when the node has no display name.
std::string AddNicknameTitle(Ipv4 ip, const std::string& displayName);
Refusal CheckGivenNameInput(const std::string& name);

// System Configuration: the fields as typed.
struct SystemConfigInput {
    std::string nickname;
    std::string serverAddr;
    std::string serverPort;
    std::string fileDir;
};
// What OK changes: a new server restarts the service, a new nickname is
// sent to it, a new directory is only saved.
struct SystemConfigChange {
    ShellSettings settings;  // the settings with the changes applied
    bool server = false;
    bool nickname = false;
    bool fileDir = false;
    bool any() const { return server || nickname || fileDir; }
};
SystemConfigInput SystemConfigFields(const ShellSettings& settings);
// A refusal for an address longer than 31 bytes or with spaces or control
// characters, a port that is not 1-65535, or a nickname the settings cannot
// hold; else the change.
Refusal CheckSystemConfig(const SystemConfigInput& input);
SystemConfigChange ApplySystemConfig(const ShellSettings& settings, const SystemConfigInput& input);

// The version dialog's text for the server's version byte.
std::string VersionDialogText(uint8_t serverVersion);
// The confirmation texts, each with the network name or address.
std::string ConfirmLeaveText(const std::string& network);
std::string ConfirmDeleteText(const std::string& network);
std::string ConfirmRemoveIpText(const std::string& line);

}  // namespace lumo::shell
