// The built-in supervisor, for systems without systemd (containers, CI, tests).
//
// A service record is a key of the registry store under ServicesDir(), one
// per service, names matched ignoring case as service names are:
//     name, displayName, program             sz
//     argumentCount, dependencyCount         dword
//     argument<i>, dependency<i>             sz, i from 0
// The record keeps the name as created; run files use that spelling:
//     <RunDir>/<name>.pid    the running program (written by its ServiceRun)
//     <RunDir>/<name>.start  the process Start spawned, until it runs
//     <RunDir>/<name>.stop   the process Stop signalled
//     <RunDir>/<name>.out    the program's standard output and error
#include <signal.h>
#include <unistd.h>

#include <optional>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service_managers.h"

namespace lumo::platform {
namespace {

constexpr size_t kMaxText = 65536;
// Dependencies of dependencies are started too, this deep at most, so a
// cycle of records cannot recurse forever.
constexpr int kMaxDependencyDepth = 8;

Registry Records() { return Registry(ServicesDir()); }

std::optional<ServiceConfig> LoadRecord(const std::string& name) {
    if (!IsValidServiceName(name)) return std::nullopt;
    Registry records = Records();
    if (!records.KeyExists(name)) return std::nullopt;
    ServiceConfig config;
    config.name = records.GetString(name, "name", kMaxText).value_or(name);
    config.displayName = records.GetString(name, "displayName", kMaxText).value_or("");
    config.program = records.GetString(name, "program", kMaxText).value_or("");
    uint32_t arguments = records.GetDword(name, "argumentCount").value_or(0);
    for (uint32_t i = 0; i < arguments; ++i)
        config.arguments.push_back(
            records.GetString(name, "argument" + std::to_string(i), kMaxText).value_or(""));
    uint32_t dependencies = records.GetDword(name, "dependencyCount").value_or(0);
    for (uint32_t i = 0; i < dependencies; ++i) {
        auto dependency = records.GetString(name, "dependency" + std::to_string(i), kMaxText);
        if (dependency) config.dependencies.push_back(*dependency);
    }
    return config;
}

struct RunFiles {
    std::string pid, start, stop, out;
};

RunFiles FilesOf(const std::string& name) {
    std::string base = JoinPath(RunDir(), name);
    return {PidFilePath(name), base + ".start", base + ".stop", base + ".out"};
}

std::optional<ProcessId> LiveProcess(const std::string& path) {
    auto process = ReadProcessFile(path);
    if (process && IsAlive(*process)) return process;
    return std::nullopt;
}

// What runs for a service: the program that wrote its pid file, or the
// process Start spawned while it has not written one yet.
struct Running {
    std::optional<ProcessId> process;
    bool started = false;  // the pid file is there
};

Running FindRunning(const RunFiles& files) {
    if (auto running = LiveProcess(files.pid)) return {running, true};
    return {LiveProcess(files.start), false};
}

class Supervisor final : public ServiceManager {
public:
    bool Create(const ServiceConfig& config) override {
        if (!IsValidServiceName(config.name) || config.program.empty()) return false;
        Registry records = Records();
        if (records.KeyExists(config.name)) return false;
        bool ok = records.SetString(config.name, "name", config.name) &&
                  records.SetString(config.name, "displayName", config.displayName);
        for (size_t i = 0; ok && i < config.arguments.size(); ++i)
            ok = records.SetString(config.name, "argument" + std::to_string(i), config.arguments[i]);
        ok = ok && records.SetDword(config.name, "argumentCount",
                                    static_cast<uint32_t>(config.arguments.size()));
        for (size_t i = 0; ok && i < config.dependencies.size(); ++i)
            ok = records.SetString(config.name, "dependency" + std::to_string(i),
                                   config.dependencies[i]);
        ok = ok && records.SetDword(config.name, "dependencyCount",
                                    static_cast<uint32_t>(config.dependencies.size()));
        // The program last: a record cut short by a crash cannot be started.
        ok = ok && records.SetString(config.name, "program", config.program);
        if (!ok) records.DeleteKey(config.name);
        return ok;
    }

    bool Delete(const std::string& name) override {
        auto record = LoadRecord(name);
        if (!record) return false;
        RunFiles files = FilesOf(record->name);
        // A process still running could no longer be stopped through its record.
        if (FindRunning(files).process) return false;
        RemoveRunFiles(files);
        ::unlink(files.out.c_str());
        return Records().DeleteKey(name);
    }

    bool Start(const std::string& name) override { return StartRecord(name, 0); }

    bool Stop(const std::string& name) override {
        auto record = LoadRecord(name);
        if (!record) return false;
        RunFiles files = FilesOf(record->name);
        Running running = FindRunning(files);
        if (!running.process) return false;
        if (::kill(running.process->pid, SIGTERM) != 0) return false;
        return WriteProcessFile(files.stop, *running.process);
    }

    ServiceState Query(const std::string& name) override {
        auto record = LoadRecord(name);
        if (!record) return ServiceState::kNotInstalled;
        RunFiles files = FilesOf(record->name);
        Running running = FindRunning(files);
        if (!running.process) {
            RemoveRunFiles(files);
            return ServiceState::kStopped;
        }
        if (ReadProcessFile(files.stop) == running.process) return ServiceState::kStopPending;
        return running.started ? ServiceState::kRunning : ServiceState::kStartPending;
    }

private:
    static void RemoveRunFiles(const RunFiles& files) {
        ::unlink(files.pid.c_str());
        ::unlink(files.start.c_str());
        ::unlink(files.stop.c_str());
    }

    bool StartRecord(const std::string& name, int depth) {
        auto record = LoadRecord(name);
        if (!record || record->program.empty()) return false;
        if (Query(name) != ServiceState::kStopped) return false;
        // Dependencies without a record (the adapter, which is an interface
        // here) are not services of this supervisor.
        if (depth < kMaxDependencyDepth)
            for (const std::string& dependency : record->dependencies)
                if (Query(dependency) == ServiceState::kStopped) StartRecord(dependency, depth + 1);
        if (!MakeDirs(RunDir())) return false;
        RunFiles files = FilesOf(record->name);
        std::vector<std::string> argv{record->program};
        argv.insert(argv.end(), record->arguments.begin(), record->arguments.end());
        int error = 0;
        auto process = SpawnDetached(argv, files.out, &error);
        if (!process) return false;
        return WriteProcessFile(files.start, *process);
    }
};

}  // namespace

std::unique_ptr<ServiceManager> MakeSupervisor() { return std::make_unique<Supervisor>(); }

}  // namespace lumo::platform
