/*
 * Reads the monotonic clock for the engines' millisecond timers, and the wall clock for Unix
 * seconds.
 */
#include "platform/clock.h"

#include <time.h>

namespace lumo::platform {

uint32_t SystemClock::NowMs() const {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Only the low 32 bits of the milliseconds are kept, so the value wraps every 2^32 ms.
    return static_cast<uint32_t>(ms);
}

const SystemClock& SystemClock::Instance() {
    static const SystemClock clock;
    return clock;
}

int64_t UnixSeconds() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace lumo::platform
