// Service control: installing, removing, starting, stopping and querying the
// system's services ("Lumo" for the client service, "LumoServer").
//
// Under systemd (when /run/systemd/system exists) a service is a unit file
// <name>.service; otherwise a built-in supervisor keeps a record under
// ServicesDir() and a pid file under RunDir(), starts the recorded command
// detached and stops it with SIGTERM. LUMO_SERVICE_MANAGER=systemd|supervisor
// overrides the choice; a run under LUMO_ROOT uses the supervisor unless told.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"

namespace lumo::platform {

struct ServiceConfig {
    std::string name;         // "Lumo", "LumoServer"
    std::string displayName;
    std::string program;      // full path of the program
    std::vector<std::string> arguments;  // e.g. {"-service"}
    std::vector<std::string> dependencies;  // services that must run first
    // systemd starts the program again when it ends with a failure exit code
    // or a signal; the built-in supervisor does not restart anything.
    bool restartOnFailure = false;
};

enum class ServiceState { kNotInstalled, kStopped, kStartPending, kRunning, kStopPending };

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // systemd when it runs the system, the supervisor otherwise.
    static std::unique_ptr<ServiceManager> ForSystem();
    static std::unique_ptr<ServiceManager> Supervisor();

    virtual bool Create(const ServiceConfig& config) = 0;
    virtual bool Delete(const std::string& name) = 0;
    // Requests a start; false when the request fails.
    virtual bool Start(const std::string& name) = 0;
    // Sends the stop control; false when the service is unknown or not running.
    virtual bool Stop(const std::string& name) = 0;
    virtual ServiceState Query(const std::string& name) = 0;
};

// The command-line flows: create and start, polling every 1000 ms while the
// start is pending; true when the service ends up running.
bool InstallService(ServiceManager& manager, const ServiceConfig& config);
// Stop, polling every 1000 ms while the stop is pending, then delete; true
// when the delete succeeded.
bool RemoveService(ServiceManager& manager, const std::string& name);
// Start (stop) and wait while pending; true when the last state seen is
// running (stopped).
bool StartAndWait(ServiceManager& manager, const std::string& name);
bool StopAndWait(ServiceManager& manager, const std::string& name);

// The "-service" run of a program: writes its pid file (supervisor) and turns
// SIGTERM and SIGINT into `stop` being set. One per process; the destructor
// removes the pid file and restores the signal handlers.
class ServiceRun {
public:
    ServiceRun(const std::string& name, Event& stop);
    ~ServiceRun();
    ServiceRun(const ServiceRun&) = delete;
    ServiceRun& operator=(const ServiceRun&) = delete;

private:
    std::string pidFile_;
};

// Only the signal part of ServiceRun: console runs end on Ctrl-C and SIGTERM
// too. The handlers stay, so `stop` must live until the process ends.
void StopOnSignals(Event& stop);

}  // namespace lumo::platform
