// Stands in for the client service under the built-in supervisor: it runs as
// the service "Lumo", prints the server settings it read at start, and ends
// on SIGTERM (or by itself after a minute, so that nothing outlives a test).
#include <cstdio>

#include "platform/event.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "shell/core/settings.h"

int main() {
    lumo::platform::Event stop;
    lumo::platform::ServiceRun run(lumo::shell::kServiceName, stop);
    const auto settings = lumo::shell::LoadSettings(lumo::platform::Registry::System());
    std::printf("serverAddr=%s serverPort=%u\n", settings.serverAddr.c_str(), settings.serverPort);
    std::fflush(stdout);
    lumo::platform::WaitAny({&stop}, {}, 60000);
    return 0;
}
