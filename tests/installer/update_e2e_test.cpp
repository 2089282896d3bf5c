// The real client service updated to a copy of itself with a newer build
// version, against the real server on loopback (the service with its
// in-memory adapter): the new service registers and stays; with the server
// away it cannot register, and the previous program comes back and runs.
#include <cstdlib>
#include <memory>

#include "shell/core/service_link.h"
#include "tests/installer/installer_fixture.h"
#include "tests/server/server_process.h"

namespace lumo::installer_test {
namespace {

class RealUpdate : public Installer {
protected:
    void SetUp() override {
        Installer::SetUp();
        fs::create_directories(tmp_ + "/server");
        server_ = std::make_unique<server::test::ServerProcess>(tmp_ + "/server");
        serverPort_ = server::test::FreeUdpPort();
        ASSERT_TRUE(server_->Start(serverPort_));
        platform::Registry settings = platform::Registry::System();
        ASSERT_TRUE(settings.SetString("software/Lumo", "serverAddr", "127.0.0.1"));
        ASSERT_TRUE(settings.SetDword("software/Lumo", "serverPort", serverPort_));
        ASSERT_TRUE(settings.SetString("software/Lumo", "nickname", "tester"));
        // The real service under the sanitizers on a busy machine takes
        // seconds to start and register.
        ::setenv("LUMO_UPDATE_TIMEOUT", "30", 1);
        ::setenv("LUMO_ADAPTER", "memory", 1);
        ::setenv("LUMO_LAN_IP", "127.0.0.31", 1);
        ::unsetenv("LUMO_DATA_DIR");
        AddProgram("lumo", kOld, LUMO_CLIENT);
        AddProgram("newlumo", kNew, LUMO_CLIENT);
        platform::ServiceConfig config{"Lumo", "Lumo", dir_ + "/lumo", {"-service"}, {"LumoAdapter"}};
        ASSERT_TRUE(platform::InstallService(*platform::ServiceManager::Supervisor(), config));
        ASSERT_TRUE(Registered(20000)) << ReadAll(dir_ + "/lumo.log");
    }
    void TearDown() override {
        server_.reset();
        Installer::TearDown();
    }

    // True once the running service reports a virtual IP, within `timeoutMs`.
    bool Registered(int timeoutMs) {
        shell::ServiceLink link({platform::kLoopback, static_cast<uint16_t>(std::atoi(std::getenv("LUMO_SERVICE_PORT")))});
        if (!link.Open()) return false;
        shell::ServiceEvents ignore;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            link.SendHello("tester");
            link.WaitAndReceive(ignore, 500);
            if (link.connected()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    std::unique_ptr<server::test::ServerProcess> server_;
    uint16_t serverPort_ = 0;
};

TEST_F(RealUpdate, NewServiceRegistersAndStays) {
    ASSERT_EQ(Run({"/update"}), 0) << UpdateLog();
    EXPECT_EQ(Version("lumo"), kNew);
    EXPECT_FALSE(fs::exists(dir_ + "/newlumo"));
    EXPECT_FALSE(fs::exists(dir_ + "/lumo.prev"));
    EXPECT_NE(UpdateLog().find("registered, virtual IP 10.0.0."), std::string::npos) << UpdateLog();
    EXPECT_NE(UpdateLog().find("lumo: 65537, 65538\r\n"), std::string::npos) << UpdateLog();
    EXPECT_EQ(ServiceState(), platform::ServiceState::kRunning);
    EXPECT_TRUE(Registered(10000));
}

TEST_F(RealUpdate, NewServiceThatCannotRegisterIsUndone) {
    ASSERT_EQ(server_->Stop(), 0);
    ::setenv("LUMO_UPDATE_TIMEOUT", "4", 1);
    EXPECT_EQ(Run({"/update"}), 4) << UpdateLog();
    EXPECT_EQ(Version("lumo"), kOld);
    EXPECT_FALSE(fs::exists(dir_ + "/newlumo"));
    EXPECT_FALSE(fs::exists(dir_ + "/lumo.prev"));
    EXPECT_NE(UpdateLog().find("did not register within 4 s"), std::string::npos) << UpdateLog();
    EXPECT_EQ(ServiceState(), platform::ServiceState::kRunning);
    // The previous service finds the server once it is back.
    ASSERT_TRUE(server_->Start(serverPort_));
    EXPECT_TRUE(Registered(20000)) << ReadAll(dir_ + "/lumo.log");
}

}  // namespace
}  // namespace lumo::installer_test
