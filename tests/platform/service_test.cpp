// The supervisor against real processes: a helper program installed as a
// service under a temporary LUMO_ROOT. The test process is a child
// subreaper, so the detached services become its children when they end and
// are reaped here: nothing outlives a test.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/service_managers.h"

namespace lumo::platform {
namespace {

namespace fs = std::filesystem;

// The record directory uses the lowercased form of this name, as the lumotest paths below expect.
const char* const kName = "LumoTest";

// True for any kind of filesystem entry.
bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Yields an empty string when the file cannot be opened.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in the buffer itself, so pattern then holds the created
        // directory's path.
        char pattern[] = "/tmp/lumo-service-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ::setenv("LUMO_ROOT", root_.c_str(), 1);
        // This must be set before any service is started, or detached services would be reparented
        // elsewhere and ReapAll could not collect them.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // The manager is created only after LUMO_ROOT points at the temporary root that the run
        // and services directories are inspected under.
        manager_ = ServiceManager::Supervisor();
    }

    void TearDown() override {
        // Whatever a failed test left running is killed, and every process
        // that ended is reaped; then there must be no child left.
        for (const char* suffix : {".pid", ".start"}) {
            // With the error code, a missing run directory gives an empty loop instead of
            // throwing.
            for (const auto& entry : fs::directory_iterator(RunDir(), ignore_)) {
                if (entry.path().extension() != suffix) continue;
                if (auto p = ReadProcessFile(entry.path()); p && IsAlive(*p)) {
                    ADD_FAILURE() << "left running: " << entry.path();
                    ::kill(p->pid, SIGKILL);
                }
            }
        }
        // waitpid returns -1 only when the process has no children at all; 0 would mean one is
        // still running.
        ReapAll();
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child process is left";
        ::unsetenv("LUMO_ROOT");
        fs::remove_all(root_, ignore_);
    }

    // Reaps every child; waits (bounded) for those still running.
    void ReapAll() {
        // At most 500 rounds of 10 ms, so about 5 s. The loop ends early once waitpid reports no
        // children, and it skips the sleep after each reaped child.
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            pid_t r = ::waitpid(-1, &status, WNOHANG);
            if (r < 0) return;
            if (r > 0) {
                // Raw wait statuses are kept so tests can check how each program ended.
                exits_.push_back(status);
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The helper receives the service name first, then any extra options. LumoAdapter is never
    // created here, so each install also shows that a dependency which is not a service does not
    // block it.
    ServiceConfig Config(std::vector<std::string> extra = {}) {
        ServiceConfig c;
        c.name = kName;
        c.displayName = "Lumo test service";
        c.program = LUMO_SERVICE_HELPER;
        c.arguments = {kName};
        c.arguments.insert(c.arguments.end(), extra.begin(), extra.end());
        c.dependencies = {"LumoAdapter"};
        return c;
    }

    // Polls the state every 10 ms for at most 10 s.
    bool WaitForState(const std::string& name, ServiceState want) {
        // 1000 rounds of 10 ms gives the 10 s bound; on timeout it returns false so the test fails
        // instead of hanging.
        for (int i = 0; i < 1000; ++i) {
            if (manager_->Query(name) == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Empty when the pid file is missing or cannot be parsed.
    std::optional<ProcessId> Running(const std::string& name = kName) {
        return ReadProcessFile(JoinPath(RunDir(), name + ".pid"));
    }

    // Lets a helper blocked in opening `fifo` go on.
    static bool OpenGate(const std::string& fifo) {
        // A write-only non-blocking open of a FIFO fails until a reader has it open, so this
        // retries until the helper is waiting. Opening and closing then completes the helper's
        // blocking open.
        for (int i = 0; i < 1000; ++i) {
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string MakeFifo(const std::string& name) {
        std::string path = JoinPath(root_, name);
        // A failure is reported, but the path is still returned so the test can run on.
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    }

    std::string root_;
    std::error_code ignore_;
    std::unique_ptr<ServiceManager> manager_;
    std::vector<int> exits_;
};

TEST_F(ServiceTest, InstallRunsTheProgramWithItsArguments) {
    std::string argsFile = JoinPath(root_, "args");
    // "two words" checks that an argument containing a space arrives as a single argument.
    ASSERT_TRUE(InstallService(*manager_, Config({"--args-out", argsFile, "two words"})));
    EXPECT_EQ(manager_->Query(kName), ServiceState::kRunning);
    auto running = Running();
    ASSERT_TRUE(running);
    EXPECT_TRUE(IsAlive(*running));
    // The helper writes one argument per line.
    EXPECT_EQ(ReadAll(argsFile), std::string(kName) + "\n--args-out\n" + argsFile + "\ntwo words\n");
    // The record is a readable text file in the store.
    std::string record = ReadAll(JoinPath(ServicesDir(), "lumotest/values"));
    EXPECT_NE(record.find(LUMO_SERVICE_HELPER), std::string::npos) << record;
    EXPECT_NE(record.find("LumoAdapter"), std::string::npos) << record;
    EXPECT_TRUE(RemoveService(*manager_, kName));
}

TEST_F(ServiceTest, StopAndStartAgain) {
    ASSERT_TRUE(InstallService(*manager_, Config()));
    auto first = Running();
    ASSERT_TRUE(first);

    // Start refuses a service that is already running.
    EXPECT_FALSE(manager_->Start(kName)) << "already running";
    EXPECT_TRUE(StopAndWait(*manager_, kName));
    EXPECT_EQ(manager_->Query(kName), ServiceState::kStopped);
    EXPECT_FALSE(IsAlive(*first));
    EXPECT_FALSE(Running()) << "the program removes its pid file";
    EXPECT_FALSE(manager_->Stop(kName)) << "not running";

    EXPECT_TRUE(StartAndWait(*manager_, kName));
    auto second = Running();
    ASSERT_TRUE(second);
    // The restarted service has a new ProcessId, which holds a pid and its start time.
    EXPECT_NE(*second, *first);
    EXPECT_TRUE(RemoveService(*manager_, kName));
}

TEST_F(ServiceTest, PendingStatesWhileTheProgramStartsAndStops) {
    std::string startGate = MakeFifo("start"), stopGate = MakeFifo("stop");
    // Create only records the service; nothing runs until Start.
    ASSERT_TRUE(manager_->Create(Config({"--start-gate", startGate, "--stop-gate", stopGate})));
    EXPECT_EQ(manager_->Query(kName), ServiceState::kStopped);

    ASSERT_TRUE(manager_->Start(kName));
    // Start returns while the helper is still blocked on the start gate, so the state is caught in
    // start-pending.
    EXPECT_EQ(manager_->Query(kName), ServiceState::kStartPending);
    ASSERT_TRUE(OpenGate(startGate));
    EXPECT_TRUE(WaitForState(kName, ServiceState::kRunning));

    ASSERT_TRUE(manager_->Stop(kName));
    // Stop returns while the helper is blocked on the stop gate, which keeps the stop-pending
    // state observable for the checks that follow.
    EXPECT_EQ(manager_->Query(kName), ServiceState::kStopPending);
    EXPECT_FALSE(manager_->Start(kName)) << "no start while stopping";
    EXPECT_FALSE(manager_->Delete(kName)) << "no delete while the program lives";
    ASSERT_TRUE(OpenGate(stopGate));
    EXPECT_TRUE(WaitForState(kName, ServiceState::kStopped));
    EXPECT_TRUE(manager_->Delete(kName));
}

TEST_F(ServiceTest, RemoveStopsTheProgramAndDeletesTheRecord) {
    ASSERT_TRUE(InstallService(*manager_, Config()));
    auto running = Running();
    ASSERT_TRUE(running);
    EXPECT_TRUE(RemoveService(*manager_, kName));
    EXPECT_FALSE(IsAlive(*running));
    EXPECT_EQ(manager_->Query(kName), ServiceState::kNotInstalled);
    // Removal deletes the record directory, named by the lowercased service name.
    EXPECT_FALSE(Exists(JoinPath(ServicesDir(), "lumotest")));
    ReapAll();
    // Exactly one child ended, and its normal exit with status 0 shows that the stop request ended
    // the helper rather than a kill.
    ASSERT_EQ(exits_.size(), 1u);
    EXPECT_TRUE(WIFEXITED(exits_[0]) && WEXITSTATUS(exits_[0]) == 0) << "ended by its stop event";
}

TEST_F(ServiceTest, SigtermEndsTheProgram) {
    ASSERT_TRUE(InstallService(*manager_, Config()));
    auto running = Running();
    ASSERT_TRUE(running);
    // The signal goes straight to the process, bypassing the manager.
    ASSERT_EQ(::kill(running->pid, SIGTERM), 0);
    EXPECT_TRUE(WaitForState(kName, ServiceState::kStopped));
    ReapAll();
    ASSERT_EQ(exits_.size(), 1u);
    EXPECT_TRUE(WIFEXITED(exits_[0]) && WEXITSTATUS(exits_[0]) == 0);
    EXPECT_FALSE(Running());
    EXPECT_TRUE(manager_->Delete(kName));
}

TEST_F(ServiceTest, SecondInstallOfTheSameNameFails) {
    ASSERT_TRUE(InstallService(*manager_, Config()));
    auto running = Running();
    ServiceConfig again = Config();
    EXPECT_FALSE(InstallService(*manager_, again));
    again.name = "LUMOTEST";  // service names ignore case
    EXPECT_FALSE(InstallService(*manager_, again));
    EXPECT_EQ(manager_->Query("lumotest"), ServiceState::kRunning);
    // The failed reinstalls leave the first install's process untouched.
    EXPECT_EQ(Running(), running);
    EXPECT_TRUE(RemoveService(*manager_, "lumoTEST"));
}

TEST_F(ServiceTest, UnknownServices) {
    // Besides an unknown name, these are an empty name, a parent-directory path, a hidden name and
    // a name with a slash.
    for (const char* name : {"Nothing", "", "../etc", ".hidden", "a/b"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(RemoveService(*manager_, name));
        EXPECT_FALSE(manager_->Start(name));
        EXPECT_FALSE(manager_->Stop(name));
        EXPECT_FALSE(manager_->Delete(name));
        EXPECT_EQ(manager_->Query(name), ServiceState::kNotInstalled);
        ServiceConfig c = Config();
        c.name = name;
        // "Nothing" is a valid name, so Create would succeed and install it; only the malformed
        // names must be refused.
        if (std::string(name) != "Nothing") {
            EXPECT_FALSE(manager_->Create(c));
        }
    }
}

TEST_F(ServiceTest, ProgramThatCannotRun) {
    ServiceConfig c = Config();
    c.program = JoinPath(root_, "missing-program");
    // Install fails but the record created before the start attempt remains, so the state is
    // stopped rather than not-installed, and RemoveService still has to clean it up.
    EXPECT_FALSE(InstallService(*manager_, c));
    EXPECT_EQ(manager_->Query(kName), ServiceState::kStopped);
    EXPECT_TRUE(RemoveService(*manager_, kName));
}

TEST_F(ServiceTest, ReusedPidIsNotTakenForTheService) {
    ASSERT_TRUE(manager_->Create(Config()));
    ASSERT_TRUE(MakeDirs(RunDir()));
    auto self = Self();
    ASSERT_TRUE(self);
    // A live process with the recorded pid, but started at another time.
    ProcessId stale{self->pid, self->startTime + 1};
    ASSERT_TRUE(WriteProcessFile(JoinPath(RunDir(), std::string(kName) + ".pid"), stale));
    EXPECT_EQ(manager_->Query(kName), ServiceState::kStopped);
    // Stop must return false here, since signalling the pid would hit the test process itself.
    EXPECT_FALSE(manager_->Stop(kName)) << "must not signal an unrelated process";
    EXPECT_TRUE(manager_->Delete(kName));
}

TEST_F(ServiceTest, DependencyThatIsAServiceStartsFirst) {
    ServiceConfig base = Config();
    base.name = "LumoBase";
    base.arguments = {"LumoBase"};
    // The base service is only created, so it runs only if installing top starts it as a
    // dependency.
    ASSERT_TRUE(manager_->Create(base));
    ServiceConfig top = Config();
    top.dependencies = {"LumoAdapter", "LumoBase"};
    ASSERT_TRUE(InstallService(*manager_, top));
    EXPECT_TRUE(WaitForState("LumoBase", ServiceState::kRunning));
    EXPECT_TRUE(RemoveService(*manager_, kName));
    EXPECT_TRUE(RemoveService(*manager_, "LumoBase"));
}

TEST_F(ServiceTest, ServiceRunWritesPidFileAndTurnsSignalsIntoStop) {
    Event stop;
    {
        // While in scope, ServiceRun writes this process's pid file and makes SIGTERM and SIGINT
        // set the event. On leaving scope it removes the file and restores the default SIGTERM
        // action, as the checks after the block show.
        ServiceRun run("InProcess", stop);
        EXPECT_EQ(Running("InProcess"), Self());
        ASSERT_EQ(::raise(SIGTERM), 0);
        EXPECT_TRUE(stop.IsSet());
        // Resetting first makes the next check prove that SIGINT sets the event by itself.
        stop.Reset();
        ASSERT_EQ(::raise(SIGINT), 0);
        EXPECT_TRUE(stop.IsSet());
    }
    EXPECT_FALSE(Running("InProcess"));
    struct sigaction now;
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "the handler is restored";
}

// A valid text is a positive pid and a start value separated by one space and ended by a newline.
// A missing newline, a zero or negative pid, stray characters, trailing text, a double space or an
// overflowing number are all rejected.
TEST(ProcessIdText, ParsesOnlyWholeLines) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"123 456\n", true}, {"123 456", false},  {"", false},        {"\n", false},
        {"-1 5\n", false},   {"0 5\n", false},    {"12a 4\n", false}, {"1 2\n3", false},
        {"1  2\n", false},   {"1 99999999999999999999999\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = ParseProcessId(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok);
        if (parsed) {
            // Each accepted text must format back to the same bytes.
            EXPECT_EQ(FormatProcessId(*parsed), c.text);
        }
    }
}

TEST(SystemdUnit, QuotesTheCommandAndOrdersAfterUnits) {
    ServiceConfig c;
    c.name = "LumoServer";
    c.displayName = "Server 100% \"ready\"";
    c.program = "/opt/lumo dir/LumoServer";
    c.arguments = {"-service", "-5000", "$HOME", "a\\b"};
    c.dependencies = {"LumoAdapter", "network-online"};
    // The set passed here names the dependencies that are units: network-online gains After and
    // Wants lines with a .service suffix, while LumoAdapter is left out. In the expected text the
    // percent and dollar signs are doubled, every ExecStart word is quoted, and the backslash is
    // doubled inside its quotes.
    EXPECT_EQ(SystemdUnitText(c, {"network-online"}),
              "[Unit]\n"
              "Description=Server 100%% \"ready\"\n"
              "After=network-online.service\n"
              "Wants=network-online.service\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "ExecStart=\"/opt/lumo dir/LumoServer\" \"-service\" \"-5000\" \"$$HOME\" \"a\\\\b\"\n"
              "Restart=no\n"
              "TimeoutStopSec=30\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
}

}  // namespace
}  // namespace lumo::platform
