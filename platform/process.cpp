/*
 * Identifies processes by their pid together with their start time from /proc/<pid>/stat, so a pid
 * reused by a later process does not pass for the one recorded. These identities are written to
 * and read from pid files as "pid start\n". SpawnDetached starts a program in a new session
 * through a middle process that exits at once, and it learns over a close-on-exec pipe whether the
 * fork and the exec worked. RunProgram instead runs a program as a direct child, waits for it, and
 * may collect its standard output.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/fd.h"

// Passed to posix_spawnp, so the child gets the caller's environment.
extern char** environ;

namespace lumo::platform {
namespace {

// Signals a service program must not inherit as ignored or blocked.
constexpr int kResetSignals[] = {SIGTERM, SIGINT, SIGPIPE, SIGCHLD, SIGHUP};

// The pointers point into argv's strings and stay valid only while argv is alive and unchanged;
// the trailing null ends the list for exec.
std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const std::string& a : argv) pointers.push_back(const_cast<char*>(a.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

pid_t WaitChild(pid_t pid, int* status) {
    for (;;) {
        pid_t r = ::waitpid(pid, status, 0);
        // Only an interrupted wait is retried; any other failure returns -1.
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Reads exactly one message of `size` bytes; false at end of file or error.
bool ReadMessage(int fd, void* message, size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, message, size);
        // A short read counts as failure; each message is one small write on a pipe, which arrives
        // whole.
        if (n == static_cast<ssize_t>(size)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

}  // namespace

std::optional<ProcessId> FindProcess(pid_t pid) {
    // Non-positive pids are refused before /proc is read.
    if (pid <= 0) return std::nullopt;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return std::nullopt;
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks and parentheses itself.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    // The first token after the last ')' is the state, field 3. Zombie and dead processes count as
    // gone, so an exited child that has not yet been reaped is not alive.
    fields >> state;
    if (state.empty() || state == "Z" || state == "X" || state == "x") return std::nullopt;
    // Fields 4 to 21 lie between the state and the start time.
    std::string skip;
    for (int i = 4; i <= 21; ++i) fields >> skip;
    // Field 22, counted in clock ticks since boot.
    uint64_t start = 0;
    if (!(fields >> start)) return std::nullopt;
    return ProcessId{pid, start};
}

bool IsAlive(const ProcessId& process) {
    auto now = FindProcess(process.pid);
    // The same pid with a different start time belongs to a later process and counts as not alive.
    return now && now->startTime == process.startTime;
}

std::optional<ProcessId> Self() { return FindProcess(::getpid()); }

std::string FormatProcessId(const ProcessId& process) {
    // For pid 1234 started at tick 5678, this gives "1234 5678\n".
    return std::to_string(process.pid) + " " + std::to_string(process.startTime) + "\n";
}

std::optional<ProcessId> ParseProcessId(const std::string& text) {
    // Only that exact text is accepted: digits, one blank, digits, a newline, and nothing after.
    if (text.empty() || text.back() != '\n') return std::nullopt;
    // strtol would also take blanks and signs in front of the numbers.
    auto digit = [](const char* c) { return *c >= '0' && *c <= '9'; };
    const char* p = text.c_str();
    char* end = nullptr;
    // errno is cleared so that ERANGE from either conversion can be seen.
    errno = 0;
    if (!digit(p)) return std::nullopt;
    long pid = std::strtol(p, &end, 10);
    // Pids above 0x3FFFFFFF are refused.
    if (errno != 0 || *end != ' ' || pid <= 0 || pid > 0x3FFFFFFF) return std::nullopt;
    p = end + 1;
    if (!digit(p)) return std::nullopt;
    unsigned long long start = std::strtoull(p, &end, 10);
    if (errno != 0 || *end != '\n' || end + 1 != text.c_str() + text.size()) return std::nullopt;
    return ProcessId{static_cast<pid_t>(pid), start};
}

bool WriteProcessFile(const std::string& path, const ProcessId& process) {
    // The file is truncated and written with one write; a short write reports failure.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return false;
    std::string text = FormatProcessId(process);
    return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<ProcessId> ReadProcessFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    char buffer[64];
    // Only the first 64 bytes are read, and ParseProcessId then demands that they end in the
    // newline.
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    return ParseProcessId(std::string(buffer, static_cast<size_t>(n)));
}

std::optional<ProcessId> SpawnDetached(const std::vector<std::string>& argv,
                                       const std::string& outputFile, int* error,
                                       const SpawnIdentity* as) {
    auto fail = [&](int e) -> std::optional<ProcessId> {
        if (error) *error = e;
        return std::nullopt;
    };
    if (argv.empty()) return fail(EINVAL);
    std::vector<char*> args = ArgvPointers(argv);
    // Everything the child needs is prepared here: between fork and exec
    // only async-signal-safe calls may run.
    std::vector<char*> environment = as ? ArgvPointers(as->environment) : std::vector<char*>{};
    std::vector<gid_t> groups;
    if (as) {
        const passwd* user = ::getpwuid(as->uid);
        int count = 64;
        groups.resize(static_cast<size_t>(count));
        // getgrouplist fails when 64 slots are too few and sets count to the number needed; the
        // second call then fills the larger list.
        if (user && ::getgrouplist(user->pw_name, as->gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<size_t>(count));
            ::getgrouplist(user->pw_name, as->gid, groups.data(), &count);
        }
        groups.resize(user ? static_cast<size_t>(count) : 0);
        // When the uid has no passwd entry or no groups are found, the child keeps just the target
        // gid.
        if (groups.empty()) groups.push_back(as->gid);
    }
    // The program reads from /dev/null and appends its output and errors to outputFile, which is
    // created with mode 0644 when missing.
    UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!input.valid()) return fail(errno);
    UniqueFd output(::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!output.valid()) return fail(errno);
    int pipeFds[2];
    // Both pipe ends are close-on-exec, so a successful exec closes the program's write end and
    // the parent reads end of file.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(errno);
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

    // Messages on the pipe: {pid, 0} from the middle process once the program's
    // process exists, {0, errno} from whichever step failed. A successful exec
    // closes the last write end without a message.
    struct Message {
        int pid;
        int error;
    };
    // Output still buffered in stdio would otherwise be in the children's
    // copies too, and written twice should any of them flush it.
    std::fflush(nullptr);
    // The caller waits only for the middle process. The program, whose parent exits, is not the
    // caller's child, so the caller does not have to reap it.
    pid_t middle = ::fork();
    if (middle < 0) return fail(errno);
    if (middle == 0) {
        // Only async-signal-safe calls from here to exec: the caller may have threads.
        ::setsid();
        pid_t program = ::fork();
        if (program != 0) {
            // The middle process reports the program's pid, or errno when the second fork failed,
            // and then exits.
            Message m{program > 0 ? program : 0, program > 0 ? 0 : errno};
            [[maybe_unused]] ssize_t n = ::write(writeEnd.get(), &m, sizeof m);
            ::_exit(program > 0 ? 0 : 1);
        }
        ::dup2(input.get(), STDIN_FILENO);
        ::dup2(output.get(), STDOUT_FILENO);
        ::dup2(output.get(), STDERR_FILENO);
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        // Ignored signals and the signal mask survive exec, so here they are reset to their
        // defaults and emptied.
        for (int s : kResetSignals) ::sigaction(s, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (as) {
            // Groups first: after setuid the process may no longer change them.
            if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(as->gid) != 0 ||
                ::setuid(as->uid) != 0) {
                Message m{0, errno};
                [[maybe_unused]] ssize_t n = ::write(writeEnd.get(), &m, sizeof m);
                ::_exit(127);
            }
            ::execve(args[0], args.data(), environment.data());
        } else {
            ::execv(args[0], args.data());
        }
        // Reached only when the exec failed; its errno goes to the parent as the second message.
        Message m{0, errno};
        [[maybe_unused]] ssize_t n = ::write(writeEnd.get(), &m, sizeof m);
        ::_exit(127);
    }
    // The parent's copy of the write end is closed so that reads see end of file once the
    // children's copies are gone.
    writeEnd.Reset();
    int status = 0;
    // The middle process exits right after writing its message, so this wait is short and reaps
    // it.
    WaitChild(middle, &status);
    Message started{};
    // End of file before any message, as when the middle process died before writing, is reported
    // as ECHILD.
    if (!ReadMessage(readEnd.get(), &started, sizeof started)) return fail(ECHILD);
    // Pid 0 means the second fork failed, and its errno comes with it.
    if (started.pid <= 0) return fail(started.error ? started.error : ECHILD);
    // Taken before the exec can complete, so even a program that ends at once
    // is recorded with its own start time.
    std::optional<ProcessId> process = FindProcess(started.pid);
    Message execFailed{};
    // This read blocks until either the exec closes the last write end (end of file with no
    // message means success) or a failed setgroups, setgid, setuid or exec sends its errno.
    if (ReadMessage(readEnd.get(), &execFailed, sizeof execFailed))
        return fail(execFailed.error ? execFailed.error : ENOEXEC);
    // When the program is already gone from /proc, its pid is still returned, with start time 0.
    return process ? *process : ProcessId{started.pid, 0};
}

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
    // Returns the exit status, or -1 when the program could not be started or waited for, or was
    // ended by a signal.
    if (argv.empty()) return -1;
    std::vector<char*> args = ArgvPointers(argv);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    // The child starts with these signals at their defaults and nothing blocked, whatever the
    // caller ignores or blocks.
    for (int s : kResetSignals) sigaddset(&defaults, s);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    UniqueFd readEnd, writeEnd;
    if (output) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
        readEnd.Reset(pipeFds[0]);
        writeEnd.Reset(pipeFds[1]);
        // The child's stdout becomes the pipe, and the original pipe descriptors close on exec.
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    }
    pid_t pid = 0;
    // posix_spawnp searches PATH when given a bare program name.
    int r = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Closing the parent's write end lets the read loop see end of file once the child, and
    // anything that inherited its stdout, has closed it.
    writeEnd.Reset();
    if (r != 0) return -1;
    if (output) {
        output->clear();
        char buffer[4096];
        // The output is read to end of file before waiting, so a child that fills the pipe is
        // never left blocked.
        for (;;) {
            ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
            if (n > 0) {
                output->append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
    }
    int status = 0;
    if (WaitChild(pid, &status) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace lumo::platform
