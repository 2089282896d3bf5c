// Starting, stopping and restarting the local client service "Lumo" through
// the platform's service manager (the one lumoctl and "lumo -install" use),
// without blocking: a request is sent at once and its pending state is
// followed by Poll(), so the shell's window, tray and sockets stay live while
// the service starts or stops.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/service.h"

namespace lumo::shell {

class ServiceControl {
public:
    // A state pending longer than this is taken as the outcome.
    static constexpr uint32_t kMaxPendingMs = 30000;

    ServiceControl(platform::ServiceManager& manager, std::string name, const platform::Clock& clock);

    bool QueryRunning();
    // Each replaces an operation still in progress. `done` (optional) gets
    // true when the service ended up running (Start, Restart) or stopped
    // (Stop). Restart starts the service again only when it stopped.
    using Done = std::function<void(bool)>;
    void Start(Done done = {});
    void Stop(Done done = {});
    void Restart(Done done = {});
    // Follows the pending state; call it every second or more often.
    void Poll();
    bool busy() const { return step_ != Step::kIdle; }

private:
    enum class Step { kIdle, kStarting, kStopping, kStoppingToRestart };
    void Begin(Step step, Done done);
    void Finish(bool ok);

    platform::ServiceManager& manager_;
    std::string name_;
    const platform::Clock& clock_;
    Step step_ = Step::kIdle;
    uint32_t since_ = 0;  // when the current step's request went out
    Done done_;
};

// While the service reports no virtual IP, restart it every 90 seconds: the
// first tick without one sets the stamp; a restart follows once 90 seconds
// have passed since the stamp, which then moves on. The stamp is not reset
// by a connected period.
class RestartWatch {
public:
    static constexpr uint32_t kIntervalMs = 90000;
    // True when the service should be restarted now.
    bool Tick(uint32_t nowMs);

private:
    std::optional<uint32_t> stamp_;
};

}  // namespace lumo::shell
