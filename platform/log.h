// Log sinks. A message is a printf format that carries its own line end; it
// is formatted into a 2048-byte buffer (longer messages are cut, never inside
// a UTF-8 character), written to the console stream, and written to the log
// file when one is open, optionally behind a "%02d-%02d %02d:%02d:%02d "
// local-time prefix. A message without a line end gets one, so that the next
// line never runs on into it.
//
// The file holds what may tell an attacker about the machine, so it is
// readable by its owner only; it is capped so that no sender can fill the
// disk through it: past kMaxFileBytes it is renamed to "<file>.1" (replacing
// the one before) and started anew.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace lumo::platform {

class Log {
public:
    static constexpr size_t kBufferSize = 2048;
    static constexpr uint64_t kMaxFileBytes = 10u << 20;
    // A limited line's kind is written at most once per this period.
    static constexpr uint32_t kLimitedPeriodMs = 1000;
    enum class Console { kStderr, kStdout, kNone };

    Log(Console console, bool stampFile, const Clock& clock = SystemClock::Instance())
        : console_(console), stamp_(stampFile), clock_(clock) {}
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Opens (creating it, mode 0600, when missing) the log file and appends to
    // it; with `startAnew` the file of the last run is kept as "<file>.1" and
    // a new one begins. False when it cannot be opened; messages then reach
    // the console only.
    bool OpenFile(const std::string& path, bool startAnew);
    void CloseFile();
    // Tests use a smaller cap than kMaxFileBytes.
    void SetMaxFileBytes(uint64_t bytes);

    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void VPrintf(const char* format, va_list args);
    void Write(std::string_view message);

    // For lines that others can cause at will (unknown senders, invalid or
    // unroutable packets): each format, told apart by its address (pass a
    // string literal), is written at most once per kLimitedPeriodMs; the
    // lines held back meanwhile are counted, and the count goes out with the
    // next line of the kind or from FlushLimited. A held-back line is not
    // even formatted, so a flood costs a map look-up per line.
    void PrintfLimited(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Writes the counts of kinds held back for a whole period; for a
    // periodic loop.
    void FlushLimited();

    // Tests watch the messages (without prefix) through this.
    void SetObserver(std::function<void(std::string_view)> observer);

private:
    struct Limited {
        uint32_t writtenMs = 0;
        uint32_t held = 0;
    };

    void WriteFileLocked(std::string_view message, std::string_view lineEnd);
    bool OpenLocked();

    const Console console_;
    const bool stamp_;
    const Clock& clock_;
    std::mutex mutex_;  // guards path_, file_, fileBytes_, maxFileBytes_, limited_ and observer_
    std::string path_;
    FILE* file_ = nullptr;
    uint64_t fileBytes_ = 0;
    uint64_t maxFileBytes_ = kMaxFileBytes;
    std::map<const char*, Limited> limited_;
    std::function<void(std::string_view)> observer_;
};

}  // namespace lumo::platform
