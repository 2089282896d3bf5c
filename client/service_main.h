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

int LumoMain(int argc, char** argv);

}  // namespace lumo::client
