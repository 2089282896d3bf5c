// LumoServer: the coordination server, in a console or as a service.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/service.h"
#include "server/command_line.h"
#include "server/server.h"

using namespace lumo;
using namespace lumo::server;

int main(int argc, char** argv) {
    // The signal handlers set it until the process ends, so it outlives main's work.
    static platform::Event stop;
    // A write past the file size limit then fails like one to a full disk,
    // and is refused like it, instead of ending the server.
    std::signal(SIGXFSZ, SIG_IGN);
    const CommandLine line = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (line.action) {
        case CommandLine::Action::kHelp:
            std::fputs(Usage().c_str(), stdout);
            return kExitOk;
        case CommandLine::Action::kBadArgument:
            std::fprintf(stderr, "LumoServer: bad port argument \"%s\"\n%s",
                         line.badArgument.c_str(), Usage().c_str());
            return kExitBadArgument;
        case CommandLine::Action::kInstall: {
            auto manager = platform::ServiceManager::ForSystem();
            return platform::InstallService(
                       *manager, ServerServiceConfig(platform::ProgramPath(), line.port))
                       ? kExitOk
                       : kExitInstallFailed;
        }
        case CommandLine::Action::kRemove: {
            auto manager = platform::ServiceManager::ForSystem();
            return platform::RemoveService(*manager, kServiceName) ? kExitOk : kExitRemoveFailed;
        }
        case CommandLine::Action::kService: {
            platform::Log log(platform::Log::Console::kStdout, false);
            platform::ServiceRun run(kServiceName, stop);
            return Server(line.port, platform::DataDir(), log, platform::OffloadsFromEnvironment(log)).Run(stop) ? kExitOk : kExitSocketFailed;
        }
        case CommandLine::Action::kConsole: {
            platform::Log log(platform::Log::Console::kStdout, false);
            platform::StopOnSignals(stop);
            return Server(line.port, platform::DataDir(), log, platform::OffloadsFromEnvironment(log)).Run(stop) ? kExitOk : kExitSocketFailed;
        }
    }
    return kExitOk;
}
