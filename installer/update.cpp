#include "installer/update.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/tap_linux.h"
#include "platform/whole_file.h"
#include "protocol/build_version.h"
#include "protocol/types.h"
#include "protocol/update_signature.h"
#include "shell/core/service_link.h"
#include "shell/core/settings.h"

namespace lumo::installer {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReplacing = "replacing";
constexpr const char* kCommitted = "committed";
constexpr const char* kServiceProgram = "lumo";
constexpr const char* kShellProgram = "lumoSh";
constexpr const char* kNewPrefix = "new";
constexpr int kHelloMs = 1000;
constexpr int kMaxTimeoutSeconds = 3600;
// Far above any program (a sanitizer build of lumo is about 30 MiB); only a
// bound on what a copy may make this run read into memory.
constexpr size_t kMaxProgramBytes = 256u << 20;

std::string Path(const Installation& in, const std::string& name) {
    return platform::JoinPath(in.dir, name + platform::kProgramSuffix);
}
std::string NewPath(const Installation& in, const std::string& name) { return Path(in, kNewPrefix + name); }
std::string KeptPath(const Installation& in, const std::string& name) { return Path(in, name) + kKeptSuffix; }
std::string JournalPath(const Installation& in) { return platform::JoinPath(in.dir, kUpdateJournal); }

void Sync(const Installation& in) {
    if (!platform::SyncDirectory(in.dir)) in.log.Printf("update: %s could not be synced\r\n", in.dir.c_str());
}

// The journal is replaced whole, so a reader finds the old state or the new.
bool WriteJournal(const Installation& in, const char* state) {
    const std::string path = JournalPath(in);
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << state << "\n";
        if (!out.flush()) return false;
    }
    std::error_code error;
    fs::rename(temporary, path, error);
    Sync(in);
    return !error;
}

std::string ReadJournal(const Installation& in) {
    std::ifstream file(JournalPath(in));
    std::string state;
    std::getline(file, state);
    return state;
}

void RemoveJournal(const Installation& in) {
    std::error_code error;
    fs::remove(JournalPath(in), error);
    Sync(in);
}

// "<name>.prev" back over "<name>". When both are links to one file the
// rename leaves both in place, so the kept name is removed after it.
bool PutBack(const Installation& in, const std::string& name) {
    std::error_code error;
    if (!fs::exists(KeptPath(in, name), error)) return false;
    fs::rename(KeptPath(in, name), Path(in, name), error);
    if (error) {
        in.log.Printf("update: %s could not be put back: %s\r\n", name.c_str(), error.message().c_str());
        return false;
    }
    fs::remove(KeptPath(in, name), error);
    in.log.Printf("update: the previous %s is back\r\n", name.c_str());
    return true;
}

// Keeps "<name>" as "<name>.prev" and renames "new<name>" over it.
bool Replace(const Installation& in, const std::string& name) {
    const std::string current = Path(in, name), kept = KeptPath(in, name), fresh = NewPath(in, name);
    std::error_code error;
    fs::remove(kept, error);
    if (!fs::exists(current, error)) {
        // Nothing to keep: the new program only takes the free name.
        fs::rename(fresh, current, error);
        Sync(in);
        in.log.Printf("update: %s put in place%s\r\n", name.c_str(), error ? " failed" : "");
        return !error;
    }
    fs::create_hard_link(current, kept, error);
    if (error) {
        error.clear();
        fs::copy_file(current, kept, fs::copy_options::overwrite_existing, error);
    }
    if (error) {
        in.log.Printf("update: %s could not be kept as %s: %s\r\n", name.c_str(), kept.c_str(),
                      error.message().c_str());
        return false;
    }
    // The new file takes the old one's permissions: it was written as data.
    fs::permissions(fresh, fs::status(current, error).permissions(), error);
    Sync(in);
    fs::rename(fresh, current, error);
    if (error) {
        in.log.Printf("update: new%s could not be renamed to %s: %s\r\n", name.c_str(), name.c_str(),
                      error.message().c_str());
        return false;
    }
    Sync(in);
    in.log.Printf("update: %s replaced, the previous one kept as %s%s\r\n", name.c_str(), name.c_str(), kKeptSuffix);
    return true;
}

void Commit(const Installation& in, const std::vector<std::string>& names) {
    WriteJournal(in, kCommitted);
    std::error_code error;
    for (const std::string& name : names) fs::remove(KeptPath(in, name), error);
    Sync(in);
    RemoveJournal(in);
}

// Notes the versions that failed (0 leaves a program's note), so that the
// service does not fetch them again; with none left the record goes.
void WriteFailed(const Installation& in, const proto::update::FailedVersions& failed) {
    const std::string path = platform::JoinPath(in.dir, proto::update::kFailedUpdates);
    const std::string text = proto::update::FormatFailedVersions(failed);
    std::error_code removeError;
    if (text.empty()) {
        fs::remove(path, removeError);
        return;
    }
    int error = 0;
    if (!platform::WriteFileAtomically(path, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 0644,
                                       &error))
        in.log.Printf("update: %s could not be written (errno %d)\r\n", proto::update::kFailedUpdates, error);
}

void PutBackAll(const Installation& in, const std::vector<std::string>& names) {
    for (const std::string& name : names) PutBack(in, name);
    Sync(in);
    RemoveJournal(in);
    // The adapter keeps the offloads the new service set; a previous lumo
    // that reads it without them would get 64 KiB segments.
    for (const std::string& adapter : platform::FindTapInterfaces(kAdapterId)) {
        int error = 0;
        if (!platform::ClearTapOffloads(adapter, &error))
            in.log.Printf("update: the offloads of %s could not be switched off (errno %d)\r\n", adapter.c_str(), error);
    }
}

// True once the service runs and its StateReport carries a virtual IP, that
// is once it is registered with the server; false when it stops or the
// time runs out first.
bool ServiceComesUp(const Installation& in, const UpdateOptions& options) {
    platform::ServiceState state = in.services.Query(kServiceName);
    if (state == platform::ServiceState::kNotInstalled) {
        in.log.Printf("update: the service %s is not installed: nothing to start\r\n", kServiceName);
        return true;
    }
    shell::ServiceLink link({platform::kLoopback, options.servicePort});
    int error = 0;
    if (!link.Open(&error)) {
        // Then nothing can be told about the new service: it stays.
        in.log.Printf("update: no socket to ask the service (errno %d); the new programs stay\r\n", error);
        return true;
    }
    if (!in.services.Start(kServiceName)) in.log.Printf("update: the service %s did not take the start\r\n", kServiceName);
    // The hello names this PC as the shell does, so that the service keeps its nickname.
    const std::string nickname = shell::LoadSettings(platform::Registry::System()).nickname;
    shell::ServiceEvents ignore;
    const platform::SystemClock& clock = platform::SystemClock::Instance();
    const uint32_t start = clock.NowMs();
    while (clock.NowMs() - start < static_cast<uint32_t>(options.timeoutMs)) {
        state = in.services.Query(kServiceName);
        if (state == platform::ServiceState::kStopped || state == platform::ServiceState::kNotInstalled) {
            in.log.Printf("update: the new service ended\r\n");
            return false;
        }
        if (state == platform::ServiceState::kRunning) link.SendHello(nickname);
        link.WaitAndReceive(ignore, kHelloMs);
        if (link.connected() && in.services.Query(kServiceName) == platform::ServiceState::kRunning) {
            in.log.Printf("update: the new service runs and is registered, virtual IP %s\r\n",
                          IpText(link.own().virtualIp).c_str());
            return true;
        }
    }
    in.log.Printf("update: the new service did not register within %d s\r\n", options.timeoutMs / 1000);
    return false;
}

void StartService(const Installation& in) {
    if (in.services.Query(kServiceName) == platform::ServiceState::kNotInstalled) return;
    const bool running = platform::StartAndWait(in.services, kServiceName);
    in.log.Printf("update: service %s %s\r\n", kServiceName, running ? "started" : "did not start");
}

// True when the service is stopped (or not installed).
bool StopService(const Installation& in) {
    if (in.services.Query(kServiceName) == platform::ServiceState::kNotInstalled) return true;
    const bool stopped = platform::StopAndWait(in.services, kServiceName);
    in.log.Printf("update: service %s %s\r\n", kServiceName, stopped ? "stopped" : "did not stop");
    return stopped;
}

// The shells asked to quit come back, each as its user and in its session;
// the desktops of users whose shell was not running start theirs at login.
void StartShells(const Installation& in, const std::vector<platform::DesktopShell>& shells) {
    for (const platform::DesktopShell& shell : shells) {
        int error = 0;
        auto process = platform::SpawnDetached({Path(in, kShellProgram)}, "/dev/null", &error, &shell.identity);
        if (process)
            in.log.Printf("update: %s started for user %u (pid %d)\r\n", kShellProgram,
                          static_cast<unsigned>(shell.identity.uid), static_cast<int>(process->pid));
        else
            in.log.Printf("update: %s could not be started for user %u (errno %d)\r\n", kShellProgram,
                          static_cast<unsigned>(shell.identity.uid), error);
    }
}

// Waits while another run works on the programs.
platform::UniqueFd TakeTurn(const Installation& in) {
    int error = 0;
    platform::UniqueFd lock = platform::LockFileExclusive(platform::JoinPath(in.dir, kUpdateLock), &error);
    if (!lock.valid()) in.log.Printf("update: %s could not be locked (errno %d)\r\n", kUpdateLock, error);
    return lock;
}

// A new copy goes in only when the key of the installed service, which is
// trusted, verifies its signature: the file beside the programs may be cut
// short by a crash while it was written, damaged on the disk, or left by an
// older run. A refused copy can never pass later (the check depends only on
// its bytes and that key), so it is deleted: the service, once it starts
// again, fetches that version anew.
bool SignedByInstalledKey(const Installation& in, const UpdateKey& key, const std::string& name) {
    const std::string path = NewPath(in, name);
    std::vector<uint8_t> image;
    int error = 0;
    std::string reason;
    if (!platform::ReadWholeFile(path, kMaxProgramBytes, &image, &error))
        reason = "unreadable (errno " + std::to_string(error) + ")";
    else if (const SignatureCheck check = CheckSignature(image, key); check != SignatureCheck::kValid)
        reason = SignatureCheckText(check);
    if (reason.empty()) return true;
    std::error_code removeError;
    fs::remove(path, removeError);
    in.log.Printf("update: %s%s refused: %s; %s\r\n", kNewPrefix, name.c_str(), reason.c_str(),
                  removeError ? "it could not be deleted" : "deleted");
    return false;
}

}  // namespace

UpdateOptions UpdateOptionsFromEnvironment() {
    UpdateOptions options;
    auto number = [](const char* name, long low, long high) -> long {
        const char* text = std::getenv(name);
        if (!text || !*text) return 0;
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        return *end == '\0' && value >= low && value <= high ? value : 0;
    };
    if (long seconds = number("LUMO_UPDATE_TIMEOUT", 1, kMaxTimeoutSeconds)) options.timeoutMs = static_cast<int>(seconds * 1000);
    if (long port = number("LUMO_SERVICE_PORT", 1, 65535)) options.servicePort = static_cast<uint16_t>(port);
    return options;
}

bool RecoverUpdate(const Installation& in) {
    std::error_code error;
    if (!fs::exists(JournalPath(in), error)) return false;
    const std::vector<std::string> names{kServiceProgram, kShellProgram};
    if (ReadJournal(in) == kCommitted) {
        in.log.Printf("update: finishing the update that was cut short\r\n");
        Commit(in, names);
        return true;
    }
    in.log.Printf("update: undoing the update that was cut short\r\n");
    PutBackAll(in, names);
    return true;
}

int RecoverPrograms(const Installation& in) {
    // A journal written after this look belongs to a run that is still going.
    std::error_code error;
    if (!fs::exists(JournalPath(in), error)) return kExitOk;
    in.log.OpenFile(platform::JoinPath(in.dir, proto::update::kUpdateLog), false);
    const platform::UniqueFd lock = TakeTurn(in);
    if (!RecoverUpdate(in)) in.log.Printf("update: the run that was going finished its update; nothing to undo\r\n");
    return kExitOk;
}

int UpdatePrograms(const Installation& in, const UpdateOptions& options) {
    const platform::UniqueFd lock = TakeTurn(in);
    if (RecoverUpdate(in) && in.services.Query(kServiceName) == platform::ServiceState::kStopped) StartService(in);

    const uint32_t oldService = ReadBuildVersion(Path(in, kServiceProgram));
    const uint32_t newService = ReadBuildVersion(NewPath(in, kServiceProgram));
    const uint32_t oldShell = ReadBuildVersion(Path(in, kShellProgram));
    const uint32_t newShell = ReadBuildVersion(NewPath(in, kShellProgram));
    const bool service = oldService < newService;
    const bool shellToo = oldShell < newShell;
    if (!service && !shellToo) return kExitOk;

    std::vector<std::string> names;
    if (service) names.push_back(kServiceProgram);
    if (shellToo) names.push_back(kShellProgram);

    // The two copies were fetched as one update: when one of them is refused
    // neither goes in, and nothing is stopped.
    const UpdateKey key = ReadUpdateKey(Path(in, kServiceProgram));
    if (IsNoKey(key)) in.log.Printf("update: the installed %s has no update key: updates are refused\r\n", kServiceProgram);
    bool trusted = true;
    for (const std::string& name : names) trusted = SignedByInstalledKey(in, key, name) && trusted;
    if (!trusted) {
        in.log.Printf("update: nothing replaced\r\n");
        return kExitRolledBack;
    }

    std::vector<platform::DesktopShell> shells;
    if (shellToo) shells = CloseShells(in, kShellInstance, service ? kQuitWithService : kQuitOnly);
    // A service that does not stop would answer for the new one.
    if (service && !StopService(in)) {
        in.log.Printf("update: nothing replaced\r\n");
        StartShells(in, shells);
        return kExitRolledBack;
    }

    bool ok = WriteJournal(in, kReplacing);
    for (const std::string& name : names) ok = ok && Replace(in, name);
    if (ok && service) ok = ServiceComesUp(in, options);
    if (!ok) {
        in.log.Printf("update: putting the previous programs back\r\n");
        if (service) StopService(in);
        // Noted before the old service starts, which reads it at its start.
        proto::update::FailedVersions failed =
            proto::update::ReadFailedVersions(platform::JoinPath(in.dir, proto::update::kFailedUpdates));
        if (service) failed.lumo = newService;
        if (shellToo) failed.shell = newShell;
        WriteFailed(in, failed);
        in.log.Printf("update: %s noted: the service fetches only newer versions\r\n", proto::update::kFailedUpdates);
        PutBackAll(in, names);
        if (service) StartService(in);
        StartShells(in, shells);
        return kExitRolledBack;
    }
    Commit(in, names);
    // What is installed now is newer than any version that failed before.
    proto::update::FailedVersions failed =
        proto::update::ReadFailedVersions(platform::JoinPath(in.dir, proto::update::kFailedUpdates));
    if (service) failed.lumo = 0;
    if (shellToo) failed.shell = 0;
    WriteFailed(in, failed);
    StartShells(in, shells);

    const int os = static_cast<int>(oldService), ns = static_cast<int>(newService);
    const int oh = static_cast<int>(oldShell), nh = static_cast<int>(newShell);
    if (service && shellToo) in.log.Printf("lumo: %d, %d, lumoSh: %d, %d\r\n", os, ns, oh, nh);
    else if (shellToo) in.log.Printf("lumoSh: %d, %d\r\n", oh, nh);
    else in.log.Printf("lumo: %d, %d\r\n", os, ns);
    return kExitOk;
}

}  // namespace lumo::installer
