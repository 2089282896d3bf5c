// The client service program: command line, service install and removal,
// and the service body with its restart and exit paths.
#pragma once

namespace lumo::client {

// Exit codes of the program (0 on success).
enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 1,
    kExitInstallFailed = 2,
    kExitRemoveFailed = 3,
    kExitAdapterFailed = 4,
};

enum class Mode { kConsole, kInstall, kRemove, kService, kHelp };

// "--help" or "-h" anywhere asks for the usage; otherwise the last of
// "-install", "-remove" and "-service" (in any case) sets the mode, and other
// arguments are ignored.
Mode ParseMode(int argc, const char* const* argv);

int LumoMain(int argc, char** argv);

}  // namespace lumo::client
