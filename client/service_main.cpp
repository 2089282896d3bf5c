/*
 * Turns the command line into a mode, then prints the usage, installs or removes the system
 * service, or runs the client in this console or as the service. ServiceBody builds the TapEnv
 * from environment variables: log, registry, offloads, adapter, host address, port and update key.
 * It then opens the adapter, starts the socket side and restarts that side each time the restart
 * event fires. The loop ends on the exit event or the stop signal, and the adapter threads stop
 * before the engine.
 */
#include "client/service_main.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "client/tap.h"
#include "platform/paths.h"
#include "platform/service.h"
#include "platform/tap_linux.h"

namespace lumo::client {
namespace {

constexpr const char* kServiceName = "Lumo";
constexpr const char* kAdapterService = "LumoAdapter";

constexpr const char* kUsage =
    "usage: lumo [-install | -remove | -service]\n"
    "  (none)     run the client service in this console until Ctrl-C\n"
    "  -install   install the service \"Lumo\" and start it\n"
    "  -remove    stop the service and remove it\n"
    "  -service   run as the installed service\n"
    "Environment: LUMO_ROOT (prefix of etc/lumo and run/lumo), LUMO_DATA_DIR (log directory),\n"
    "  LUMO_ADAPTER=memory (frames through an in-memory adapter instead of the TAP interface),\n"
    "  LUMO_SERVICE_PORT (UDP port, default 10101), LUMO_LAN_IP (reported LAN address).\n"
    "Exit codes: 0 success, 1 usage, 2 install failed, 3 remove failed, 4 virtual adapter not usable.\n";

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The service body: open the adapter, start the socket, then serve restarts
// until the exit event.
int ServiceBody(Mode mode) {
    platform::Log log(platform::Log::Console::kStderr, true);
    log.Printf("Service_Start...\r\n");
    log.OpenFile(platform::JoinPath(platform::DataDir(), "lumo.log"), false);

    platform::Registry registry = platform::Registry::System();
    // Read once and shared: the TAP adapter gets these offloads, and so does the socket through
    // env.offloads.
    const platform::Offloads offloads = platform::OffloadsFromEnvironment(log);
    std::unique_ptr<platform::Adapter> adapter;
    if (Env("LUMO_ADAPTER") == "memory") {
        // The first byte 0x02 sets the locally administered bit and leaves the unicast bit clear.
        adapter = std::make_unique<platform::MemoryAdapter>(Mac{0x02, 0x4C, 0x55, 0x4D, 0x4F, 0x01});
        log.Printf("virtual adapter: in-memory (frames are not delivered to the host)\r\n");
    } else {
        adapter = std::make_unique<platform::TapAdapter>(offloads);
    }

    std::unique_ptr<platform::HostInfo> host;
    if (auto lan = ParseIpv4(Env("LUMO_LAN_IP"))) {
        Mac mac{0x02, 0, static_cast<uint8_t>(*lan >> 24), static_cast<uint8_t>(*lan >> 16),
                static_cast<uint8_t>(*lan >> 8), static_cast<uint8_t>(*lan)};
        host = std::make_unique<platform::FixedHostInfo>(platform::PhysicalAddress{mac, *lan});
    } else {
        host = std::make_unique<platform::LinuxHostInfo>();
    }
    TapEnv env{.log = log, .registry = registry, .adapter = *adapter, .host = *host,
               .clock = platform::SystemClock::Instance(), .offloads = offloads};
    // Text that atoi cannot read gives 0, and with port 0 StartSocket binds any free port and
    // keeps it.
    if (!Env("LUMO_SERVICE_PORT").empty())
        env.servicePort = static_cast<uint16_t>(std::atoi(Env("LUMO_SERVICE_PORT").c_str()));
    env.programDir = platform::ProgramDir();
    env.updateKey = ReadUpdateKey(platform::ProgramPath());

    // SIGTERM and SIGINT set this: the stop control of a service run, Ctrl-C
    // in the console. It lives as long as the process, so that a late signal
    // never writes to the descriptor of an event that is gone.
    static platform::Event stopSignal;
    {
        Tap tap(env);
        // Declared after the Tap, so it is destroyed first when the block ends.
        std::unique_ptr<platform::ServiceRun> run;
        if (mode == Mode::kService)
            run = std::make_unique<platform::ServiceRun>(kServiceName, stopSignal);
        else
            platform::StopOnSignals(stopSignal);
        // Returning here leaves the block, and the Tap destructor stops whatever was started.
        if (!tap.OpenTapDevice()) return kExitAdapterFailed;
        tap.StartSocket();
        // WaitAny returns the index of the event that fired. Only 0, the restart event, repeats
        // the loop; RestartSocketSide resets that event.
        while (platform::WaitAny({&tap.RestartEvent(), &tap.ExitEvent(), &stopSignal}, {}, platform::kWaitForever) ==
               0)
            tap.RestartSocketSide();
        log.Printf("Service EXIT.\r\n");
        tap.StopTapThreads();
        tap.StopEngine();
    }
    return kExitOk;
}

}  // namespace

Mode ParseMode(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i)
        if (!strcasecmp(argv[i], "--help") || !strcasecmp(argv[i], "-h")) return Mode::kHelp;
    // argv[0] is skipped, and with no recognised flag the program runs in the console.
    Mode mode = Mode::kConsole;
    for (int i = 1; i < argc; ++i) {
        if (!strcasecmp(argv[i], "-install")) mode = Mode::kInstall;
        else if (!strcasecmp(argv[i], "-remove")) mode = Mode::kRemove;
        else if (!strcasecmp(argv[i], "-service")) mode = Mode::kService;
    }
    return mode;
}

int LumoMain(int argc, char** argv) {
    const Mode mode = ParseMode(argc, argv);
    switch (mode) {
        case Mode::kHelp:
            std::fputs(kUsage, stdout);
            return kExitOk;
        case Mode::kInstall: {
            // The installed service is started with "-service", which ParseMode maps to kService,
            // so it runs ServiceBody with the signal-driven stop.
            platform::ServiceConfig config{kServiceName, kServiceName, platform::ProgramPath(), {"-service"},
                                           {kAdapterService}};
            return platform::InstallService(*platform::ServiceManager::ForSystem(), config) ? kExitOk
                                                                                           : kExitInstallFailed;
        }
        case Mode::kRemove:
            return platform::RemoveService(*platform::ServiceManager::ForSystem(), kServiceName) ? kExitOk
                                                                                                : kExitRemoveFailed;
        // Reached by kConsole and kService.
        default:
            return ServiceBody(mode);
    }
}

}  // namespace lumo::client
