// The lumo program itself: console run, restart cycle, SIGTERM, and the
// service install and removal through the built-in supervisor.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.h"
#include "platform/service.h"

// Declared here so SetUp can copy the test's own environment into the child's list.
extern char** environ;

namespace lumo::client::testing {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened leaves the stream failed, so the two iterators compare equal and
// the result is an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The next search starts one character after the last match, so overlapping matches count: "aa" in
// "aaa" gives 2.
size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A lumo installation in a temporary directory: registry, logs and pid files.
class Installation : public ::testing::Test {
protected:
    // The root is named after the test's pid and wiped first, so leftovers from an earlier run
    // with the same pid cannot leak in. The registry points lumo at the test's Socket, which never
    // answers unless a test makes it.
    void SetUp() override {
        root_ = ::testing::TempDir() + "/lumo-prog-" + std::to_string(::getpid());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        platform::Registry reg(root_ + "/etc/lumo");
        reg.SetString(kConfigKey, "serverAddr", "127.0.0.1");
        reg.SetDword(kConfigKey, "serverPort", server_.port());
        reg.SetString(kConfigKey, "nickname", "tester");
        // The overrides come before the inherited entries in env_, so a lookup that takes the
        // first match sees the test's values.
        env_ = {"LUMO_ROOT=" + root_, "LUMO_DATA_DIR=" + root_, "LUMO_ADAPTER=memory",
                "LUMO_LAN_IP=127.0.0.31", "LUMO_SERVICE_PORT=" + std::to_string(FreePort())};
        for (char** e = environ; *e; ++e) env_.emplace_back(*e);
    }
    // Only a child still recorded in child_ is killed and reaped; tests that already waited for it
    // reset child_ to 0.
    void TearDown() override {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
        std::filesystem::remove_all(root_);
    }
    // Port 0 lets the system choose. The port is free when it is read, but nothing holds it for
    // lumo afterwards.
    static uint16_t FreePort() {
        platform::UdpSocket s = platform::UdpSocket::Bind(platform::kLoopback, 0);
        return s.LocalPort();
    }
    // argv and envp point into the strings of args and env_, which stay alive until posix_spawn
    // returns. Each child's stderr is appended to the same stderr.txt, so output from several runs
    // in one test piles up there. EXPECT rather than ASSERT is used because the helper returns a
    // value; on failure the returned pid is 0.
    pid_t Spawn(std::vector<std::string> args) {
        args.insert(args.begin(), LUMO_PROGRAM);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, (root_ + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        EXPECT_EQ(posix_spawn(&pid, LUMO_PROGRAM, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    // A child ended by a signal yields -1, never an exit code.
    int Run(std::vector<std::string> args) {
        pid_t pid = Spawn(std::move(args));
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Each poll rereads the whole log and counts every occurrence of the text, so `times` asks for
    // the nth appearance, not a new one.
    bool WaitLog(const std::string& text, size_t times, std::chrono::seconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (Occurrences(ReadFile(root_ + "/lumo.log"), text) >= times) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::string root_;
    std::vector<std::string> env_;
    Socket server_;
    // Set only for a child the test leaves running; 0 means there is nothing for TearDown to kill.
    pid_t child_ = 0;
};

// The server never answers, so lumo sends its Registers, gives up and restarts within the process.
// The test then checks the log lines of that cycle and a clean exit on SIGTERM.
TEST_F(Installation, ConsoleRunRegistersRestartsWhenTheServerIsSilentAndEndsOnSigterm) {
    const auto start = std::chrono::steady_clock::now();
    child_ = Spawn({});
    auto first = server_.ReceiveCommand(proto::kRegister, 5000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes.size(), 46u);
    auto second = server_.ReceiveCommand(proto::kRegister, 5000);
    ASSERT_TRUE(second);
    proto::Register r;
    ASSERT_TRUE(proto::ParseRegister(second->bytes, r));
    EXPECT_EQ(r.nickname, "tester");
    EXPECT_EQ(r.lanIp, MakeIpv4(127, 0, 0, 31));

    // The failure message prints the whole log to show how far lumo got.
    ASSERT_TRUE(WaitLog("Service restart.\r\n", 1, 30s)) << ReadFile(root_ + "/lumo.log");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 17s);
    ASSERT_TRUE(WaitLog("socket created at port: ", 2, 5s));
    std::string log = ReadFile(root_ + "/lumo.log");
    // The server line appears once even though a socket was created twice, so the restart does not
    // log it again.
    EXPECT_EQ(Occurrences(log, "server IP: 127.0.0.1 : " + std::to_string(server_.port()) + " <0>\r\n"), 1u);
    EXPECT_EQ(Occurrences(log, "Service need restart...\r\n"), 1u);
    // The first line reaches only the console, before the file is open.
    EXPECT_EQ(Occurrences(log, "Service_Start...\r\n"), 0u);
    EXPECT_EQ(Occurrences(ReadFile(root_ + "/stderr.txt"), "Service_Start...\r\n"), 1u);

    ::kill(child_, SIGTERM);
    int status = 0;
    // child_ is cleared once it is reaped, so TearDown does not signal a pid that may have been
    // reused.
    ASSERT_EQ(::waitpid(child_, &status, 0), child_);
    child_ = 0;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Occurrences(ReadFile(root_ + "/lumo.log"), "Service EXIT.\r\n"), 1u);
}

// LUMO_ROOT is also set in the test process, so the supervisor queried here is pointed at the same
// root as the installed service.
TEST_F(Installation, InstallAndRemoveThroughTheSupervisor) {
    ::setenv("LUMO_ROOT", root_.c_str(), 1);
    ASSERT_EQ(Run({"-INSTALL"}), 0) << ReadFile(root_ + "/stderr.txt");
    auto manager = platform::ServiceManager::Supervisor();
    EXPECT_EQ(manager->Query("Lumo"), platform::ServiceState::kRunning);
    EXPECT_TRUE(server_.ReceiveCommand(proto::kRegister, 5000));
    ASSERT_EQ(Run({"-remove"}), 0);
    EXPECT_EQ(manager->Query("Lumo"), platform::ServiceState::kNotInstalled);
    EXPECT_TRUE(WaitLog("Service EXIT.\r\n", 1, 5s));
    // Removing again, once nothing is installed, must fail.
    EXPECT_NE(Run({"-remove"}), 0);
    ::unsetenv("LUMO_ROOT");
}

// Switching the adapter to tap makes lumo look for a real interface; the expected exit code is 4,
// with its log line written within a second.
TEST_F(Installation, HelpAndAMissingAdapter) {
    EXPECT_EQ(Run({"--help"}), 0);
    EXPECT_EQ(Run({"-h", "-install"}), 0);  // help wins over everything
    for (auto& e : env_)
        if (e == "LUMO_ADAPTER=memory") e = "LUMO_ADAPTER=tap";
    // No TAP interface carries the adapter's alias in this namespace.
    EXPECT_EQ(Run({}), 4);
    EXPECT_TRUE(WaitLog("虚拟网卡驱动未安装.\r\n", 1, 1s));
}

}  // namespace
}  // namespace lumo::client::testing
