// Log sinks. A message is a printf format that carries its own line end; it
// is formatted into a 2048-byte buffer (longer messages are cut), written as
// it is to the console stream, and written to the log file when one is open,
// optionally behind a "%02d-%02d %02d:%02d:%02d " local-time prefix.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace lumo::platform {

class Log {
public:
    static constexpr size_t kBufferSize = 2048;
    enum class Console { kStderr, kStdout, kNone };

    Log(Console console, bool stampFile) : console_(console), stamp_(stampFile) {}
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Opens (creating it when missing) the log file: appended to, or
    // truncated when `truncate`. False when it cannot be opened; messages
    // then reach the console only.
    bool OpenFile(const std::string& path, bool truncate);
    void CloseFile();

    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void VPrintf(const char* format, va_list args);
    void Write(std::string_view message);

    // Tests watch the messages (without prefix) through this.
    void SetObserver(std::function<void(std::string_view)> observer);

private:
    const Console console_;
    const bool stamp_;
    std::mutex mutex_;  // guards file_ and observer_
    FILE* file_ = nullptr;
    std::function<void(std::string_view)> observer_;
};

}  // namespace lumo::platform
