// The real LumoServer program, started by the tests with its data directory
// in a temporary directory, and simulated PCs that talk to it over UDP on
// loopback.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/udp.h"
#include "protocol/packets.h"
#include "tests/server/test_util.h"

namespace lumo::server::test {

// A UDP port on loopback that nobody is bound to right now.
uint16_t FreeUdpPort();

class ServerProcess {
public:
    // Standard output and error of each start go to a new file in `outputDir`
    // (by default the data directory).
    explicit ServerProcess(std::string dataDir, std::string outputDir = {},
                           std::vector<std::string> extraEnv = {});
    // Ends the process if it still runs.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the server on `port` and waits (at most 10 s) until its
    // receive thread runs, as its standard output shows. False when it does
    // not come up.
    bool Start(uint16_t port);
    // SIGTERM, then waits at most 10 s: the exit code, -1 otherwise.
    int Stop();
    // SIGKILL and reap.
    void Kill();
    // Waits at most `timeoutMs` for the process to end by itself: its exit
    // code, -1 for a signal or when it still runs.
    int WaitForExit(int timeoutMs);
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    std::string LogText() const { return ReadFile(dataDir_ + "/lumoSvr.log"); }
    // What the last start wrote to standard output and error.
    std::string OutputText() const { return ReadFile(output_); }
    std::string DbPath() const { return dataDir_ + "/lumoSvr.db"; }
    uint16_t port() const { return port_; }

private:
    std::string dataDir_;
    std::string outputDir_;
    std::vector<std::string> extraEnv_;
    std::string output_;
    int starts_ = 0;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// Runs LumoServer with `args` to its end (at most 60 s); its exit code, or -1.
// Its standard output and error go to *output. Variables in `env` replace
// those of the same name in the test's environment.
int RunServerProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     std::string* output);

// A simulated PC with its own socket on loopback.
class UdpPc {
public:
    static constexpr int kRegisterRetryMs = 2000;

    UdpPc(int n, uint16_t serverPort);

    Pc& pc() { return pc_; }
    Ipv4 ip() const { return pc_.ip; }
    platform::Endpoint endpoint() const { return {platform::kLoopback, socket_.LocalPort()}; }

    void Send(const std::vector<uint8_t>& packet);
    // The next datagram, waiting at most `timeoutMs`.
    std::optional<std::vector<uint8_t>> Receive(int timeoutMs);
    // Registers and waits for the RegisterRESP, sending the Register again
    // every kRegisterRetryMs while unanswered; what arrived before it is
    // kept in `before`. Since the server handles one socket's datagrams in
    // order, anything a command sent earlier caused has arrived by then.
    std::optional<proto::RegisterResp> Register(std::vector<std::vector<uint8_t>>* before = nullptr);

private:
    Pc pc_;
    platform::UdpSocket socket_;
    platform::Endpoint server_;
};

}  // namespace lumo::server::test
