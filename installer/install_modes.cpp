#include "installer/install_modes.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/accounts.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/shared_library.h"
#include "platform/socket_owner.h"
#include "platform/tap_linux.h"

namespace lumo::installer {
namespace {

namespace fs = std::filesystem;

using InstallHookFunction = void (*)(void* module);
using UninstallHookFunction = void (*)();

constexpr int kShellPollMs = 500;
// A shell that keeps answering is asked this often at most, so that one
// that never quits cannot hold the installer.
constexpr int kShellRounds = 20;
constexpr int kShellAnswerMs = 2000;

// The service's program and its argument, as the service record holds them.
constexpr const char* kServiceProgram = "lumo";
constexpr const char* kServiceArgument = "-service";
constexpr const char* kShellProgram = "lumoSh";

std::string ProgramFile(const std::string& dir, const char* name) {
    return platform::JoinPath(dir, std::string(name) + platform::kProgramSuffix);
}

// Runs kenvar from the installation folder and waits for it; false when it
// could not be started. Its exit code is only logged.
bool RunDriverInstaller(const Installation& in, const std::vector<std::string>& arguments) {
    const std::string program = ProgramFile(in.dir, kDriverInstaller);
    std::error_code error;
    const fs::file_status status = fs::status(program, error);
    const fs::perms exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    if (!fs::is_regular_file(status) || (status.permissions() & exec) == fs::perms::none) {
        in.log.Printf("lumoInstall: the driver installer %s cannot be started\r\n", program.c_str());
        return false;
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const int code = platform::RunProgram(argv);
    if (code == -1) {
        in.log.Printf("lumoInstall: the driver installer %s could not be run\r\n", program.c_str());
        return false;
    }
    in.log.Printf("lumoInstall: %s %s ended with %d\r\n", kDriverInstaller, arguments[0].c_str(), code);
    return true;
}

// The hook library around the driver installation. A library or export that
// is missing is not called; the driver is installed all the same, since the
// hooks only prepare the system and the adapter is what the service needs.
bool InstallDriver(const Installation& in) {
    platform::SharedLibrary hooks;
    std::string error;
    if (!hooks.Open(platform::JoinPath(in.dir, kHookLibrary), &error))
        in.log.Printf("lumoInstall: no hook library: %s\r\n", error.c_str());
    auto install = reinterpret_cast<InstallHookFunction>(hooks.Symbol(kInstallHook));
    auto uninstall = reinterpret_cast<UninstallHookFunction>(hooks.Symbol(kUninstallHook));
    if (hooks.handle() && !install) in.log.Printf("lumoInstall: the hook library has no %s\r\n", kInstallHook);
    if (hooks.handle() && !uninstall) in.log.Printf("lumoInstall: the hook library has no %s\r\n", kUninstallHook);
    if (install) install(hooks.handle());
    const bool started = RunDriverInstaller(in, {"install", kDriverDescription, kAdapterId});
    if (uninstall) uninstall();
    hooks.Close();
    return started;
}

// A word of a desktop entry's Exec line: quoted, with the characters the
// quotes keep special escaped, then the string escapes of the file itself.
std::string DesktopExecWord(const std::string& word) {
    std::string quoted = "\"";
    for (char c : word) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else out += c;
    }
    return out;
}

// Writes the entry whole under a temporary name and renames it into place,
// so that a desktop starting up never reads half of one.
bool WriteAutostart(const Installation& in) {
    const std::string shell = ProgramFile(in.dir, kShellProgram);
    if (shell.find_first_of("\r\n") != std::string::npos) return false;
    const std::string path = AutostartPath(kServiceName);
    if (!platform::MakeDirs(fs::path(path).parent_path().string())) return false;
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=Lumo\n"
               "Comment=Your Lumo networks and their nodes\n"
               "Exec=" << DesktopExecWord(shell) << "\n"
               "Icon=lumo\n"
               "Terminal=false\n"
               "X-GNOME-Autostart-enabled=true\n";
        if (!out.flush()) return false;
    }
    std::error_code error;
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read, error);
    fs::rename(temporary, path, error);
    if (error) fs::remove(temporary, error);
    return !error;
}

// Removes a product: its shells, its service, and with `removeDriver` its
// adapters; with `removeSettings` as well (which needs `removeDriver`) the
// autostart entry of its shell and its settings key.
void RemoveProduct(const Installation& in, const Product& product, bool removeDriver, bool removeSettings) {
    if (product.shellInstance)
        CloseShells(in, product.shellInstance, product.service ? kQuitWithService : kQuitOnly);
    if (product.service && platform::RemoveService(in.services, product.service))
        in.log.Printf("lumoInstall: service %s removed\r\n", product.service);
    if (!product.driverId || !removeDriver) return;
    RunDriverInstaller(in, {"remove", product.driverId});
    if (!removeSettings || !product.service) return;
    std::error_code error;
    if (fs::remove(AutostartPath(product.service), error))
        in.log.Printf("lumoInstall: autostart entry %s removed\r\n", AutostartPath(product.service).c_str());
    platform::Registry::System().DeleteKey(std::string("software/") + product.service);
}

}  // namespace

Mode ParseMode(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return Mode::kHelp;
    }
    if (argc < 2) return Mode::kNone;
    const std::string first = argv[1];
    if (first == "/update") return Mode::kUpdate;
    if (first == "/recover") return Mode::kRecover;
    if (first == "/1") return Mode::kRemoveOlder;
    if (first == "/uninstall") return Mode::kUninstall;
    if (first == "/install") return Mode::kInstall;
    return Mode::kNone;
}

std::string AutostartPath(const std::string& service) {
    return platform::LumoRoot() + "/etc/xdg/autostart/" + service + ".desktop";
}

std::vector<platform::DesktopShell> CloseShells(const Installation& in, const std::string& instance,
                                                const std::string& command) {
    std::vector<platform::DesktopShell> asked;
    for (int round = 0; round < kShellRounds; ++round) {
        std::vector<platform::DesktopShell> shells = platform::FindDesktopShells(instance);
        if (shells.empty()) break;
        for (platform::DesktopShell& shell : shells) {
            std::string answer;
            const bool answered = platform::SendShellCommand(shell.socketPath, command, &answer, kShellAnswerMs);
            in.log.Printf("lumoInstall: shell %d of user %u asked to quit (%s): %s\r\n", static_cast<int>(shell.pid),
                          static_cast<unsigned>(shell.identity.uid), command.c_str(),
                          answered ? answer.c_str() : "no answer");
            bool known = false;
            for (const platform::DesktopShell& a : asked) known = known || a.pid == shell.pid;
            if (!known) asked.push_back(std::move(shell));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kShellPollMs));
    }
    return asked;
}

int Install(const Installation& in) {
    if (!platform::PathExists(kTunDevice)) {
        in.log.Printf("lumoInstall: %s is missing: this system cannot run TAP interfaces\r\n", kTunDevice);
        return kExitNoTap;
    }
    // The service answers its control channel to root and this group, and
    // the settings store is shared with the group's desktop users.
    if (!platform::GroupExists(platform::kLumoGroup) && !platform::AddSystemGroup(platform::kLumoGroup))
        in.log.Printf("lumoInstall: the group %s could not be created\r\n", platform::kLumoGroup);
    if (platform::FindTapInterfaces(kAdapterId).empty() && !InstallDriver(in)) return kExitNoDriverInstaller;

    platform::ServiceConfig config{kServiceName, kServiceName, ProgramFile(in.dir, kServiceProgram),
                                   {kServiceArgument}, {kAdapterId}};
    const bool created = in.services.Create(config);
    const std::string imagePath = config.program + " " + kServiceArgument;
    in.log.Printf("QuelmoraLumo: %d, %s\r\n", created ? 1 : 0, imagePath.c_str());
    if (!WriteAutostart(in))
        in.log.Printf("lumoInstall: the autostart entry %s could not be written\r\n",
                      AutostartPath(kServiceName).c_str());
    return kExitOk;
}

int Uninstall(const Installation& in) {
    RemoveProduct(in, kOldProductA, true, true);
    RemoveProduct(in, kOldProductB, true, true);
    RemoveProduct(in, kThisProduct, true, true);
    return kExitOk;
}

int RemoveOlder(const Installation& in) {
    // The older product that shares this product's service name would take
    // this product's settings and autostart entry with it: they stay.
    const bool sharesNames = std::string(kOldProductA.service) == kThisProduct.service;
    RemoveProduct(in, kOldProductA, true, !sharesNames);
    RemoveProduct(in, kOldProductB, true, true);
    RemoveProduct(in, kThisProduct, false, false);
    in.log.Printf("remove services...\r\n");
    return kExitOk;
}

}  // namespace lumo::installer
