// A service program for the service tests:
//   service_test_helper <name> [--args-out FILE] [--start-gate FIFO] [--stop-gate FIFO] [more...]
// Runs as service <name> until its stop event is set. The gates block on
// opening a FIFO until the test opens its other end, which holds the service
// in a start pending (before the pid file) or stop pending (after the stop
// event) state for as long as the test wants.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/event.h"
#include "platform/service.h"

namespace {

void PassGate(const std::string& fifo) {
    if (fifo.empty()) return;
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string name = argv[1], argsOut, startGate, stopGate;
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--args-out") == 0) argsOut = argv[++i];
        else if (std::strcmp(argv[i], "--start-gate") == 0) startGate = argv[++i];
        else if (std::strcmp(argv[i], "--stop-gate") == 0) stopGate = argv[++i];
    }
    if (!argsOut.empty()) {
        std::ofstream out(argsOut);
        for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    }
    PassGate(startGate);
    lumo::platform::Event stop;
    {
        lumo::platform::ServiceRun run(name, stop);
        lumo::platform::WaitAny({&stop}, {}, lumo::platform::kWaitForever);
        PassGate(stopGate);
    }
    return 0;
}
