/*
 * Reads and writes the shell's seven settings in the registry key shared with the service, each
 * under its own value name. It also derives the default receive directory from the home directory.
 * Loading never fails, because every missing or unreadable value falls back to its default.
 */
#include "shell/core/settings.h"

#include <cstdlib>

#include "platform/paths.h"

namespace lumo::shell {
namespace {

constexpr const char* kFileDirName = "QuelmoraDUVU";

}  // namespace

std::string DefaultFileDir() {
    // An unset or empty HOME falls back to /tmp as the parent directory.
    const char* home = std::getenv("HOME");
    return platform::JoinPath(home && *home ? home : "/tmp", kFileDirName);
}

ShellSettings LoadSettings(const platform::Registry& reg) {
    ShellSettings s;
    s.serverAddr = reg.GetString(kSettingsKey, "serverAddr", kServerAddrBuffer).value_or("");
    // The shell holds the low 16 bits of whatever is stored.
    s.serverPort = static_cast<uint16_t>(reg.GetDword(kSettingsKey, "serverPort").value_or(kDefaultServerPort));
    s.nickname = reg.GetString(kSettingsKey, "nickname", kNicknameBuffer).value_or("");
    s.displayMode = reg.GetDword(kSettingsKey, "displayMode").value_or(kDefaultDisplayMode);
    s.wndWidth = reg.GetDword(kSettingsKey, "wndWidth").value_or(0);
    s.wndHeight = reg.GetDword(kSettingsKey, "wndHeight").value_or(0);
    // DefaultFileDir runs even when a directory is stored, since value_or evaluates its argument
    // first.
    s.fileDir = reg.GetString(kSettingsKey, "fileDir", kFileDirBuffer).value_or(DefaultFileDir());
    return s;
}

bool SaveSettings(platform::Registry& reg, const ShellSettings& s) {
    bool ok = reg.SetString(kSettingsKey, "serverAddr", s.serverAddr);
    // The write comes before && ok, so one failed write does not skip the writes after it, and ok
    // stays false once any write has failed.
    ok = reg.SetDword(kSettingsKey, "serverPort", s.serverPort) && ok;
    ok = reg.SetString(kSettingsKey, "nickname", s.nickname) && ok;
    ok = reg.SetDword(kSettingsKey, "displayMode", s.displayMode) && ok;
    ok = reg.SetDword(kSettingsKey, "wndWidth", s.wndWidth) && ok;
    ok = reg.SetDword(kSettingsKey, "wndHeight", s.wndHeight) && ok;
    ok = reg.SetString(kSettingsKey, "fileDir", s.fileDir) && ok;
    return ok;
}

bool MakeFileDir(const ShellSettings& s) { return platform::MakeDirs(s.fileDir); }

}  // namespace lumo::shell
