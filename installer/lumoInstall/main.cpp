// lumoInstall: installs and removes the virtual adapter and the client
// service, and replaces the client programs after a self-update.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "installer/install_modes.h"
#include "installer/update.h"
#include "platform/paths.h"
#include "platform/process.h"

using namespace lumo;
using namespace lumo::installer;

namespace {

// Printed to stdout for /help, or to stderr with kExitUsage when the argument is not recognized.
constexpr const char* kUsage =
    "usage: lumoInstall /install | /uninstall | /1 | /update | /recover\n"
    "  /install    create the virtual adapter (kenvar, with the hooks of lumoInstall.so) when there is\n"
    "              none, the group \"lumo\", the service \"Lumo\" (not started) and the shell's autostart entry\n"
    "  /uninstall  quit the shells, remove the service, the adapter, the autostart entry and the settings\n"
    "              of this and the older products\n"
    "  /1          quit the shells and remove the services of this and the older products, and the\n"
    "              older products' adapters; this product's adapter and settings stay\n"
    "  /update     replace lumo and lumoSh by newer newlumo and newlumoSh beside them; the previous\n"
    "              programs come back when the new service does not run and register in time;\n"
    "              a copy that the installed lumo's update key does not verify is refused and deleted\n"
    "  /recover    undo an update that a reboot or a kill cut short (the previous programs come back),\n"
    "              without starting the service: run at boot before it (the unit LumoAdapter does)\n"
    "The argument is compared exactly. The installation folder is this program's folder.\n"
    "Environment: LUMO_ROOT (prefix of etc/ and run/ in tests and staging), LUMO_SERVICE_MANAGER\n"
    "  (systemd or supervisor), LUMO_SERVICE_PORT (the service's control port, default 10101),\n"
    "  LUMO_UPDATE_TIMEOUT (seconds the new service has to register, default 60).\n"
    "Exit codes: 0 success, 1 usage, 2 no TAP support (/dev/net/tun missing),\n"
    "  3 the driver installer could not be started, 4 update refused or undone (the previous\n"
    "  programs are in place).\n";

// Started by the client service, the updater runs inside that service's
// cgroup under systemd, and stopping the service would end it too: it goes
// on in a scope of its own.
bool InServiceCgroup() {
    // An unreadable file gives no lines, so the answer is then false; a match anywhere on any line
    // counts as being inside the service's unit.
    std::ifstream cgroups("/proc/self/cgroup");
    std::string line;
    const std::string unit = std::string("/") + kServiceName + ".service";
    while (std::getline(cgroups, line))
        if (line.find(unit) != std::string::npos) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const Mode mode = ParseMode(argc, argv);
    if (mode == Mode::kHelp) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (mode == Mode::kNone) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    // Inside the service's cgroup, the program runs itself again with /update in a transient scope
    // and exits 0. That scope is a unit of its own, so the check no longer matches there. Only
    // when RunProgram returns -1 does this process go on with the update itself.
    if (mode == Mode::kUpdate && InServiceCgroup() &&
        platform::RunProgram({"systemd-run", "--quiet", "--collect", "--scope", platform::ProgramPath(), "/update"}) !=
            -1)
        return kExitOk;

    // Later relative paths resolve in the installation folder; a failure to change into it is
    // ignored, because error absorbs it.
    const std::string dir = platform::ProgramDir();
    std::error_code error;
    std::filesystem::current_path(dir, error);
    auto services = platform::ServiceManager::ForSystem();
    // Update and recover report on stderr. Only /update opens the update log here; RecoverPrograms
    // opens it itself, and only when a journal exists.
    const bool updating = mode == Mode::kUpdate || mode == Mode::kRecover;
    platform::Log log(updating ? platform::Log::Console::kStderr : platform::Log::Console::kStdout, true);
    if (mode == Mode::kUpdate) log.OpenFile(platform::JoinPath(dir, proto::update::kUpdateLog), false);
    // The Installation refers to dir, the service manager and the log, all of which live until
    // main returns.
    const Installation in{dir, *services, log};
    switch (mode) {
        case Mode::kInstall:
            return Install(in);
        case Mode::kUninstall:
            return Uninstall(in);
        case Mode::kRemoveOlder:
            return RemoveOlder(in);
        case Mode::kRecover:
            return RecoverPrograms(in);
        // Help and unknown arguments have already returned, so any mode left over, kUpdate among
        // them, runs the update with its timeout and port taken from the environment.
        default:
            return UpdatePrograms(in, UpdateOptionsFromEnvironment());
    }
}
