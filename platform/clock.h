// Millisecond clock of the engines. Time-outs are differences of 32-bit
// values, so a wrap-around after 49 days changes nothing.
#pragma once

#include <atomic>
#include <cstdint>

namespace lumo::platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual uint32_t NowMs() const = 0;
};

// CLOCK_MONOTONIC in milliseconds, cut to 32 bits.
class SystemClock final : public Clock {
public:
    uint32_t NowMs() const override;
    static const SystemClock& Instance();
};

// A clock that moves only when told; tests drive timers with it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(uint32_t start = 1000) : now_(start) {}
    uint32_t NowMs() const override { return now_.load(); }
    void Advance(uint32_t ms) { now_ += ms; }
    void Set(uint32_t ms) { now_ = ms; }

private:
    std::atomic<uint32_t> now_;
};

// Seconds since 1970.
int64_t UnixSeconds();

}  // namespace lumo::platform
