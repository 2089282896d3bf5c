#include "platform/log.h"

#include <time.h>
#include <unistd.h>

namespace lumo::platform {

Log::~Log() { CloseFile(); }

bool Log::OpenFile(const std::string& path, bool truncate) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) std::fclose(file_);
    file_ = std::fopen(path.c_str(), truncate ? "we" : "ae");
    return file_ != nullptr;
}

void Log::CloseFile() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

void Log::Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VPrintf(format, args);
    va_end(args);
}

void Log::VPrintf(const char* format, va_list args) {
    char buffer[kBufferSize];
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0) return;
    size_t len = static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
    Write(std::string_view(buffer, len));
}

void Log::Write(std::string_view message) {
    if (message.size() >= kBufferSize) message = message.substr(0, kBufferSize - 1);
    // One write() per message keeps lines of different threads apart on the console.
    if (console_ != Console::kNone) {
        int fd = console_ == Console::kStdout ? STDOUT_FILENO : STDERR_FILENO;
        [[maybe_unused]] ssize_t n = ::write(fd, message.data(), message.size());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) {
        if (stamp_) {
            time_t now = ::time(nullptr);
            tm local;
            localtime_r(&now, &local);
            std::fprintf(file_, "%02d-%02d %02d:%02d:%02d ", local.tm_mon + 1, local.tm_mday,
                         local.tm_hour, local.tm_min, local.tm_sec);
        }
        std::fwrite(message.data(), 1, message.size(), file_);
        std::fflush(file_);
    }
    if (observer_) observer_(message);
}

void Log::SetObserver(std::function<void(std::string_view)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

}  // namespace lumo::platform
