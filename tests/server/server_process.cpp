/*
 * Runs the real server program as a child process for the tests, and simulates PCs that talk to it
 * over loopback UDP. Spawn builds the child's arguments and an environment in which the caller's
 * variables replace inherited ones of the same name. The child reads standard input from /dev/null
 * and appends both output streams to one file. WaitExit polls waitpid so that every wait has a
 * deadline. ServerProcess counts as running while pid_ > 0 and treats the receive thread's start
 * line in its output file as readiness; RunServerProgram runs one-shot commands to their end, and
 * UdpPc collects whatever arrives before its RegisterRESP.
 */
#include "tests/server/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/event.h"

extern char** environ;

namespace lumo::server::test {
namespace {

using Clock = std::chrono::steady_clock;

// Starts the server program with LUMO_DATA_DIR and `env` added to ours,
// standard output and error appended to `output`.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& output) {
    std::vector<std::string> argv = {LUMO_SERVER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // True when `other` begins with the same NAME= prefix as `entry`: "LUMO_DATA_DIR=/a" and
    // "LUMO_DATA_DIR=/b" share their first 14 characters, '=' included. Including '=' keeps
    // LUMO_DATA from matching LUMO_DATA_DIR, and an entry with no '=' matches nothing.
    auto named = [](const std::string& entry, const std::string& other) {
        const size_t eq = entry.find('=');
        return eq != std::string::npos && other.compare(0, eq + 1, entry, 0, eq + 1) == 0;
    };
    std::vector<std::string> envs;
    // Inherited variables that `env` names are dropped and `env` is appended after them, so each
    // such name appears once, with the caller's value.
    for (char** e = environ; *e; ++e)
        if (std::none_of(env.begin(), env.end(), [&](const std::string& v) { return named(v, *e); }))
            envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    // The arrays point into the strings of argv and envs, so both vectors must stay alive until
    // posix_spawn returns. Each array ends with the null entry that posix_spawn requires.
    auto pointers = [](std::vector<std::string>& v) {
        std::vector<char*> p;
        for (auto& s : v) p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    };
    std::vector<char*> argp = pointers(argv), envp = pointers(envs);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The dup2 runs after the open, so standard error shares standard output's file description
    // and its append position.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    // A failed spawn resets pid to -1, so callers only test for pid <= 0.
    if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Reaps the process within `timeoutMs`: its exit code, -1 for a signal or a time-out.
int WaitExit(pid_t pid, int timeoutMs, bool* reaped) {
    // Polls with WNOHANG every 10 ms instead of blocking, so the deadline holds. Start passes a
    // zero timeout to check whether the child died during start-up.
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    *reaped = false;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            *reaped = true;
            // A child ended by a signal is reaped but reports -1, the same as a time-out; callers
            // tell the two apart by *reaped.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // If waitpid fails, the wait ends at once and *reaped stays false.
        if (r < 0 || Clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

uint16_t FreeUdpPort() {
    // Binding port 0 lets the kernel choose a port that is unused at this moment; the number is
    // returned without the socket.
    platform::UdpSocket s = platform::UdpSocket::Bind(platform::kLoopback, 0);
    return s.LocalPort();
}

// An empty outputDir falls back to the data directory; dataDir_ is declared first and so is
// already set here.
ServerProcess::ServerProcess(std::string dataDir, std::string outputDir,
                             std::vector<std::string> extraEnv)
    : dataDir_(std::move(dataDir)),
      outputDir_(outputDir.empty() ? dataDir_ : std::move(outputDir)),
      extraEnv_(std::move(extraEnv)) {}

ServerProcess::~ServerProcess() {
    if (running()) Kill();
}

bool ServerProcess::Start(uint16_t port) {
    port_ = port;
    // A new file each time, so that an earlier run cannot look like readiness.
    output_ = outputDir_ + "/server-" + std::to_string(++starts_) + ".out";
    std::vector<std::string> env = extraEnv_;
    env.push_back("LUMO_DATA_DIR=" + dataDir_);
    // The port is passed as a single argument, such as "-5000".
    pid_ = Spawn({"-" + std::to_string(port)}, env, output_);
    if (pid_ <= 0) return false;
    // A child that exits before its start line appears is reaped and false is returned. On the 10
    // s time-out false is returned but pid_ is kept, so the destructor still kills the child.
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
        if (OutputText().find("RecvThread starting...\r\n") != std::string::npos) return true;
        bool reaped = false;
        WaitExit(pid_, 0, &reaped);
        if (reaped) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int ServerProcess::Stop() {
    // If the child does not end within 10 s of SIGTERM it is killed and -1 is returned, so a test
    // expecting exit code 0 fails.
    if (!running()) return -1;
    ::kill(pid_, SIGTERM);
    bool reaped = false;
    int code = WaitExit(pid_, 10000, &reaped);
    if (!reaped) {
        Kill();
        return -1;
    }
    pid_ = -1;
    return code;
}

void ServerProcess::Kill() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    bool reaped = false;
    WaitExit(pid_, 10000, &reaped);
    // pid_ is cleared even if the wait timed out, so running() is false after any Kill.
    pid_ = -1;
}

int ServerProcess::WaitForExit(int timeoutMs) {
    if (!running()) return -1;
    bool reaped = false;
    const int code = WaitExit(pid_, timeoutMs, &reaped);
    // pid_ stays set while the child still runs, so a later Stop or Kill can still end it.
    if (reaped) pid_ = -1;
    return code;
}

int RunServerProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     std::string* output) {
    // mkstemp creates a uniquely named empty file; its descriptor is closed because Spawn reopens
    // the path for appending in the child.
    char pattern[] = "/tmp/lumo-server-out-XXXXXX";
    int fd = ::mkstemp(pattern);
    if (fd < 0) return -1;
    ::close(fd);
    pid_t pid = Spawn(args, env, pattern);
    int code = -1;
    if (pid > 0) {
        bool reaped = false;
        code = WaitExit(pid, 60000, &reaped);
        // After 60 s the child is killed and the result stays -1.
        if (!reaped) {
            ::kill(pid, SIGKILL);
            WaitExit(pid, 10000, &reaped);
        }
    }
    // The file is read before it is unlinked, even when the spawn failed.
    if (output) *output = ReadFile(pattern);
    ::unlink(pattern);
    return code;
}

UdpPc::UdpPc(int n, uint16_t serverPort)
    : pc_(MakePc(n)),
      socket_(platform::UdpSocket::Bind(platform::kLoopback, 0)),
      server_{platform::kLoopback, serverPort} {
    // Bound to port 0 on loopback, so each UdpPc has its own port, which the server reports back
    // as the public port.
    EXPECT_TRUE(socket_.valid());
}

void UdpPc::Send(const std::vector<uint8_t>& packet) {
    int error = 0;
    EXPECT_TRUE(socket_.SendTo(packet.data(), packet.size(), server_, &error)) << error;
}

std::optional<std::vector<uint8_t>> UdpPc::Receive(int timeoutMs) {
    // Any result from WaitAny other than 0, a time-out included, yields no datagram.
    if (platform::WaitAny({}, {socket_.fd()}, timeoutMs) != 0) return std::nullopt;
    // 65536 bytes can hold any UDP datagram.
    std::vector<uint8_t> buffer(65536);
    platform::Endpoint from;
    bool truncated = false;
    int error = 0;
    ssize_t n = socket_.RecvFrom(buffer.data(), buffer.size(), from, &truncated, &error);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

std::optional<proto::RegisterResp> UdpPc::Register(std::vector<std::vector<uint8_t>>* before) {
    // A 5 s deadline with kRegisterRetryMs = 2000 sends at about 0, 2 and 4 s, so there are at
    // most three rounds.
    const auto end = Clock::now() + std::chrono::seconds(5);
    auto next = Clock::now();
    while (Clock::now() < end) {
        // Sent again while unanswered, as a client does. A PC that has no
        // address yet sends two at once, since the server answers a new PC
        // only at its second Register; a known PC gets one answer per
        // Register, so one is sent, and no answer is left over for later.
        if (Clock::now() >= next) {
            if (pc_.ip == 0) Send(RegisterPacket(pc_));
            Send(RegisterPacket(pc_));
            next = Clock::now() + std::chrono::milliseconds(kRegisterRetryMs);
        }
        // Receiving in 50 ms slices keeps both the resend schedule and the deadline checked.
        auto packet = Receive(50);
        if (!packet) continue;
        if (proto::CommandOf(*packet) == proto::kRegisterResp) {
            proto::RegisterResp resp;
            if (!proto::ParseRegisterResp(*packet, resp)) {
                ADD_FAILURE() << "malformed RegisterRESP";
                return std::nullopt;
            }
            // Storing the assigned address makes later calls send a single Register.
            pc_.ip = resp.virtualIp;
            return resp;
        }
        // Datagrams other than a RegisterRESP are kept in arrival order when `before` is given and
        // dropped otherwise.
        if (before) before->push_back(*packet);
    }
    ADD_FAILURE() << "no RegisterRESP for " << pc_.nickname;
    return std::nullopt;
}

}  // namespace lumo::server::test
