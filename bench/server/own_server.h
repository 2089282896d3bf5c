// A LumoServer started by a bench on loopback with a temporary data directory,
// stopped (SIGTERM, then SIGKILL after 10 s) and cleaned up when it goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/process.h"

namespace lumo::bench {

class OwnServer {
public:
    OwnServer() = default;
    ~OwnServer();
    OwnServer(const OwnServer&) = delete;
    OwnServer& operator=(const OwnServer&) = delete;

    // Starts `program` on `port` and waits at most 10 s until its receive
    // thread runs. False (with a message on stderr) when it does not.
    bool Start(const std::string& program, uint16_t port);
    pid_t pid() const { return process_ ? process_->pid : 0; }
    const std::string& dataDir() const { return dir_; }

private:
    std::string dir_;
    std::optional<platform::ProcessId> process_;
};

// utime + stime of a process in seconds, from /proc/<pid>/stat.
std::optional<double> CpuSeconds(pid_t pid);

}  // namespace lumo::bench
