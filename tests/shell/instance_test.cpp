// One lumoSh per user desktop, with real processes: a second start brings
// the first one's window up and exits; the installer's commands 125 and 126
// reach the running shell over its local socket; a lock left by a shell that
// died does not keep the next one out. The service "Lumo" is a stand-in run
// by the built-in supervisor; the shell's link goes to a fake service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "child_process.h"
#include "fake_service.h"
#include "fixtures.h"
#include "platform/service.h"
#include "shell/core/settings.h"

namespace lumo::testing {
namespace {

class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root_ + "/runtime");
        ::chmod((root_ + "/runtime").c_str(), 0700);
        platform::Registry::System().SetString(shell::kSettingsKey, "nickname", "alice");
        fake_.SetState(LabState());
        ASSERT_TRUE(supervisor_->Create({shell::kServiceName, "Lumo", FAKE_LUMO_PATH, {}, {}}));
    }
    void TearDown() override {
        platform::StopAndWait(*supervisor_, shell::kServiceName);
    }

    std::vector<std::string> Env() {
        return {"LUMO_ROOT=" + root_, "HOME=" + root_, "XDG_RUNTIME_DIR=" + root_ + "/runtime",
                "QT_QPA_PLATFORM=offscreen"};
    }
    std::unique_ptr<ChildProcess> StartShell() {
        return std::make_unique<ChildProcess>(LUMOSH_PATH,
                                              std::vector<std::string>{"--test-hooks", "--no-tray", "--service",
                                                                       fake_.address()},
                                              Env());
    }
    ChildProcess::Result Send(const std::string& command) {
        return RunProcess(LUMOSH_PATH, {"--send", command}, Env(), 20000);
    }
    // Waits until the running shell's state holds `text`.
    bool StateHas(const std::string& text, int seconds = 15) {
        for (int i = 0; i < seconds * 10; ++i) {
            if (Send("state").out.find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    bool ServiceRunning() { return supervisor_->Query(shell::kServiceName) == platform::ServiceState::kRunning; }
    size_t StopServices() {
        size_t n = 0;
        for (const auto& c : fake_.Commands()) n += proto::CommandOf(c) == proto::kStopService;
        return n;
    }

    TestRoot scope_{"instance"};
    const std::string root_ = scope_.path();
    FakeService fake_;
    std::unique_ptr<platform::ServiceManager> supervisor_ = platform::ServiceManager::Supervisor();
};

TEST_F(InstanceTest, ASecondStartShowsTheFirstShellAndExits) {
    auto first = StartShell();
    ASSERT_TRUE(StateHas("\"connected\":true")) << first->Wait(1000).err;
    // The start-up started the service.
    EXPECT_TRUE(ServiceRunning());
    EXPECT_EQ(Send("close mainWindow").out, "ok\n");
    ASSERT_TRUE(StateHas("\"minimized\":true"));

    const auto start = std::chrono::steady_clock::now();
    auto second = RunProcess(LUMOSH_PATH, {"--no-tray", "--service", fake_.address()}, Env(), 20000);
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(StateHas("{\"name\":\"mainWindow\",\"title\":\"Rezazid ODO\"}"));
    EXPECT_EQ(Send("state").out.find("minimized"), std::string::npos);

    // 126: only the shell goes; the service keeps running.
    EXPECT_EQ(Send("126").out, "ok\n");
    EXPECT_EQ(first->Wait(15000).code, 0);
    EXPECT_TRUE(ServiceRunning());
    EXPECT_EQ(StopServices(), 0u);
    EXPECT_EQ(Send("state").code, 2);  // nobody answers now
}

TEST_F(InstanceTest, Command125StopsTheServiceAndTheShell) {
    auto shell = StartShell();
    ASSERT_TRUE(StateHas("\"connected\":true"));
    EXPECT_TRUE(ServiceRunning());
    EXPECT_EQ(Send("125").out, "ok\n");
    EXPECT_EQ(shell->Wait(40000).code, 0);
    EXPECT_EQ(StopServices(), 1u);
    EXPECT_EQ(supervisor_->Query(shell::kServiceName), platform::ServiceState::kStopped);
}

TEST_F(InstanceTest, AShellThatDiedLeavesNoLockBehind) {
    auto dead = StartShell();
    ASSERT_TRUE(StateHas("\"connected\":true"));
    dead->Signal(SIGKILL);
    dead->Wait(5000);
    auto next = StartShell();
    EXPECT_TRUE(StateHas("\"connected\":true"));
    EXPECT_EQ(Send("126").out, "ok\n");
    EXPECT_EQ(next->Wait(15000).code, 0);
}

}  // namespace
}  // namespace lumo::testing
