/*
 * Runs one service operation at a time as a small state machine. Start, Stop and Restart record
 * the step, its callback and a start time, then send the request. Poll compares the queried state
 * with that step until the service leaves its pending state or kMaxPendingMs passes, and Finish
 * then reports the outcome once. Restart chains a stop into a start inside Poll. RestartWatch is a
 * separate timer that the caller ticks.
 */
#include "shell/core/service_control.h"

#include <utility>

namespace lumo::shell {

using platform::ServiceState;

ServiceControl::ServiceControl(platform::ServiceManager& manager, std::string name, const platform::Clock& clock)
    : manager_(manager), name_(std::move(name)), clock_(clock) {}

bool ServiceControl::QueryRunning() { return manager_.Query(name_) == ServiceState::kRunning; }

void ServiceControl::Begin(Step step, Done done) {
    step_ = step;
    done_ = std::move(done);
    since_ = clock_.NowMs();
}

void ServiceControl::Finish(bool ok) {
    step_ = Step::kIdle;
    // The callback may start the next operation.
    Done done = std::exchange(done_, {});
    if (done) done(ok);
}

void ServiceControl::Start(Done done) {
    Begin(Step::kStarting, std::move(done));
    // A refused start finishes at once with false; otherwise Poll follows the pending state.
    if (!manager_.Start(name_)) Finish(false);
}

void ServiceControl::Stop(Done done) {
    Begin(Step::kStopping, std::move(done));
    // A service that is not running refuses the stop; the state that
    // follows tells whether it is stopped.
    manager_.Stop(name_);
    Poll();
}

void ServiceControl::Restart(Done done) {
    Begin(Step::kStoppingToRestart, std::move(done));
    manager_.Stop(name_);
    Poll();
}

void ServiceControl::Poll() {
    if (step_ == Step::kIdle) return;
    const ServiceState state = manager_.Query(name_);
    // Example: a request at 1000 ms and a Poll at 31000 ms give 30000 >= 30000, so the state seen
    // at that Poll is taken as the outcome.
    const bool timedOut = clock_.NowMs() - since_ >= kMaxPendingMs;
    switch (step_) {
        case Step::kStarting:
            if (state != ServiceState::kStartPending || timedOut) Finish(state == ServiceState::kRunning);
            break;
        case Step::kStopping:
            if (state != ServiceState::kStopPending || timedOut) Finish(state == ServiceState::kStopped);
            break;
        case Step::kStoppingToRestart:
            // While the service is still stopping within the limit, the restart waits for the next
            // Poll. A timeout while stopping, or any state other than stopped, ends the restart
            // with false and no start.
            if (state == ServiceState::kStopPending && !timedOut) break;
            if (state != ServiceState::kStopped) {
                Finish(false);
                break;
            }
            // The start phase gets its own limit, counted from this point.
            step_ = Step::kStarting;
            since_ = clock_.NowMs();
            if (!manager_.Start(name_)) Finish(false);
            break;
        case Step::kIdle:
            break;
    }
}

// Example: a first tick at 5000 sets the stamp. Later ticks return false until 95000, which
// returns true and moves the stamp to 95000.
bool RestartWatch::Tick(uint32_t nowMs) {
    if (!stamp_) {
        stamp_ = nowMs;
        return false;
    }
    if (nowMs - *stamp_ < kIntervalMs) return false;
    stamp_ = nowMs;
    return true;
}

}  // namespace lumo::shell
