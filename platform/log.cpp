/*
 * Writes each message to the console with a single write, then, under the mutex, to a size-limited
 * file and an observer. When the next line would pass maxFileBytes_, the file is renamed to ".1"
 * and reopened, keeping one older file. PrintfLimited and FlushLimited share a table keyed by
 * format. Within kLimitedPeriodMs of a format's last written line, further calls are only counted.
 * The count is logged with the next written line of that format, or by FlushLimited once the
 * period has passed.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "protocol/text_rules.h"

namespace lumo::platform {

Log::~Log() { CloseFile(); }

bool Log::OpenFile(const std::string& path, bool startAnew) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
    path_ = path;
    // With startAnew, the previous file becomes "<path>.1", replacing any older one. A failed
    // rename, for example when there is no file yet, is ignored.
    if (startAnew) std::rename(path.c_str(), (path + ".1").c_str());
    return OpenLocked();
}

bool Log::OpenLocked() {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A file left by an older build may be readable by others.
    ::fchmod(fd, 0600);
    struct stat st {};
    // The byte count starts from the file's current size, so rotation also counts what earlier
    // opens appended.
    fileBytes_ = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    file_ = ::fdopen(fd, "a");
    // When fdopen fails, no FILE owns the descriptor, so it is closed here.
    if (!file_) ::close(fd);
    return file_ != nullptr;
}

void Log::CloseFile() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

void Log::SetMaxFileBytes(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxFileBytes_ = bytes;
}

void Log::Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    VPrintf(format, args);
    va_end(args);
}

namespace {

// Formats into `buffer`, which holds a few bytes more than a message may
// have, so that Write sees whole the character that a cut would split.
using FormatBuffer = char[Log::kBufferSize + 4];

std::string_view Format(FormatBuffer& buffer, const char* format, va_list args) {
    // vsnprintf returns the length the whole text would have. The view is capped at sizeof buffer
    // - 1 bytes, and a negative result (a format error) gives an empty view.
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0) return {};
    return std::string_view(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
}

}  // namespace

void Log::VPrintf(const char* format, va_list args) {
    FormatBuffer buffer;
    Write(Format(buffer, format, args));
}

void Log::Write(std::string_view message) {
    std::string cut;
    // A message of kBufferSize bytes or more is cut on a UTF-8 character boundary, so that the
    // message plus its line end fits the console buffer below.
    if (message.size() >= kBufferSize) {
        cut = CutUtf8(message, kBufferSize - 1);
        message = cut;
    }
    // A line end is added only when the message lacks one; an empty message becomes an empty line.
    const std::string_view lineEnd = message.empty() || message.back() != '\n' ? "\n" : "";
    // One write() per message keeps lines of different threads apart on the console.
    if (console_ != Console::kNone) {
        int fd = console_ == Console::kStdout ? STDOUT_FILENO : STDERR_FILENO;
        char line[kBufferSize + 1];
        std::memcpy(line, message.data(), message.size());
        std::memcpy(line + message.size(), lineEnd.data(), lineEnd.size());
        [[maybe_unused]] ssize_t n = ::write(fd, line, message.size() + lineEnd.size());
    }
    // The console write happens outside the lock. The file write and the observer call are
    // serialised by it, and the observer runs with the lock held.
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) WriteFileLocked(message, lineEnd);
    if (observer_) observer_(message);
}

void Log::WriteFileLocked(std::string_view message, std::string_view lineEnd) {
    char prefix[32];
    size_t prefixLen = 0;
    if (stamp_) {
        time_t now = ::time(nullptr);
        tm local;
        localtime_r(&now, &local);
        int n = std::snprintf(prefix, sizeof prefix, "%02d-%02d %02d:%02d:%02d ", local.tm_mon + 1,
                              local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        prefixLen = n > 0 ? static_cast<size_t>(n) : 0;
    }
    const uint64_t bytes = prefixLen + message.size() + lineEnd.size();
    // Rotation happens only when the file already holds bytes, so a line larger than the limit
    // still goes into an empty file. Example: limit 1000, file at 950 bytes, a 60-byte line: the
    // file becomes ".1" and the line starts a new file.
    if (fileBytes_ + bytes > maxFileBytes_ && fileBytes_ > 0) {
        std::fclose(file_);
        file_ = nullptr;
        std::rename(path_.c_str(), (path_ + ".1").c_str());
        // If the new file cannot be opened, file_ stays null and later writes skip the file.
        if (!OpenLocked()) return;
    }
    std::fwrite(prefix, 1, prefixLen, file_);
    std::fwrite(message.data(), 1, message.size(), file_);
    std::fwrite(lineEnd.data(), 1, lineEnd.size(), file_);
    std::fflush(file_);
    fileBytes_ += bytes;
}

void Log::PrintfLimited(const char* format, ...) {
    const uint32_t now = clock_.NowMs();
    uint32_t held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The table is keyed by the format's address, not its text; the first call for a format
        // creates its entry and is always written.
        auto [it, first] = limited_.try_emplace(format);
        Limited& kind = it->second;
        // Unsigned subtraction keeps the period test right across the 32-bit clock wrap. Example:
        // writtenMs 4294967000 and now 200 give 496 ms.
        if (!first && now - kind.writtenMs < kLimitedPeriodMs) {
            ++kind.held;
            return;
        }
        held = kind.held;
        // The line about to be written restarts the period and clears the count.
        kind = Limited{now, 0};
    }
    FormatBuffer buffer;
    va_list args;
    va_start(args, format);
    std::string_view message = Format(buffer, format, args);
    va_end(args);
    if (held == 0) {
        Write(message);
        return;
    }
    // The count goes before the line end, so the line stays one line.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    Printf("%.*s (%u more like this not logged)\r\n", static_cast<int>(message.size()), message.data(), held);
}

void Log::FlushLimited() {
    const uint32_t now = clock_.NowMs();
    std::map<const char*, uint32_t> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [format, kind] : limited_) {
            // Only formats with held lines whose period has passed are due. They are collected
            // under the lock and printed after it, because Printf takes the same mutex again
            // through Write.
            if (kind.held == 0 || now - kind.writtenMs < kLimitedPeriodMs) continue;
            due[format] = kind.held;
            kind = Limited{now, 0};
        }
    }
    for (const auto& [format, held] : due) {
        // The format names the kind; its line end and arguments are left out.
        std::string_view kind(format);
        // The kind shown is the format up to its first CR or LF, at most 80 characters.
        kind = kind.substr(0, std::min(kind.find_first_of("\r\n"), size_t{80}));
        Printf("%u more lines like \"%.*s\" not logged\r\n", held, static_cast<int>(kind.size()), kind.data());
    }
}

void Log::SetObserver(std::function<void(std::string_view)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

}  // namespace lumo::platform
