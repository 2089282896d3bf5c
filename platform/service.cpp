#include "platform/service.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/service_managers.h"

namespace lumo::platform {
namespace {

constexpr int kPollMs = 1000;
// A service that stays pending longer than this is taken as hung: the flows
// report the state they last saw instead of waiting forever.
constexpr int kMaxPendingMs = 30000;

// The eventfd of the stop event, for the signal handler. An atomic int is
// lock-free and so safe to read from a handler.
std::atomic<int> g_stopFd{-1};
struct sigaction g_oldTerm;
struct sigaction g_oldInt;

void OnStopSignal(int) {
    int saved = errno;
    int fd = g_stopFd.load();
    if (fd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
    errno = saved;
}

void InstallStopHandlers(Event& stop, struct sigaction* oldTerm, struct sigaction* oldInt) {
    g_stopFd = stop.fd();
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, oldTerm);
    ::sigaction(SIGINT, &action, oldInt);
}

ServiceState WaitWhile(ServiceManager& manager, const std::string& name, ServiceState pending) {
    ServiceState state = manager.Query(name);
    for (int waited = 0; state == pending && waited < kMaxPendingMs; waited += kPollMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        state = manager.Query(name);
    }
    return state;
}

}  // namespace

bool IsValidServiceName(const std::string& name) {
    if (name.empty() || name.size() > 200 || name[0] == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-' || c == '.' || c == '@';
        if (!ok) return false;
    }
    return true;
}

std::string PidFilePath(const std::string& name) { return JoinPath(RunDir(), name + ".pid"); }

std::unique_ptr<ServiceManager> ServiceManager::ForSystem() {
    // LUMO_SERVICE_MANAGER forces a choice; a run under LUMO_ROOT is a staged
    // installation (tests, packaging) that the live systemd must not see.
    const char* forced = std::getenv("LUMO_SERVICE_MANAGER");
    if (forced && std::string(forced) == "systemd") return MakeSystemd();
    if (forced && std::string(forced) == "supervisor") return MakeSupervisor();
    if (LumoRoot().empty() && ::access("/run/systemd/system", F_OK) == 0) return MakeSystemd();
    return MakeSupervisor();
}

std::unique_ptr<ServiceManager> ServiceManager::Supervisor() { return MakeSupervisor(); }

bool InstallService(ServiceManager& manager, const ServiceConfig& config) {
    if (!manager.Create(config)) return false;
    // A refused start shows in the state that follows.
    manager.Start(config.name);
    return WaitWhile(manager, config.name, ServiceState::kStartPending) == ServiceState::kRunning;
}

bool RemoveService(ServiceManager& manager, const std::string& name) {
    if (manager.Query(name) == ServiceState::kNotInstalled) return false;
    manager.Stop(name);
    WaitWhile(manager, name, ServiceState::kStopPending);
    return manager.Delete(name);
}

bool StartAndWait(ServiceManager& manager, const std::string& name) {
    manager.Start(name);
    return WaitWhile(manager, name, ServiceState::kStartPending) == ServiceState::kRunning;
}

bool StopAndWait(ServiceManager& manager, const std::string& name) {
    manager.Stop(name);
    return WaitWhile(manager, name, ServiceState::kStopPending) == ServiceState::kStopped;
}

ServiceRun::ServiceRun(const std::string& name, Event& stop) {
    InstallStopHandlers(stop, &g_oldTerm, &g_oldInt);
    // Without a pid file the supervisor keeps seeing a start pending; a
    // program that cannot write one still runs and stops on its signals.
    auto self = Self();
    if (self && MakeDirs(RunDir()) && WriteProcessFile(PidFilePath(name), *self))
        pidFile_ = PidFilePath(name);
}

ServiceRun::~ServiceRun() {
    if (!pidFile_.empty()) {
        auto recorded = ReadProcessFile(pidFile_);
        if (recorded && recorded->pid == ::getpid()) ::unlink(pidFile_.c_str());
    }
    ::sigaction(SIGTERM, &g_oldTerm, nullptr);
    ::sigaction(SIGINT, &g_oldInt, nullptr);
    g_stopFd = -1;
}

void StopOnSignals(Event& stop) { InstallStopHandlers(stop, nullptr, nullptr); }

}  // namespace lumo::platform
