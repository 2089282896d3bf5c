// lumoInstall's modes: install the adapter and the client service, remove
// them with what older products left, remove only the services and shells,
// and (update.h) replace the programs after a self-update.
//
// The installation folder is the folder of lumoInstall itself; the programs,
// the driver installer `kenvar` and the hook library must be there already.
#pragma once

#include <string>
#include <vector>

#include "platform/desktop_shells.h"
#include "platform/log.h"
#include "platform/service.h"

namespace lumo::installer {

// Exit codes of lumoInstall (0 on success).
enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 1,                // the first argument names no mode
    kExitNoTap = 2,                // this system cannot run TAP interfaces
    kExitNoDriverInstaller = 3,    // kenvar could not be started
    kExitRolledBack = 4,           // the new programs were refused or failed; the old ones are in place
};

enum class Mode { kNone, kHelp, kInstall, kUninstall, kRemoveOlder, kUpdate, kRecover };

// "--help" or "-h" anywhere asks for the usage; otherwise the first argument
// compared exactly: "/install", "/uninstall", "/1", "/update", "/recover".
Mode ParseMode(int argc, const char* const* argv);

constexpr const char* kServiceName = "Lumo";
constexpr const char* kAdapterId = "LumoAdapter";
constexpr const char* kDriverInstaller = "kenvar";
constexpr const char* kDriverDescription = "oemwin2k.inf";
// The hook library beside lumoInstall, with its two exports.
constexpr const char* kHookLibrary = "lumoInstall.so";
constexpr const char* kInstallHook = "InstallHook";
constexpr const char* kUninstallHook = "UninstallHook";
// The shell's instance name: its local socket, through which it is asked to quit.
constexpr const char* kShellInstance = "691833901";
// What a shell is asked: stop the service and quit (the service is being
// removed or replaced), or quit only.
constexpr const char* kQuitWithService = "125";
constexpr const char* kQuitOnly = "126";
// The device the TAP interfaces are made through.
constexpr const char* kTunDevice = "/dev/net/tun";

// A product to remove: each name may be absent (nullptr). Older products'
// shells had no local socket on this system, so only this product has one.
struct Product {
    const char* shellInstance;
    const char* service;
    const char* driverId;
};

constexpr Product kOldProductA{nullptr, "Lumo", "LUMO11"};
constexpr Product kOldProductB{nullptr, "Ko", "KoAdapter"};
constexpr Product kThisProduct{kShellInstance, "Lumo", "LumoAdapter"};

// What every mode works with.
struct Installation {
    std::string dir;  // the installation folder
    platform::ServiceManager& services;
    platform::Log& log;  // the console, and in update mode lumoUpd.log
};

// The autostart entry of a product's shell: <LUMO_ROOT>/etc/xdg/autostart/<service>.desktop.
std::string AutostartPath(const std::string& service);

int Install(const Installation& in);
int Uninstall(const Installation& in);
int RemoveOlder(const Installation& in);

// Asks every running shell on `instance` to run `command` (125 or 126), and
// again every 500 ms while one still answers, for at most 10 s. Returns the
// shells that were asked, so that an updater can start their successors.
std::vector<platform::DesktopShell> CloseShells(const Installation& in, const std::string& instance,
                                                const std::string& command);

}  // namespace lumo::installer
