// lumoInstall run as a program in a temporary installation folder, with its
// system directories under a temporary LUMO_ROOT and the built-in service
// supervisor. The client programs are stand-ins (standin.cpp) whose build
// versions are stamped into their copies; kenvar is a script that records
// its command line, since a real one would make a TAP interface in this
// namespace (install_netns_test.sh runs the real one in a namespace).
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "protocol/update_files.h"
#include "tests/installer/installer_fixture.h"

namespace lumo::installer_test {
namespace {

std::string V(uint32_t v) { return std::to_string(v); }

TEST_F(Installer, FirstArgumentMustBeAModeExactly) {
    AddKenvar();
    AddHook(LUMO_TRACE_HOOK);
    const std::vector<std::vector<std::string>> refused{
        {}, {"/Install"}, {"/INSTALL"}, {"/install x"}, {"install"}, {" /install"}, {"/update "}, {"/Recover"}, {"/2"}, {""}};
    for (const auto& arguments : refused) {
        EXPECT_EQ(Run(arguments), 1) << (arguments.empty() ? "(none)" : arguments[0]);
    }
    EXPECT_TRUE(Trace().empty());
    EXPECT_EQ(ServiceState(), platform::ServiceState::kNotInstalled);
    std::string usage;
    EXPECT_EQ(Run({"--help"}, &usage), 0);
    EXPECT_NE(usage.find("/install | /uninstall | /1 | /update | /recover"), std::string::npos);
}

TEST_F(Installer, InstallRunsTheHooksAroundKenvarAndCreatesTheServiceStopped) {
    AddKenvar();
    AddHook(LUMO_TRACE_HOOK);
    std::string output;
    ASSERT_EQ(Run({"/install"}, &output), 0) << output;
    EXPECT_EQ(Trace(), (std::vector<std::string>{"InstallHook module", "kenvar install oemwin2k.inf LumoAdapter",
                                                 "UninstallHook"}));
    EXPECT_NE(output.find("QuelmoraLumo: 1, " + dir_ + "/lumo -service\r\n"), std::string::npos) << output;
    EXPECT_EQ(ServiceState(), platform::ServiceState::kStopped);
    platform::Registry records(platform::ServicesDir());
    EXPECT_EQ(records.GetString("Lumo", "program", 4096), dir_ + "/lumo");
    EXPECT_EQ(records.GetString("Lumo", "argument0", 4096), "-service");
    EXPECT_EQ(records.GetString("Lumo", "dependency0", 4096), "LumoAdapter");
    const std::string autostart = ReadAll(root_ + "/etc/xdg/autostart/Lumo.desktop");
    EXPECT_NE(autostart.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(autostart.find("\nExec=\"" + dir_ + "/lumoSh\"\n"), std::string::npos) << autostart;
    EXPECT_NE(ReadAll(root_ + "/etc/group").find("lumo:x:"), std::string::npos);

    // Again: the service exists already, which is only printed.
    ASSERT_EQ(Run({"/install"}, &output), 0);
    EXPECT_NE(output.find("QuelmoraLumo: 0, " + dir_ + "/lumo -service\r\n"), std::string::npos) << output;
    EXPECT_EQ(Lines(ReadAll(root_ + "/etc/group")).size(), 1u);
}

TEST_F(Installer, DriverInstallerThatCannotStartEndsTheInstallAfterUninstallHook) {
    AddHook(LUMO_TRACE_HOOK);
    EXPECT_EQ(Run({"/install"}), 3);
    EXPECT_EQ(Trace(), (std::vector<std::string>{"InstallHook module", "UninstallHook"}));
    EXPECT_EQ(ServiceState(), platform::ServiceState::kNotInstalled);
}

TEST_F(Installer, MissingHookLibraryOrExportIsNotCalledAndTheDriverIsInstalled) {
    struct Case {
        const char* library;  // nullptr: none in the folder
        std::vector<std::string> trace;
    };
    const Case cases[] = {
        {nullptr, {"kenvar install oemwin2k.inf LumoAdapter"}},
        {LUMO_TRACE_HOOK_INSTALL_ONLY, {"InstallHook module", "kenvar install oemwin2k.inf LumoAdapter"}},
    };
    AddKenvar();
    for (const Case& c : cases) {
        fs::remove(dir_ + "/lumoInstall.so");
        fs::remove(trace_);
        platform::RemoveService(*platform::ServiceManager::Supervisor(), "Lumo");
        if (c.library) AddHook(c.library);
        EXPECT_EQ(Run({"/install"}), 0);
        EXPECT_EQ(Trace(), c.trace);
        EXPECT_EQ(ServiceState(), platform::ServiceState::kStopped);
    }
}

TEST_F(Installer, InstallWithoutTunDeviceExitsWith2) {
    AddKenvar();
    // /dev/net hidden in a mount namespace of this one run.
    const std::string script = "mount -t tmpfs none /dev/net && exec \"$0\" /install";
    const int probe = platform::RunProgram({"unshare", "--mount", "--propagation", "private", "true"});
    if (probe != 0) GTEST_SKIP() << "no mount namespaces here";
    EXPECT_EQ(platform::RunProgram({"unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                                    dir_ + "/lumoInstall"}),
              2);
    EXPECT_TRUE(Trace().empty());
    EXPECT_EQ(ServiceState(), platform::ServiceState::kNotInstalled);
}

// What the removals start from.
class Removal : public Installer {
protected:
    // An installation as a removal finds it: /install done, settings of this
    // product and of an older one, the service and a shell running; the
    // trace starts empty.
    void InstallAndRun() {
        AddKenvar();
        AddHook(LUMO_TRACE_HOOK);
        AddProgram("lumo", kOld);
        AddProgram("lumoSh", kOld);
        ASSERT_EQ(Run({"/install"}), 0);
        platform::Registry settings = platform::Registry::System();
        ASSERT_TRUE(settings.SetString("software/Lumo", "nickname", "pc1"));
        ASSERT_TRUE(settings.SetString("software/Ko", "serverAddr", "198.18.0.1"));
        ASSERT_TRUE(platform::StartAndWait(*platform::ServiceManager::Supervisor(), "Lumo"));
        StartShell();
        fs::remove(trace_);
    }
};

TEST_F(Removal, UninstallAfterInstallLeavesNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(InstallAndRun());
    platform::Registry settings = platform::Registry::System();

    ASSERT_EQ(Run({"/uninstall"}), 0);
    const std::vector<std::string> events = Events();
    EXPECT_TRUE(Has(events, "lumoSh " + V(kOld) + " 125"));
    EXPECT_TRUE(Has(events, "lumo " + V(kOld) + " stopped"));
    const std::vector<std::string> trace = Trace();
    EXPECT_TRUE(Has(trace, "kenvar remove LUMO11"));
    EXPECT_TRUE(Has(trace, "kenvar remove KoAdapter"));
    EXPECT_TRUE(Has(trace, "kenvar remove LumoAdapter"));
    EXPECT_EQ(ServiceState(), platform::ServiceState::kNotInstalled);
    EXPECT_FALSE(settings.KeyExists("software/Lumo"));
    EXPECT_FALSE(settings.KeyExists("software/Ko"));
    // Left: only the account files this test made for groupadd.
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(root_))
        if (!entry.is_directory() && entry.path().parent_path() != root_ + "/etc")
            left.push_back(entry.path().string());
    EXPECT_TRUE(left.empty()) << left[0];
}

TEST_F(Removal, RemoveOlderTakesServicesAndShellsButKeepsThisProductsAdapterAndSettings) {
    ASSERT_NO_FATAL_FAILURE(InstallAndRun());
    platform::Registry settings = platform::Registry::System();

    std::string output;
    ASSERT_EQ(Run({"/1"}, &output), 0);
    EXPECT_NE(output.find("remove services...\r\n"), std::string::npos);
    EXPECT_TRUE(Has(Events(), "lumoSh " + V(kOld) + " 125"));
    EXPECT_EQ(ServiceState(), platform::ServiceState::kNotInstalled);
    const std::vector<std::string> trace = Trace();
    EXPECT_TRUE(Has(trace, "kenvar remove LUMO11"));
    EXPECT_TRUE(Has(trace, "kenvar remove KoAdapter"));
    EXPECT_FALSE(Has(trace, "kenvar remove LumoAdapter"));
    EXPECT_EQ(settings.GetString("software/Lumo", "nickname", 16), std::string("pc1"));
    EXPECT_FALSE(settings.KeyExists("software/Ko"));
    EXPECT_TRUE(fs::exists(root_ + "/etc/xdg/autostart/Lumo.desktop"));
}

struct UpdateCase {
    const char* name;
    uint32_t newService, newShell;  // 0: no such file
    bool serviceReplaced, shellReplaced;
    const char* shellCommand;  // what the running shell was asked, nullptr: nothing
    const char* logLine;       // nullptr: nothing logged
};

// Test names show the case by its name.
void PrintTo(const UpdateCase& c, std::ostream* out) { *out << c.name; }

class Update : public Installer, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(Update, ReplacesWhatIsNewerAndKeepsTheRest) {
    const UpdateCase& c = GetParam();
    AddProgram("lumo", kOld);
    AddProgram("lumoSh", kOld);
    if (c.newService) AddProgram("newlumo", c.newService);
    if (c.newShell) AddProgram("newlumoSh", c.newShell);
    InstallService();
    StartShell();
    // Versions put back by earlier runs: a program replaced now loses its note.
    std::ofstream(dir_ + "/lumoUpd.failed") << "lumo 1\nlumoSh 1\n";

    ASSERT_EQ(Run({"/update"}), 0) << UpdateLog();
    EXPECT_EQ(proto::update::ReadFailedVersions(dir_ + "/lumoUpd.failed"),
              (proto::update::FailedVersions{c.serviceReplaced ? 0u : 1u, c.shellReplaced ? 0u : 1u}));
    EXPECT_EQ(Version("lumo"), c.serviceReplaced ? c.newService : kOld);
    EXPECT_EQ(Version("lumoSh"), c.shellReplaced ? c.newShell : kOld);
    // A new copy that was not newer stays; a used one is gone.
    EXPECT_EQ(fs::exists(dir_ + "/newlumo"), c.newService != 0 && !c.serviceReplaced);
    EXPECT_EQ(fs::exists(dir_ + "/newlumoSh"), c.newShell != 0 && !c.shellReplaced);
    for (const char* left : {"lumo.prev", "lumoSh.prev", "lumoUpd.pending"}) EXPECT_FALSE(fs::exists(dir_ + "/" + left)) << left;

    const std::vector<std::string> events = Events();
    EXPECT_EQ(Has(events, "lumo " + V(kOld) + " stopped"), c.serviceReplaced);
    if (c.serviceReplaced) {
        EXPECT_TRUE(Has(events, "lumo " + V(c.newService) + " started"));
    }
    EXPECT_EQ(ServiceState(), platform::ServiceState::kRunning);
    if (c.shellCommand) {
        EXPECT_TRUE(Has(events, "lumoSh " + V(kOld) + " " + c.shellCommand));
        EXPECT_TRUE(WaitForEvent("lumoSh " + V(Version("lumoSh")) + " started"));
    } else {
        EXPECT_FALSE(Has(events, "lumoSh " + V(kOld) + " 125"));
        EXPECT_FALSE(Has(events, "lumoSh " + V(kOld) + " 126"));
    }
    const std::string log = UpdateLog();
    if (c.logLine) {
        EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
    } else {
        EXPECT_EQ(log, "");
    }
}

const std::string kBoth = "lumo: 65537, 65538, lumoSh: 65537, 65538\r\n";
const std::string kShell = "lumoSh: 65537, 65538\r\n";
const std::string kService = "lumo: 65537, 65538\r\n";

INSTANTIATE_TEST_SUITE_P(
    Installer, Update,
    ::testing::Values(UpdateCase{"Both", kNew, kNew, true, true, "125", kBoth.c_str()},
                      UpdateCase{"OnlyShell", kOld, kNew, false, true, "126", kShell.c_str()},
                      UpdateCase{"OnlyService", kNew, 0, true, false, nullptr, kService.c_str()},
                      UpdateCase{"OnlyServiceShellCopyOlder", kNew, kOld - 1, true, false, nullptr, kService.c_str()},
                      UpdateCase{"Neither", kOld, kOld, false, false, nullptr, nullptr},
                      UpdateCase{"NoNewFiles", 0, 0, false, false, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<UpdateCase>& param) { return std::string(param.param.name); });

// A new copy that the installed service's key does not verify: cut short
// while it was written, damaged on the disk, signed by another key or not at
// all, or any copy when the installed service has no key. Neither copy goes
// in, the service and the shell are not touched, the refused copy is deleted
// and the log says why; no failed version is noted, since the version itself
// was never tried.
enum class Damage { kCutShort, kFlippedByte, kOtherKey, kUnsigned, kNoInstalledKey };
struct RefusalCase {
    const char* name;
    Damage damage;
    const char* copy;  // the damaged copy; with kNoInstalledKey both are refused
    const char* reason;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class Refusal : public Installer, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, CopyNotVerifiedByTheInstalledKeyIsRefused) {
    const RefusalCase& c = GetParam();
    if (c.damage == Damage::kNoInstalledKey)
        AddProgramWithKey("lumo", kOld, UpdateKey{});
    else
        AddProgram("lumo", kOld);
    AddProgram("lumoSh", kOld);
    AddProgram("newlumo", kNew);
    AddProgram("newlumoSh", kNew);
    std::vector<uint8_t> image = ReadProgram(c.copy);
    switch (c.damage) {
        case Damage::kCutShort: image.resize(image.size() - 20); break;
        case Damage::kFlippedByte: image[image.size() / 2] ^= 0x01; break;
        case Damage::kOtherKey: {
            SigningSecret other{};
            UpdateKey otherKey{};
            ASSERT_TRUE(GenerateSigningKey(other, otherKey));
            image = SignImage(image, other);
            break;
        }
        case Damage::kUnsigned: image.resize(image.size() - kSignatureTrailerBytes); break;
        case Damage::kNoInstalledKey: break;
    }
    WriteProgram(c.copy, image);
    ASSERT_EQ(Version(c.copy), kNew);
    InstallService();
    StartShell();
    fs::remove(trace_);

    EXPECT_EQ(Run({"/update"}), 4) << UpdateLog();
    EXPECT_EQ(Version("lumo"), kOld);
    EXPECT_EQ(Version("lumoSh"), kOld);
    const bool both = c.damage == Damage::kNoInstalledKey;
    for (const std::string copy : {"newlumo", "newlumoSh"}) {
        const bool refused = both || copy == c.copy;
        EXPECT_EQ(fs::exists(dir_ + "/" + copy), !refused) << copy;
        if (refused) {
            EXPECT_NE(UpdateLog().find("update: " + copy + " refused: " + c.reason + "; deleted\r\n"),
                      std::string::npos)
                << UpdateLog();
        }
    }
    EXPECT_NE(UpdateLog().find("update: nothing replaced\r\n"), std::string::npos) << UpdateLog();
    for (const char* left : {"lumo.prev", "lumoSh.prev", "lumoUpd.pending", "lumoUpd.failed"})
        EXPECT_FALSE(fs::exists(dir_ + "/" + left)) << left;
    EXPECT_TRUE(Events().empty()) << Events()[0];
    EXPECT_EQ(ServiceState(), platform::ServiceState::kRunning);
}

INSTANTIATE_TEST_SUITE_P(
    Installer, Refusal,
    ::testing::Values(RefusalCase{"CutShort", Damage::kCutShort, "newlumo", "not signed"},
                      RefusalCase{"FlippedByte", Damage::kFlippedByte, "newlumo", "bad signature"},
                      RefusalCase{"ShellSignedByAnotherKey", Damage::kOtherKey, "newlumoSh", "bad signature"},
                      RefusalCase{"ShellUnsigned", Damage::kUnsigned, "newlumoSh", "not signed"},
                      RefusalCase{"NoInstalledKey", Damage::kNoInstalledKey, "newlumo", "no update key"}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) { return std::string(param.param.name); });

TEST_F(Installer, UpdateLogLinesCarryTheTimePrefix) {
    AddProgram("lumo", kOld);
    AddProgram("lumoSh", kOld);
    AddProgram("newlumo", kNew);
    InstallService();
    ASSERT_EQ(Run({"/update"}), 0);
    for (const std::string& line : Lines(UpdateLog())) {
        int month, day, hour, minute, second;
        char blank = 0;
        EXPECT_EQ(std::sscanf(line.c_str(), "%2d-%2d %2d:%2d:%2d%c", &month, &day, &hour, &minute, &second, &blank), 6)
            << line;
        EXPECT_EQ(blank, ' ');
        EXPECT_EQ(line[2], '-');
    }
}

// A new service that ends at once, or that runs but never registers: the
// previous programs come back and run again.
TEST_F(Installer, FailedNewServiceIsUndone) {
    for (const char* variable : {"LUMO_TEST_FAIL_VERSION", "LUMO_TEST_SILENT_VERSION"}) {
        SCOPED_TRACE(variable);
        ::setenv(variable, V(kNew).c_str(), 1);
        AddProgram("lumo", kOld);
        AddProgram("lumoSh", kOld);
        AddProgram("newlumo", kNew);
        AddProgram("newlumoSh", kNew);
        InstallService();
        StartShell();
        fs::remove(trace_);

        EXPECT_EQ(Run({"/update"}), 4) << UpdateLog();
        EXPECT_EQ(Version("lumo"), kOld);
        EXPECT_EQ(Version("lumoSh"), kOld);
        for (const char* left : {"newlumo", "newlumoSh", "lumo.prev", "lumoSh.prev", "lumoUpd.pending"})
            EXPECT_FALSE(fs::exists(dir_ + "/" + left)) << left;
        const std::vector<std::string> events = Events();
        EXPECT_TRUE(Has(events, "lumo " + V(kNew) + " started"));
        ASSERT_TRUE(Has(events, "lumo " + V(kOld) + " started"));
        EXPECT_EQ(ServiceState(), platform::ServiceState::kRunning);
        EXPECT_TRUE(WaitForEvent("lumoSh " + V(kOld) + " started"));
        EXPECT_NE(UpdateLog().find("putting the previous programs back"), std::string::npos);
        // The service fetches only versions newer than the ones put back.
        EXPECT_EQ(proto::update::ReadFailedVersions(dir_ + "/lumoUpd.failed"),
                  (proto::update::FailedVersions{kNew, kNew}));

        ::unsetenv(variable);
        TearDown();
        SetUp();
    }
}

// The installer runs as root and the shells as desktop users: a shell asked
// to quit comes back as its user, with its session's environment.
TEST_F(Installer, ShellComesBackAsItsUser) {
    constexpr uid_t kNobody = 65534;
    const std::string runtime = root_ + "/run/user/" + std::to_string(kNobody);
    fs::create_directories(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
    // The user reaches the programs and the trace.
    fs::permissions(tmp_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::ofstream(trace_).close();
    fs::permissions(trace_, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
    AddProgram("lumo", kOld);
    AddProgram("lumoSh", kOld);
    AddProgram("newlumoSh", kNew);
    const platform::SpawnIdentity user{kNobody, kNobody,
                                       {"XDG_RUNTIME_DIR=" + runtime, "LUMO_TEST_TRACE=" + trace_, "SESSION_MARK=desk1"}};
    int error = 0;
    ASSERT_TRUE(platform::SpawnDetached({dir_ + "/lumoSh"}, "/dev/null", &error, &user)) << error;
    ASSERT_TRUE(WaitForEvent("lumoSh " + V(kOld) + " started"));

    ASSERT_EQ(Run({"/update"}), 0) << UpdateLog();
    EXPECT_TRUE(Has(Events(), "lumoSh " + V(kOld) + " 126"));
    ASSERT_TRUE(WaitForEvent("lumoSh " + V(kNew) + " started"));
    pid_t pid = 0;
    for (const std::string& line : Trace())
        if (line.rfind("lumoSh " + V(kNew) + " ", 0) == 0) pid = std::stoi(line.substr(line.find(' ', 7) + 1));
    ASSERT_GT(pid, 0);
    const std::string status = ReadAll("/proc/" + std::to_string(pid) + "/status");
    EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
    std::string environment = ReadAll("/proc/" + std::to_string(pid) + "/environ");
    std::replace(environment.begin(), environment.end(), '\0', '\n');
    EXPECT_NE(environment.find("SESSION_MARK=desk1\n"), std::string::npos) << environment;
}

// Two runs at once (the service handing over twice, or /recover from the
// adapter's unit restarted by hand): the second waits for the first instead
// of taking the first's update, while its new service is being asked, for one
// cut short.
TEST_F(Installer, RunsAtOnceTakeTurns) {
    for (const char* second : {"/update", "/recover"}) {
        SCOPED_TRACE(second);
        ::setenv("LUMO_TEST_SILENT_VERSION", V(kNew).c_str(), 1);
        AddProgram("lumo", kOld);
        AddProgram("lumoSh", kOld);
        AddProgram("newlumo", kNew);
        InstallService();
        int error = 0;
        auto first = platform::SpawnDetached({dir_ + "/lumoInstall", "/update"}, tmp_ + "/first.out", &error);
        ASSERT_TRUE(first) << error;
        ASSERT_TRUE(WaitForEvent("lumo " + V(kNew) + " started"));
        ASSERT_TRUE(fs::exists(dir_ + "/lumoUpd.pending"));
        EXPECT_EQ(Run({second}), 0);
        const std::string log = UpdateLog();
        EXPECT_EQ(log.find("cut short"), std::string::npos) << log;
        const size_t undone = log.find("did not register");
        EXPECT_NE(undone, std::string::npos) << log;
        if (std::string(second) == "/update") {
            EXPECT_FALSE(platform::IsAlive(*first));
        } else {
            // It saw the journal, waited, and found the update ended by its own run.
            EXPECT_NE(log.find("nothing to undo", undone), std::string::npos) << log;
        }
        EXPECT_EQ(Version("lumo"), kOld);
        EXPECT_EQ(ServiceState(), platform::ServiceState::kRunning);

        ::unsetenv("LUMO_TEST_SILENT_VERSION");
        TearDown();
        SetUp();
    }
}

// What a kill or a reboot in the middle leaves, and what the next run makes of it.
TEST_F(Installer, NextRunFinishesOrUndoesAnUpdateCutShort) {
    struct Case {
        const char* journal;
        uint32_t expected;
    };
    for (const Case& c : {Case{"replacing\n", kOld}, Case{"committed\n", kNew}, Case{"", kOld}}) {
        SCOPED_TRACE(c.journal);
        for (const char* name : {"lumo", "lumo.prev", "lumoSh"}) fs::remove(dir_ + "/" + name);
        AddProgram("lumo", kNew);
        AddProgram("lumo.prev", kOld);
        AddProgram("lumoSh", kOld);
        std::ofstream(dir_ + "/lumoUpd.pending") << c.journal;
        EXPECT_EQ(Run({"/update"}), 0);
        EXPECT_EQ(Version("lumo"), c.expected);
        EXPECT_EQ(Version("lumoSh"), kOld);
        EXPECT_FALSE(fs::exists(dir_ + "/lumo.prev"));
        EXPECT_FALSE(fs::exists(dir_ + "/lumoUpd.pending"));
    }
    // Cut short between the link and the rename: both names are one file.
    fs::remove(dir_ + "/lumo");
    AddProgram("lumo", kOld);
    fs::create_hard_link(dir_ + "/lumo", dir_ + "/lumo.prev");
    std::ofstream(dir_ + "/lumoUpd.pending") << "replacing\n";
    EXPECT_EQ(Run({"/update"}), 0);
    EXPECT_EQ(Version("lumo"), kOld);
    EXPECT_FALSE(fs::exists(dir_ + "/lumo.prev"));
}

// What a reboot in the middle of an update leaves, and what /recover at
// boot makes of it: the previous programs back (an update already
// committed is finished), the journal gone, no failed version noted (the
// update was interrupted, not refused) and the service not started.
TEST_F(Installer, RecoverUndoesAnUpdateCutShortWithoutStartingTheService) {
    enum class Stage {
        kUntouched,  // the current program, the new copy beside it
        kLinked,     // kept as a link to the current program, not yet renamed
        kReplaced,   // the new program in place, the previous one kept
        kPrevGone,   // the new program in place, the kept one removed
    };
    struct Case {
        const char* name;
        const char* journal;
        Stage service, shell;
        bool finished;  // the new programs stay
    };
    const Case cases[] = {
        {"NothingKeptYet", "replacing\n", Stage::kUntouched, Stage::kUntouched, false},
        {"KeptAsLink", "replacing\n", Stage::kLinked, Stage::kUntouched, false},
        {"ServiceReplaced", "replacing\n", Stage::kReplaced, Stage::kLinked, false},
        {"BothReplaced", "replacing\n", Stage::kReplaced, Stage::kReplaced, false},
        {"JournalCutShort", "", Stage::kReplaced, Stage::kReplaced, false},
        {"Committed", "committed\n", Stage::kReplaced, Stage::kReplaced, true},
        {"CommittedKeptOnesGone", "committed\n", Stage::kPrevGone, Stage::kReplaced, true},
    };
    const platform::ServiceConfig config{"Lumo", "Lumo", dir_ + "/lumo", {"-service"}, {"LumoAdapter"}};
    ASSERT_TRUE(platform::ServiceManager::Supervisor()->Create(config));
    // The programs of both versions, made once and copied in for each case.
    for (const auto& [name, version] : {std::pair{"old", kOld}, {"new", kNew}}) {
        AddProgram(name, version);
        fs::rename(dir_ + "/" + name, tmp_ + "/" + name);
    }
    auto put = [this](const std::string& name, uint32_t version) {
        fs::copy_file(tmp_ + (version == kNew ? "/new" : "/old"), dir_ + "/" + name);
    };
    const std::string failed = "lumo 7\nlumoSh 9\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"lumo", "lumo.prev", "newlumo", "lumoSh", "lumoSh.prev", "newlumoSh", "lumoUpd.log"})
            fs::remove(dir_ + "/" + name);
        for (const auto& [name, stage] : {std::pair{std::string("lumo"), c.service}, {"lumoSh", c.shell}}) {
            put(name, stage == Stage::kReplaced || stage == Stage::kPrevGone ? kNew : kOld);
            if (stage == Stage::kReplaced) put(name + ".prev", kOld);
            if (stage == Stage::kLinked) fs::create_hard_link(dir_ + "/" + name, dir_ + "/" + name + ".prev");
            if (stage == Stage::kUntouched || stage == Stage::kLinked) put("new" + name, kNew);
        }
        std::ofstream(dir_ + "/lumoUpd.pending") << c.journal;
        std::ofstream(dir_ + "/lumoUpd.failed") << failed;

        EXPECT_EQ(Run({"/recover"}), 0) << UpdateLog();
        for (const auto& [name, stage] : {std::pair{std::string("lumo"), c.service}, {"lumoSh", c.shell}}) {
            const bool replaced = stage == Stage::kReplaced || stage == Stage::kPrevGone;
            EXPECT_EQ(Version(name), c.finished && replaced ? kNew : kOld) << name;
            EXPECT_FALSE(fs::exists(dir_ + "/" + name + ".prev")) << name;
            // A copy not yet used is the next /update's to judge.
            EXPECT_EQ(fs::exists(dir_ + "/new" + name), !replaced) << name;
        }
        EXPECT_FALSE(fs::exists(dir_ + "/lumoUpd.pending"));
        EXPECT_EQ(ReadAll(dir_ + "/lumoUpd.failed"), failed);
        EXPECT_NE(UpdateLog().find(c.finished ? "finishing the update that was cut short"
                                              : "undoing the update that was cut short"),
                  std::string::npos)
            << UpdateLog();
        EXPECT_EQ(ServiceState(), platform::ServiceState::kStopped);
        EXPECT_TRUE(Events().empty()) << Events()[0];
    }
}

// Without a journal, /recover (at every boot) changes nothing in the folder,
// strays included, and writes no log.
TEST_F(Installer, RecoverWithoutJournalChangesNothing) {
    AddProgram("lumo", kNew);
    AddProgram("lumo.prev", kOld);
    AddProgram("newlumoSh", kNew);
    std::ofstream(dir_ + "/lumoUpd.failed") << "lumo 7\n";
    auto snapshot = [this] {
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto& entry : fs::directory_iterator(dir_))
            files.emplace_back(entry.path().filename().string(), ReadAll(entry.path().string()));
        std::sort(files.begin(), files.end());
        return files;
    };
    const auto before = snapshot();
    EXPECT_EQ(Run({"/recover"}), 0);
    EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace lumo::installer_test
