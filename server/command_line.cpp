/*
 * Turns the server's argument list into one CommandLine, gives the usage text, and builds the
 * service that "-install" registers. ParseCommandLine makes two passes: the first looks only for
 * the help words, and the second reads action words and port numbers in order, storing the action
 * only after the whole list is read. ServerServiceConfig writes the port back as "-<port>", so the
 * service process parses to the same port.
 */
#include "server/command_line.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

#include "server/server.h"

namespace lumo::server {
namespace {

// Case-insensitive match by POSIX strcasecmp, so "-INSTALL" and "-Install" both count.
bool Is(const std::string& arg, const char* word) { return ::strcasecmp(arg.c_str(), word) == 0; }

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    line.port = kDefaultPort;
    // Help wins over everything else, even over a bad port argument that comes earlier in the
    // list.
    for (const std::string& arg : args)
        if (arg == "--help" || arg == "-h") {
            line.action = CommandLine::Action::kHelp;
            return line;
        }
    CommandLine::Action action = CommandLine::Action::kConsole;
    for (const std::string& arg : args) {
        if (Is(arg, "-install")) {
            action = CommandLine::Action::kInstall;
        } else if (Is(arg, "-remove")) {
            action = CommandLine::Action::kRemove;
        } else if (Is(arg, "-service")) {
            action = CommandLine::Action::kService;
        } else {
            // The first character is skipped whatever it is; what follows is
            // read as a decimal number as far as it goes.
            const char* text = arg.empty() ? "" : arg.c_str() + 1;
            // strtol sets errno only on overflow, so a stale value left from earlier would be read
            // as a range error.
            errno = 0;
            long value = std::strtol(text, nullptr, 10);
            // "-70000" gives 70000 and "--5" gives -5; both end the scan here, keeping whatever
            // port an earlier argument set.
            if (errno == ERANGE || value < 0 || value > 65535) {
                line.action = CommandLine::Action::kBadArgument;
                line.badArgument = arg;
                return line;
            }
            // Each port argument overwrites the one before, so the last wins.
            line.port = static_cast<uint16_t>(value);
        }
    }
    line.action = action;
    return line;
}

std::string Usage() {
    return "Usage: LumoServer [-install | -remove | -service] [-<port>]\n"
           "  (no action)  run in this console until interrupted\n"
           "  -install     install and start the LumoServer service, then exit\n"
           "  -remove      stop and delete the LumoServer service, then exit\n"
           "  -service     run under the service manager\n"
           "  -<port>      UDP port to listen on (default 11118), e.g. -5000\n"
           "  -h, --help   show this text\n"
           "Files lumoSvr.db and lumoSvr.log are kept in the program's directory,\n"
           "or in $LUMO_DATA_DIR when it is set. The client programs lumo and lumoSh\n"
           "placed there (signed with lumoSign, at most 2097152 bytes) are offered to\n"
           "clients for their self-update; a file is reloaded within 60 s of a change\n"
           "of its build version.\n"
           "Exit codes: 0 success, 2 bad port argument, 3 install failed, 4 remove failed,\n"
           "5 the UDP socket could not be bound or failed for good.\n";
}

platform::ServiceConfig ServerServiceConfig(const std::string& program, uint16_t port) {
    platform::ServiceConfig config;
    config.name = kServiceName;
    config.displayName = kServiceDisplayName;
    config.program = program;
    // Port 5000 gives {"-service", "-5000"}, which ParseCommandLine reads back as kService on port
    // 5000.
    config.arguments = {"-service", "-" + std::to_string(port)};
    // A server whose socket failed ends with kExitSocketFailed; it is started again.
    config.restartOnFailure = true;
    return config;
}

}  // namespace lumo::server
