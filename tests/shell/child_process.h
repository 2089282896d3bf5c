// A program run by a test as a real child process, with its standard output
// and error captured through pipes. Every wait is bounded; a child still
// running when the object goes is killed by its pid and reaped.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/fd.h"

namespace lumo::testing {

class ChildProcess {
public:
    struct Result {
        int code = -1;  // exit code; -1 when killed or not started
        std::string out;
        std::string err;
    };

    // `env` entries ("NAME=value") are added to the test's environment,
    // replacing variables of the same name.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads until standard output holds `count` complete lines or
    // `timeoutMs` passed; returns the complete lines read so far.
    std::vector<std::string> ReadLines(size_t count, int timeoutMs);
    void Signal(int signal);
    // Waits for the end at most `timeoutMs`, then kills the child.
    Result Wait(int timeoutMs);

private:
    // Reads what the pipes hold, waiting at most `timeoutMs`; false at the
    // end of both.
    bool Pump(int timeoutMs);

    pid_t pid_ = -1;
    platform::UniqueFd out_;
    platform::UniqueFd err_;
    Result result_;
};

ChildProcess::Result RunProcess(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::string>& env, int timeoutMs);

}  // namespace lumo::testing
