// Processes: starting programs (detached or waited for) and telling whether
// a recorded process still lives.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumo::platform {

// A process as recorded in a pid file. The start time (clock ticks after
// boot, /proc/<pid>/stat field 22) tells a live process from a later one
// that was given the same pid.
struct ProcessId {
    pid_t pid = 0;
    uint64_t startTime = 0;
    bool operator==(const ProcessId&) const = default;
};

// The running process with that pid; nullopt when there is none or it has
// already ended (a zombie counts as ended).
std::optional<ProcessId> FindProcess(pid_t pid);
// True while the recorded process itself (not a reuse of its pid) runs.
bool IsAlive(const ProcessId& process);
std::optional<ProcessId> Self();

// "<pid> <start time>\n"; nullopt for anything else, including a file whose
// writer has not finished (no line end yet).
std::string FormatProcessId(const ProcessId& process);
std::optional<ProcessId> ParseProcessId(const std::string& text);
// A pid file: written in one write, so a reader sees either nothing usable
// or the whole line.
bool WriteProcessFile(const std::string& path, const ProcessId& process);
std::optional<ProcessId> ReadProcessFile(const std::string& path);

// Another user's identity for a detached program: root starting a desktop
// user's program as that user, with the environment of the user's session.
struct SpawnIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<std::string> environment;  // "NAME=value"
};

// Starts argv[0] (a full path) detached from the caller: not its child, in a
// session of its own, standard input from /dev/null, standard output and
// error appended to `outputFile`. With `as`, the program runs as that user
// (with the user's groups) and with that environment only. Returns the new
// process once the program has been executed; nullopt with *error = errno
// when it could not be.
std::optional<ProcessId> SpawnDetached(const std::vector<std::string>& argv,
                                       const std::string& outputFile, int* error,
                                       const SpawnIdentity* as = nullptr);

// Runs a program (argv[0] a full path or a name looked up in PATH) and waits
// for it. Its exit code, or -1 when it could not be run or was killed by a
// signal. Standard output goes to *output when given, else is inherited.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace lumo::platform
