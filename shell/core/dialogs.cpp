/*
 * Checks and converts what the shell's dialogs take from the user: the name and password for
 * creating or joining a network, the system settings fields, an address to add, and the settings
 * of a selected network. Each check returns a Refusal: either a ready sentence to show, or nullopt
 * when the input may be used. Checks stop at the first failing field: name before password, and
 * nickname before server address, port and file location. Titles and confirmations are built by
 * putting a value into a format text.
 */
#include "shell/core/dialogs.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "protocol/text_rules.h"
#include "shell/core/answers.h"
#include "shell/core/text_checks.h"
#include "shell/core/texts.h"

namespace lumo::shell {
namespace {

// Capitalizes only an ASCII lowercase first letter and adds a period, so "the name is empty"
// becomes "The name is empty."; an empty text gives ".".
std::string Sentence(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text + ".";
}

// A name that is too short gets the fixed length text; any other failure is described together
// with the allowed range.
Refusal CheckNetworkNameInput(const std::string& name) {
    const TextCheck check = CheckNewNetworkName(name);
    if (check.tooShort) return text::kNameLength;
    if (!check.ok()) return Sentence(DescribeCheck("the network name", name, check, "3 to 15"));
    return std::nullopt;
}

// Replaces the first "%s" only. The format must contain one, because find would return npos and
// replace then throws std::out_of_range.
std::string Format(const char* format, const std::string& value) {
    std::string out = format;
    out.replace(out.find("%s"), 2, value);
    return out;
}

// Allowing at most five digits keeps stoi within int. For example, "65536" passes the digit check
// but fails the range check, "0" fails the range check, and "+80" or " 80" fail the digit check.
std::optional<int> ParsePort(const std::string& text) {
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return std::nullopt;
    const int port = std::stoi(text);
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

// Lines that do not parse are skipped, and repeats collapse, so neither order nor duplicates
// affect the comparison made by the caller.
std::set<Ipv4> AddressSet(const std::vector<std::string>& lines) {
    std::set<Ipv4> set;
    for (const auto& line : lines)
        if (auto ip = ParseIpv4(line)) set.insert(*ip);
    return set;
}

}  // namespace

Refusal CheckCreateInput(const std::string& name, const std::string& password) {
    if (auto refusal = CheckNetworkNameInput(name)) return refusal;
    const TextCheck check = CheckNewPassword(password);
    if (check.tooShort) return text::kPasswordLength;
    if (!check.ok()) return Sentence(DescribeCheck("the password", password, check, "6 to 15"));
    return std::nullopt;
}

Refusal CheckJoinInput(const std::string& name, const std::string& password) {
    if (auto refusal = CheckNetworkNameInput(name)) return refusal;
    const TextCheck check = CheckJoinPassword(password);
    if (!check.ok()) return Sentence(DescribeCheck("the password", password, check, "at most 15"));
    return std::nullopt;
}

// The lists are compared as sets, so reordering or repeating lines counts as no change. When
// something differs, the whole settings are returned with both lists in ascending Ipv4 order.
std::optional<proto::NetworkSettings> NetworkSettingChange(const proto::StateNetwork& selected, bool needApproval,
                                                           bool locked, const std::vector<std::string>& adminLines,
                                                           const std::vector<std::string>& blacklistLines) {
    bool changed = (selected.needApproval != 0) != needApproval || (selected.locked != 0) != locked;
    const std::set<Ipv4> admins = AddressSet(adminLines);
    const std::set<Ipv4> blacklist = AddressSet(blacklistLines);
    changed = changed || admins != std::set<Ipv4>(selected.admins.begin(), selected.admins.end()) ||
              blacklist != std::set<Ipv4>(selected.blacklist.begin(), selected.blacklist.end());
    if (!changed) return std::nullopt;
    return proto::NetworkSettings{static_cast<uint8_t>(needApproval), static_cast<uint8_t>(locked),
                                  {admins.begin(), admins.end()}, {blacklist.begin(), blacklist.end()}};
}

std::optional<Ipv4> ParseAddIp(const std::string& text) {
    // The limit leaves one byte of kServerAddrBuffer free, so the text always fits that buffer
    // together with its terminator.
    if (text.size() > kServerAddrBuffer - 1) return std::nullopt;
    return ParseIpv4(text);
}

std::string AddNicknameTitle(Ipv4 ip, const std::string& displayName) {
    // With an empty display name the title shows the IP alone; otherwise it shows "name(ip)".
    return Format(text::kAddNicknameTitle, displayName.empty() ? IpText(ip) : displayName + "(" + IpText(ip) + ")");
}

Refusal CheckGivenNameInput(const std::string& name) {
    const TextCheck check = CheckGivenName(name);
    if (check.ok()) return std::nullopt;
    return Sentence(DescribeCheck("the name", name, check, "at most 15"));
}

SystemConfigInput SystemConfigFields(const ShellSettings& s) {
    return {s.nickname, s.serverAddr, std::to_string(s.serverPort), s.fileDir};
}

Refusal CheckSystemConfig(const SystemConfigInput& in) {
    const TextCheck nickname = CheckOwnNickname(in.nickname);
    if (!nickname.ok()) return Sentence(DescribeCheck("the name of the local", in.nickname, nickname, "1 to 15"));
    // size() counts bytes, not characters; control bytes, space and DEL are all refused.
    const bool addressOk = in.serverAddr.size() < kServerAddrBuffer && IsValidUtf8(in.serverAddr) &&
                           std::none_of(in.serverAddr.begin(), in.serverAddr.end(), [](char c) {
                               return static_cast<uint8_t>(c) <= ' ' || c == 0x7F;
                           });
    if (!addressOk)
        return "The server address \"" + in.serverAddr + "\" must be at most 31 characters without spaces.";
    if (!ParsePort(in.serverPort))
        return "The server port \"" + in.serverPort + "\" must be a number from 1 to 65535.";
    if (in.fileDir.empty() || in.fileDir.size() >= kFileDirBuffer)
        return "The file location must be 1 to 259 bytes long.";
    return std::nullopt;
}

SystemConfigChange ApplySystemConfig(const ShellSettings& settings, const SystemConfigInput& in) {
    SystemConfigChange c;
    c.settings = settings;
    // A port that does not parse falls back to the current one, so c.server then depends on the
    // address alone. Each flag is computed before its field is overwritten.
    const uint16_t port = static_cast<uint16_t>(ParsePort(in.serverPort).value_or(settings.serverPort));
    c.server = in.serverAddr != settings.serverAddr || port != settings.serverPort;
    c.nickname = in.nickname != settings.nickname;
    c.fileDir = in.fileDir != settings.fileDir;
    c.settings.serverAddr = in.serverAddr;
    c.settings.serverPort = port;
    c.settings.nickname = in.nickname;
    c.settings.fileDir = in.fileDir;
    return c;
}

std::string VersionDialogText(uint8_t serverVersion) {
    return std::string(text::kVersionMismatch) + "\n" + text::kServerVersion + " " + VersionText(serverVersion) +
           "\n" + text::kOwnVersion + " " + kOwnVersionText + "\n" + text::kUpdateAdvice;
}

std::string ConfirmLeaveText(const std::string& network) { return Format(text::kConfirmLeave, network); }
std::string ConfirmDeleteText(const std::string& network) { return Format(text::kConfirmDelete, network); }
std::string ConfirmRemoveIpText(const std::string& line) { return Format(text::kConfirmRemoveIp, line); }

}  // namespace lumo::shell
