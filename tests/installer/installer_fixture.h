// The installer's test fixture: lumoInstall copied into a temporary
// installation folder, its system directories under a temporary LUMO_ROOT
// with the built-in service supervisor, programs copied in with build
// versions and a throwaway update key stamped into them and signed by that
// key as a release is, and a trace file that the stand-ins, the stand-in
// kenvar and the trace hook library append to.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service.h"
#include "platform/udp.h"
#include "platform/whole_file.h"
#include "protocol/build_version.h"
#include "protocol/update_signature.h"

namespace lumo::installer_test {

namespace fs = std::filesystem;

constexpr uint32_t kOld = 0x10001;  // 1.0.1.1
constexpr uint32_t kNew = 0x10002;  // 1.0.1.2

// A missing or unreadable file gives an empty string, since nothing is copied into the stream;
// TearDown relies on this when no program wrote a trace.
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits on newlines; a last line with no newline is still kept, and empty text gives no lines.
inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Port 0 lets the system pick a free port; the socket closes on return, so the port is only likely
// to be free still when the service binds it.
inline uint16_t FreeUdpPort() {
    platform::UdpSocket s = platform::UdpSocket::Bind(platform::kLoopback, 0);
    return s.LocalPort();
}

class Installer : public ::testing::Test {
protected:
    // Lays out tmp_/root as LUMO_ROOT, tmp_/opt as the installation folder and tmp_/trace as the
    // trace file. The environment belongs to the whole process, so both test-failure variables are
    // cleared so they cannot leak from an earlier test.
    void SetUp() override {
        char pattern[] = "/tmp/lumoinst.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        tmp_ = pattern;
        root_ = tmp_ + "/root";
        dir_ = tmp_ + "/opt";
        trace_ = tmp_ + "/trace";
        // XDG_RUNTIME_DIR points here, so runtime files stay under the temporary root.
        runtime_ = root_ + "/run/user/0";
        fs::create_directories(dir_);
        fs::create_directories(runtime_);
        // groupadd --prefix works on these.
        fs::create_directories(root_ + "/etc");
        for (const char* f : {"group", "gshadow", "passwd", "shadow"}) std::ofstream(root_ + "/etc/" + f);
        ::setenv("LUMO_ROOT", root_.c_str(), 1);
        ::setenv("LUMO_SERVICE_MANAGER", "supervisor", 1);
        ::setenv("LUMO_TEST_TRACE", trace_.c_str(), 1);
        ::setenv("LUMO_SERVICE_PORT", std::to_string(FreeUdpPort()).c_str(), 1);
        ::setenv("LUMO_UPDATE_TIMEOUT", "4", 1);
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        ::unsetenv("LUMO_TEST_FAIL_VERSION");
        ::unsetenv("LUMO_TEST_SILENT_VERSION");
        fs::copy_file(LUMO_INSTALL_PROGRAM, dir_ + "/lumoInstall");
        // A new key pair per test; every program added through AddProgram carries key_ and is
        // signed with secret_.
        ASSERT_TRUE(GenerateSigningKey(secret_, key_));
    }

    // Removes the service first, then stops the shells the trace recorded, then deletes the whole
    // temporary tree; errors from the removal are ignored.
    void TearDown() override {
        auto services = platform::ServiceManager::Supervisor();
        platform::RemoveService(*services, "Lumo");
        // Shells this test started or had started, by the pid and start time they recorded.
        for (const std::string& line : Lines(ReadAll(trace_))) {
            std::istringstream in(line);
            std::string name, version, event;
            platform::ProcessId process;
            in >> name >> version >> process.pid >> process.startTime >> event;
            // The recorded start time is passed with the pid, so a pid since reused by an
            // unrelated process is not killed.
            if (name == "lumoSh" && event == "started" && platform::IsAlive(process)) ::kill(process.pid, SIGTERM);
        }
        std::error_code error;
        fs::remove_all(tmp_, error);
    }

    void AddKenvar() {
        const std::string path = dir_ + "/kenvar";
        std::ofstream(path) << "#!/bin/sh\necho \"kenvar $*\" >> \"$LUMO_TEST_TRACE\"\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    void AddHook(const char* library) { fs::copy_file(library, dir_ + "/lumoInstall.so"); }

    // A copy of `source` (by default the stand-in) with `version` in its
    // version section and `key` in its update key section, signed by this
    // test's key.
    void AddProgram(const std::string& name, uint32_t version, const std::string& source = LUMO_STANDIN) {
        AddProgramWithKey(name, version, key_, source);
    }
    void AddProgramWithKey(const std::string& name, uint32_t version, const UpdateKey& key,
                           const std::string& source = LUMO_STANDIN) {
        const std::string versionFile = tmp_ + "/version.bin", keyFile = tmp_ + "/key.bin";
        {
            std::ofstream out(versionFile, std::ios::binary);
            // Written little-endian in four bytes: kNew, 0x10002, becomes 02 00 01 00.
            for (int i = 0; i < 4; ++i) out.put(static_cast<char>((version >> (8 * i)) & 0xFF));
            std::ofstream(keyFile, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), key.size());
        }
        // objcopy writes a copy of source to the installation folder with both sections replaced;
        // signing comes after, so the signature covers the stamped bytes. Both values are then
        // read back to check that the stamping took.
        ASSERT_EQ(platform::RunProgram({"objcopy", "--update-section", ".lumo_version=" + versionFile,
                                        "--update-section", std::string(kUpdateKeySection) + "=" + keyFile, source,
                                        dir_ + "/" + name}),
                  0);
        ASSERT_NO_FATAL_FAILURE(Sign(name, secret_));
        ASSERT_EQ(ReadBuildVersion(dir_ + "/" + name), version);
        ASSERT_EQ(ReadUpdateKey(dir_ + "/" + name), key);
    }
    std::vector<uint8_t> ReadProgram(const std::string& name) const {
        std::vector<uint8_t> image;
        // Reads at most 256 MiB; on failure the test is marked failed and the image returned is
        // empty.
        EXPECT_TRUE(platform::ReadWholeFile(dir_ + "/" + name, 256u << 20, &image, nullptr)) << name;
        return image;
    }
    void WriteProgram(const std::string& name, std::span<const uint8_t> image) {
        const std::string path = dir_ + "/" + name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        ASSERT_TRUE(out.flush()) << name;
        // rwx for the owner and r-x for group and others, so the written copy can still be run.
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    // Signs the program anew (a signature it has is replaced).
    void Sign(const std::string& name, const SigningSecret& secret) {
        const std::vector<uint8_t> image = SignImage(ReadProgram(name), secret);
        ASSERT_FALSE(image.empty());
        WriteProgram(name, image);
    }
    uint32_t Version(const std::string& name) const { return ReadBuildVersion(dir_ + "/" + name); }

    int Run(std::vector<std::string> arguments, std::string* output = nullptr) {
        arguments.insert(arguments.begin(), dir_ + "/lumoInstall");
        std::string ignored;
        // The installer's path becomes the first argument; when output is null, the program's
        // output is collected and thrown away.
        return platform::RunProgram(arguments, output ? output : &ignored);
    }

    std::vector<std::string> Trace() const { return Lines(ReadAll(trace_)); }
    // The trace lines "<name> <version> ... <event>", as "<name> <version> <event>".
    std::vector<std::string> Events() const {
        std::vector<std::string> events;
        for (const std::string& line : Trace()) {
            std::istringstream in(line);
            std::string name, version, pid, start, event;
            if (in >> name >> version >> pid >> start >> event) events.push_back(name + " " + version + " " + event);
        }
        return events;
    }
    bool WaitForEvent(const std::string& event, int timeoutMs = 10000) const {
        // Rereads the whole trace every 50 ms, so the default waits through at most 200 reads.
        for (int waited = 0; waited < timeoutMs; waited += 50) {
            for (const std::string& e : Events())
                if (e == event) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    void InstallService() {
        platform::ServiceConfig config{"Lumo", "Lumo", dir_ + "/lumo", {"-service"}, {"LumoAdapter"}};
        auto services = platform::ServiceManager::Supervisor();
        ASSERT_TRUE(platform::InstallService(*services, config));
        ASSERT_TRUE(WaitForEvent("lumo " + std::to_string(Version("lumo")) + " started"));
    }
    void StartShell() {
        int error = 0;
        // The shell runs detached, with its output sent to /dev/null; on failure the error code is
        // shown in the message.
        ASSERT_TRUE(platform::SpawnDetached({dir_ + "/lumoSh"}, "/dev/null", &error)) << error;
        ASSERT_TRUE(WaitForEvent("lumoSh " + std::to_string(Version("lumoSh")) + " started"));
    }
    platform::ServiceState ServiceState() { return platform::ServiceManager::Supervisor()->Query("Lumo"); }
    // The installer's log in the installation folder; empty when it was never written.
    std::string UpdateLog() const { return ReadAll(dir_ + "/lumoUpd.log"); }

    std::string tmp_, root_, dir_, trace_, runtime_;
    // The update key of this test's releases.
    SigningSecret secret_{};
    UpdateKey key_{};
};

}  // namespace lumo::installer_test
