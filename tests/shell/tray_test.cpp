// lumoSh's tray icon on a real X display (Xvfb) with a tray host from
// Debian (trayer): the icon is embedded in the tray, and a right click on it
// opens the menu with the entries for the shell's state. Skipped where
// Xvfb, trayer or xdotool is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "child_process.h"
#include "fake_service.h"
#include "fixtures.h"
#include "platform/registry.h"
#include "shell/core/settings.h"

namespace lumo::testing {
namespace {

bool InPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Whether a tray host owns the system tray of `display`'s default screen
// (the selection _NET_SYSTEM_TRAY_S<n> of the tray protocol).
bool TrayOwned(const std::string& display) {
    int screen = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
    bool owned = false;
    if (!xcb_connection_has_error(c)) {
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
        if (atom) {
            xcb_get_selection_owner_reply_t* owner =
                xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
            owned = owner && owner->owner != XCB_NONE;
            std::free(owner);
        }
        std::free(atom);
    }
    xcb_disconnect(c);
    return owned;
}

// The tray icon's place in the shell's state: x, y, width, height.
std::optional<std::array<int, 4>> TrayGeometry(const std::string& state) {
    const std::string key = "\"trayGeometry\":[";
    const size_t at = state.find(key);
    if (at == std::string::npos) return std::nullopt;
    std::array<int, 4> g{};
    if (std::sscanf(state.c_str() + at + key.size(), "%d,%d,%d,%d]", &g[0], &g[1], &g[2], &g[3]) != 4)
        return std::nullopt;
    return g;
}

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"Xvfb", "trayer", "xdotool"})
            if (!InPath(program)) GTEST_SKIP() << program << " is not installed";
        root_ = ::testing::TempDir() + "/tray-" + std::to_string(::getpid());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ + "/runtime");
        ::chmod((root_ + "/runtime").c_str(), 0700);
        platform::Registry(root_ + "/etc/lumo").SetString(shell::kSettingsKey, "nickname", "alice");
        // Xvfb picks a free display and writes its number.
        xvfb_ = std::make_unique<ChildProcess>(
            "/usr/bin/env", std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24",
                                                     "-nolisten", "tcp"},
            std::vector<std::string>{});
        const auto lines = xvfb_->ReadLines(1, 20000);
        ASSERT_EQ(lines.size(), 1u) << "Xvfb did not start";
        display_ = ":" + lines[0];
        // The tray is there before the shell, as on a desktop whose panel
        // runs before its programs start.
        StartTray();
    }
    void StartTray() {
        trayer_ = std::make_unique<ChildProcess>(
            "/usr/bin/env", std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                                     "request", "--height", "24"},
            std::vector<std::string>{"DISPLAY=" + display_});
        ASSERT_TRUE(WaitTrayOwned(true)) << "trayer did not take the tray within 20 s";
    }
    bool WaitTrayOwned(bool owned) {
        for (int i = 0; i < 400 && TrayOwned(display_) != owned; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return TrayOwned(display_) == owned;
    }
    void TearDown() override {
        shell_.reset();
        trayer_.reset();
        xvfb_.reset();
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }

    std::vector<std::string> Env() {
        return {"DISPLAY=" + display_, "QT_QPA_PLATFORM=xcb", "LUMO_ROOT=" + root_, "HOME=" + root_,
                "XDG_RUNTIME_DIR=" + root_ + "/runtime", "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    }
    std::string State() { return RunProcess(LUMOSH_PATH, {"--send", "state"}, Env(), 20000).out; }
    // The state once `ready` holds for it, or the last one seen.
    std::string WaitState(const std::function<bool(const std::string&)>& ready, int seconds = 20) {
        std::string state;
        for (int i = 0; i < seconds * 10; ++i) {
            state = State();
            if (ready(state)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return state;
    }
    static bool InTray(const std::string& s) {
        auto g = TrayGeometry(s);
        return s.find("\"connected\":true") != std::string::npos && s.find("\"tray\":true") != std::string::npos &&
               g && (*g)[2] > 0;
    }
    std::string WaitState(const std::string& part, int seconds = 20) {
        return WaitState([&](const std::string& state) { return state.find(part) != std::string::npos; }, seconds);
    }
    // Clicks `button` on the tray icon until the state shows `part`. The
    // tray host may report the icon's place before the icon takes clicks
    // there, or move its panel once it has sized it (on a loaded machine both
    // lag), so each try reads the icon's place anew.
    std::string ClickUntil(int button, const std::string& part) {
        std::string state = State();
        for (int attempt = 0; attempt < 5; ++attempt) {
            const auto g = TrayGeometry(state);
            if (!g) return state;
            const int x = (*g)[0] + (*g)[2] / 2, y = (*g)[1] + (*g)[3] / 2;
            auto click = RunProcess("/usr/bin/env",
                                    {"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click",
                                     std::to_string(button)},
                                    Env(), 20000);
            EXPECT_EQ(click.code, 0) << click.err;
            state = WaitState(part, 6);
            if (state.find(part) != std::string::npos) break;
        }
        return state;
    }

    std::string root_;
    std::string display_;
    FakeService fake_;
    std::unique_ptr<ChildProcess> xvfb_;
    std::unique_ptr<ChildProcess> trayer_;
    std::unique_ptr<ChildProcess> shell_;
};

TEST_F(TrayTest, TheIconSitsInTheTrayAndItsMenuHoldsTheEntries) {
    fake_.SetState(LabState());
    shell_ = std::make_unique<ChildProcess>(LUMOSH_PATH,
                                            std::vector<std::string>{"--test-hooks", "--service", fake_.address()},
                                            Env());
    // Embedded in the tray: a place of its own there, the main window hidden.
    std::string state = WaitState(InTray);
    auto g = TrayGeometry(state);
    ASSERT_TRUE(g) << state;
    EXPECT_EQ(state.find("\"name\":\"mainWindow\""), std::string::npos) << state;

    // A right click opens the menu.
    state = ClickUntil(3, R"("name":"trayMenu")");
    EXPECT_NE(state.find(R"x({"entries":["Restore (&R)","Create a New Network(&C)","Join Existing Network(&E)",)x"
                         R"x("System Configuration(&F)","About(&A)...","Exit(&X)"],"name":"trayMenu")x"),
              std::string::npos)
        << state;
    RunProcess("/usr/bin/env", {"xdotool", "key", "Escape"}, Env(), 20000);

    // A left click brings the main window up.
    state = ClickUntil(1, R"("name":"mainWindow")");
    EXPECT_NE(state.find("\"name\":\"mainWindow\""), std::string::npos) << state;

    EXPECT_EQ(RunProcess(LUMOSH_PATH, {"--send", "126"}, Env(), 20000).out, "ok\n");
    EXPECT_EQ(shell_->Wait(15000).code, 0);
}

// A tray host that comes after the shell (a session that starts both at
// once): the window the shell opened without a tray stays open, and the
// icon goes into the tray when it comes.
TEST_F(TrayTest, TheIconGoesIntoATrayThatComesLater) {
    trayer_.reset();
    ASSERT_TRUE(WaitTrayOwned(false));
    fake_.SetState(LabState());
    shell_ = std::make_unique<ChildProcess>(LUMOSH_PATH,
                                            std::vector<std::string>{"--test-hooks", "--service", fake_.address()},
                                            Env());
    std::string state = WaitState(R"("connected":true)");
    EXPECT_NE(state.find(R"("tray":false)"), std::string::npos) << state;
    EXPECT_NE(state.find(R"("name":"mainWindow")"), std::string::npos) << state;

    StartTray();
    state = WaitState(InTray);
    EXPECT_TRUE(InTray(state)) << state;
    EXPECT_NE(state.find(R"("name":"mainWindow")"), std::string::npos) << state;

    EXPECT_EQ(RunProcess(LUMOSH_PATH, {"--send", "126"}, Env(), 20000).out, "ok\n");
    EXPECT_EQ(shell_->Wait(15000).code, 0);
}

}  // namespace
}  // namespace lumo::testing
