// A stand-in for the client programs in the installer's tests, copied into a
// test's installation folder as "lumo" and "lumoSh" (and "new..." copies)
// with build versions stamped into the copies. It acts by its file name:
//
//   lumo -service   the client service: writes its pid file, answers each
//                   ShellHello on 127.0.0.1:$LUMO_SERVICE_PORT with a
//                   StateReport carrying a virtual IP, and ends on SIGTERM.
//                   With $LUMO_TEST_FAIL_VERSION equal to its own version it
//                   ends at once; with $LUMO_TEST_SILENT_VERSION it runs but
//                   reports no virtual IP (never registered).
//   lumoSh          the desktop shell: listens on $XDG_RUNTIME_DIR/691833901
//                   and quits on "125" or "126", answering "ok".
//
// Each appends "<name> <version> <pid> <start time> <event>" lines to
// $LUMO_TEST_TRACE, one write each.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/event.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/udp.h"
#include "protocol/build_version.h"
#include "protocol/packets.h"

namespace {

using namespace lumo;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

const uint32_t g_version = ReadBuildVersion(platform::ProgramPath());

void Trace(const std::string& name, const std::string& event) {
    auto self = platform::Self();
    std::string line = name + " " + std::to_string(g_version) + " " + std::to_string(::getpid()) + " " +
                       std::to_string(self ? self->startTime : 0) + " " + event + "\n";
    platform::UniqueFd fd(::open(Env("LUMO_TEST_TRACE").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd.valid()) {
        [[maybe_unused]] ssize_t n = ::write(fd.get(), line.data(), line.size());
    }
}

int Service() {
    Trace("lumo", "started");
    if (Env("LUMO_TEST_FAIL_VERSION") == std::to_string(g_version)) {
        Trace("lumo", "failed");
        return 1;
    }
    const bool registered = Env("LUMO_TEST_SILENT_VERSION") != std::to_string(g_version);
    static platform::Event stop;
    platform::ServiceRun run("Lumo", stop);
    const auto port = static_cast<uint16_t>(std::atoi(Env("LUMO_SERVICE_PORT").c_str()));
    platform::UdpSocket socket = platform::UdpSocket::Bind(platform::kLoopback, port);
    if (!socket.valid()) {
        Trace("lumo", "no-socket");
        return 2;
    }
    proto::StateReport report;
    report.virtualIp = registered ? MakeIpv4(10, 0, 0, 7) : 0;
    report.servicePort = port;
    const std::vector<uint8_t> answer = proto::BuildStateReport(report);
    while (platform::WaitAny({&stop}, {socket.fd()}, platform::kWaitForever) == 1) {
        uint8_t buffer[2048];
        platform::Endpoint from;
        bool truncated = false;
        int error = 0;
        ssize_t n = socket.RecvFrom(buffer, sizeof buffer, from, &truncated, &error);
        if (n >= static_cast<ssize_t>(proto::hello::kSize) && buffer[2] == proto::kShellHello)
            socket.SendTo(answer.data(), answer.size(), from);
    }
    Trace("lumo", "stopped");
    return 0;
}

int Shell() {
    const std::string path = Env("XDG_RUNTIME_DIR") + "/691833901";
    platform::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 8) != 0) {
        Trace("lumoSh", "no-socket");
        return 2;
    }
    Trace("lumoSh", "started");
    for (;;) {
        platform::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) continue;
        std::string line;
        char c = 0;
        while (line.size() < 64 && ::read(connection.get(), &c, 1) == 1 && c != '\n') line += c;
        if (line == "125" || line == "126") {
            Trace("lumoSh", line);
            ::unlink(path.c_str());
            [[maybe_unused]] ssize_t n = ::write(connection.get(), "ok\n", 3);
            return 0;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = argc > 0 ? argv[0] : "";
    name = name.substr(name.rfind('/') + 1);
    if (name == "lumoSh") return Shell();
    if (name == "lumo" && argc > 1 && std::string(argv[1]) == "-service") return Service();
    return 1;
}
