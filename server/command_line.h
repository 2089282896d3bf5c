// The server's command line. Every argument is examined in order:
// "-install", "-remove" and "-service" (any case) choose what to do after the
// scan, the last one winning; any other argument sets the UDP port to the
// decimal value of the text after its first character ("-5000" gives 5000,
// "5000" gives 0). "--help" and "-h" are recognised before any other rule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/service.h"

namespace lumo::server {

constexpr const char* kServiceName = "LumoServer";
constexpr const char* kServiceDisplayName = "Rezazid ODO Server";

// Process exit codes.
enum ExitCode : int {
    kExitOk = 0,
    kExitBadArgument = 2,    // a port argument outside 0-65535
    kExitInstallFailed = 3,  // the service could not be installed and started
    kExitRemoveFailed = 4,   // the service could not be stopped and deleted
    // The UDP socket could not be bound, or receiving failed for good: the
    // server ends so that its service manager can start it again.
    kExitSocketFailed = 5,
};

struct CommandLine {
    enum class Action { kConsole, kInstall, kRemove, kService, kHelp, kBadArgument };
    Action action = Action::kConsole;
    uint16_t port = 11118;
    std::string badArgument;  // with kBadArgument
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);
std::string Usage();
// The service as "-install" creates it: this program with "-service" and the port.
platform::ServiceConfig ServerServiceConfig(const std::string& program, uint16_t port);

}  // namespace lumo::server
