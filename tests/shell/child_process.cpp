/*
 * Runs a program as a forked child with a merged environment, with its standard output and error
 * on two close-on-exec pipes. The parent keeps the read ends. Pump polls them, appends what
 * arrives to result_ and closes each pipe at end of file, and ReadLines and Wait drive Pump
 * against a steady-clock deadline. Wait then reaps the child, killing it if the deadline passes,
 * and clears pid_ so the destructor only kills a child nobody waited for.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace lumo::testing {
namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    // Clamped at 0 so a passed deadline gives poll a zero timeout, not a negative one, which poll
    // treats as waiting forever.
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
    std::vector<std::string> environment = env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The name keeps its '=', so an override of PATH does not also drop PATHX.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& mine : env) replaced = replaced || mine.rfind(name, 0) == 0;
        if (!replaced) environment.push_back(entry);
    }
    // argv[0] is the program path. The char pointers below point into argv and environment, which
    // stay alive until execve.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the pipe ends out of the program; dup2 gives stdout and stderr copies
    // that do not carry that flag.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return;
    }
    pid_ = ::fork();
    // Runs in the child; exit code 127 means execve failed, e.g. because the program is missing.
    if (pid_ == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::execve(program.c_str(), argp.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // With the parent's write ends closed, reads see end of file once the child's side is closed;
    // otherwise Pump would never see the end.
    out_.Reset(outPipe[0]);
    err_.Reset(errPipe[0]);
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool ChildProcess::Pump(int timeoutMs) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_.valid()) fds[n++] = {out_.get(), POLLIN, 0};
    if (err_.valid()) fds[n++] = {err_.get(), POLLIN, 0};
    if (n == 0) return false;
    // A timeout or poll error still returns true; only having both pipes closed returns false.
    if (::poll(fds, n, timeoutMs) <= 0) return true;
    for (nfds_t i = 0; i < n; ++i) {
        // POLLHUP is included so that end of file gets read and the pipe closed.
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const bool isOut = fds[i].fd == out_.get();
        char buf[4096];
        // One read per ready pipe per call; a read of 0 or an error closes that pipe.
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
            (isOut ? result_.out : result_.err).append(buf, static_cast<size_t>(got));
        } else {
            (isOut ? out_ : err_).Reset();
        }
    }
    return true;
}

std::vector<std::string> ChildProcess::ReadLines(size_t count, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<std::string> lines;
    for (;;) {
        // All of out is split again on every round, so lines count from the child's first output,
        // and a trailing piece without '\n' is left out; e.g. "a\nb\nc" gives a and b.
        lines.clear();
        size_t start = 0, nl;
        while ((nl = result_.out.find('\n', start)) != std::string::npos) {
            lines.push_back(result_.out.substr(start, nl - start));
            start = nl + 1;
        }
        // Stops on enough lines, at the deadline, or when both pipes are closed.
        if (lines.size() >= count || MsLeft(end) == 0 || !Pump(MsLeft(end))) return lines;
    }
}

void ChildProcess::Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
}

ChildProcess::Result ChildProcess::Wait(int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Output is drained until both pipes close or time runs out, so a child that fills a pipe is
    // not blocked while it is being waited for.
    while (MsLeft(end) > 0 && Pump(MsLeft(end))) {
    }
    if (pid_ <= 0) return result_;
    int status = 0;
    pid_t done = 0;
    // Checks for the exit every 10 ms until the deadline.
    while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && MsLeft(end) > 0)
        ::poll(nullptr, 0, 10);
    if (done != pid_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        result_.code = -1;
    } else {
        // A child ended by a signal also reports -1.
        result_.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Cleared so that the destructor and Signal leave the pid alone.
    pid_ = -1;
    return result_;
}

ChildProcess::Result RunProcess(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::string>& env, int timeoutMs) {
    ChildProcess child(program, args, env);
    return child.Wait(timeoutMs);
}

}  // namespace lumo::testing
