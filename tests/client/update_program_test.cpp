// Self-update through the real programs: LumoServer offers a newer signed
// lumo from its data directory; a copy of the lumo program, stamped with a
// key made for the test and an older build version by objcopy, registers,
// reports its versions, fetches the file, proves it, writes it beside itself
// as "newlumo" and starts the "lumoInstall" it finds there (a script that
// notes its arguments) with "/update".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/whole_file.h"
#include "client/config.h"
#include "protocol/build_version.h"
#include "protocol/update_signature.h"
#include "tests/elf_image.h"
#include "tests/server/server_process.h"

namespace lumo::client {
namespace {

using namespace std::chrono_literals;

// The result of ReadWholeFile is not checked; the text is whatever `bytes` holds afterwards, up to
// 64 MiB.
std::string ReadText(const std::string& path) {
    std::vector<uint8_t> bytes;
    platform::ReadWholeFile(path, 64u << 20, &bytes, nullptr);
    return {bytes.begin(), bytes.end()};
}

class UpdateProgram : public ::testing::Test {
protected:
    // A fresh key pair for each test; the public half is stamped into the lumo copy, and the
    // secret signs the offered file.
    void SetUp() override {
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(bin_);
        std::filesystem::create_directories(serverDir_);
        ASSERT_TRUE(GenerateSigningKey(secret_, key_));
    }
    // lumo is stopped before the server, then the whole tree goes.
    void TearDown() override {
        Stop();
        if (server_) server_->Stop();
        std::filesystem::remove_all(root_);
    }
    // An ASSERT inside a helper only leaves the helper; the calling test goes on unless it checks
    // HasFatalFailure.
    void Write(const std::string& path, std::span<const uint8_t> bytes, unsigned mode = 0644) {
        ASSERT_TRUE(platform::WriteFileAtomically(path, bytes, mode, nullptr));
    }
    void WriteText(const std::string& path, const std::string& text, unsigned mode = 0644) {
        Write(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), mode);
    }
    // A copy of the lumo program with this key and build version.
    void InstallLumo(const UpdateKey& key, uint32_t version) {
        WriteText(root_ + "/key", std::string(key.begin(), key.end()));
        // Little-endian: 0x00010001 becomes the bytes 01 00 01 00.
        const uint8_t v[4] = {static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8),
                              static_cast<uint8_t>(version >> 16), static_cast<uint8_t>(version >> 24)};
        Write(root_ + "/version", v);
        // objcopy writes a modified copy into bin_, leaving LUMO_PROGRAM unchanged; the copy must
        // sit in bin_ because lumo writes newlumo beside itself.
        ASSERT_EQ(platform::RunProgram({"objcopy", "--update-section", std::string(kUpdateKeySection) + "=" + root_ + "/key",
                                        "--update-section", std::string(kVersionSection) + "=" + root_ + "/version",
                                        LUMO_PROGRAM, bin_ + "/lumo"}),
                  0);
        // The installer notes how it was started.
        WriteText(bin_ + "/lumoInstall", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/installer-args\"\n", 0755);
    }
    // The server offers files from serverDir_, where the test has already written the signed lumo.
    void StartServer() {
        server_ = std::make_unique<server::test::ServerProcess>(serverDir_);
        ASSERT_TRUE(server_->Start(server::test::FreeUdpPort())) << server_->OutputText();
    }
    // Runs the copy in its console mode with an in-memory adapter.
    void StartLumo() {
        platform::Registry registry(root_ + "/etc/lumo");
        registry.SetString(kConfigKey, "serverAddr", "127.0.0.1");
        registry.SetDword(kConfigKey, "serverPort", server_ ? server_->port() : 9);
        // The variables are set in the test process itself and remain set after the test.
        for (const auto& [name, value] :
             {std::pair<const char*, std::string>{"LUMO_ROOT", root_}, {"LUMO_DATA_DIR", root_},
              {"LUMO_ADAPTER", "memory"}, {"LUMO_LAN_IP", "127.0.0.32"},
              {"LUMO_SERVICE_PORT", std::to_string(server::test::FreeUdpPort())}})
            ::setenv(name, value.c_str(), 1);
        int error = 0;
        // The copy's console output goes to lumo.out; on failure the error number is printed.
        lumo_ = platform::SpawnDetached({bin_ + "/lumo"}, root_ + "/lumo.out", &error);
        ASSERT_TRUE(lumo_) << error;
    }
    // SIGTERM first, up to 1000 × 10 ms = 10 s for a clean exit, then SIGKILL; resetting lumo_
    // makes a second call, such as the one in TearDown, do nothing.
    void Stop() {
        if (!lumo_) return;
        ::kill(lumo_->pid, SIGTERM);
        for (int i = 0; i < 1000 && platform::IsAlive(*lumo_); ++i) std::this_thread::sleep_for(10ms);
        if (platform::IsAlive(*lumo_)) ::kill(lumo_->pid, SIGKILL);
        lumo_.reset();
    }
    // After the deadline `done` is checked once more, so a condition met during the last sleep
    // still counts.
    bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (done()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return done();
    }
    std::string Log() { return ReadText(root_ + "/lumo.log"); }

    // Member initialisers run before SetUp, so root_ and the paths built from it are ready there.
    std::string root_ = ::testing::TempDir() + "/lumo-update-" + std::to_string(::getpid());
    std::string bin_ = root_ + "/bin";
    std::string serverDir_ = root_ + "/server";
    SigningSecret secret_{};
    UpdateKey key_{};
    std::unique_ptr<server::test::ServerProcess> server_;
    std::optional<platform::ProcessId> lumo_;
};

// The offered image is signed with the test's secret and carries kNew; the installed copy holds
// kOld and the matching key.
TEST_F(UpdateProgram, ANewerSignedLumoIsFetchedWrittenBesideTheProgramAndHandedToTheInstaller) {
    constexpr uint32_t kOld = 0x00010001, kNew = 0x00010002;
    const auto offered = SignImage(lumo::testing::MakeElfImage(kNew, 6000), secret_);
    Write(serverDir_ + "/lumo", offered, 0755);
    InstallLumo(key_, kOld);
    StartServer();
    StartLumo();
    // Registration takes two Registers, the first VersionReport goes out 20 s
    // after the start.
    ASSERT_TRUE(WaitFor([&] { return platform::PathExists(bin_ + "/installer-args"); }, 60s)) << Log();
    // echo ends its line, hence the newline.
    EXPECT_EQ(ReadText(bin_ + "/installer-args"), "/update\n");
    std::vector<uint8_t> written;
    ASSERT_TRUE(platform::ReadWholeFile(bin_ + "/newlumo", 1 << 20, &written, nullptr));
    EXPECT_EQ(written, offered);
    struct stat st {};
    ASSERT_EQ(::stat((bin_ + "/newlumo").c_str(), &st), 0);
    // The file is written executable, with mode 0755 like the one the server offered.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    const std::string log = Log();
    // 65537 is kOld, 0x00010001.
    EXPECT_NE(log.find("FileVersion: lumo(65537), lumoSh(0)\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Update key: " + KeyHex(key_) + "\r\n"), std::string::npos);
    EXPECT_NE(log.find("Updating file(1): lumo\r\n"), std::string::npos);
    EXPECT_NE(log.find("Update file OK(1/1): lumo\r\n"), std::string::npos);
    EXPECT_NE(log.find("Update files....(0)\r\n"), std::string::npos);
}

// No server is started; the refusal must be logged within 20 s, with nothing to answer.
TEST_F(UpdateProgram, WithoutAKeyUpdatesAreRefusedFromTheStart) {
    InstallLumo(UpdateKey{}, 0x00010001);
    StartLumo();
    ASSERT_TRUE(WaitFor([&] { return Log().find("Update: this build has no update key; updates are refused\r\n") !=
                                     std::string::npos; },
                        20s))
        << Log();
}

}  // namespace
}  // namespace lumo::client
