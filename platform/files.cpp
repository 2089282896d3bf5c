/*
 * Wraps the open, pwrite, ftruncate, stat, fsync and flock calls behind the file helpers and
 * reports each failure's errno through SetError. OpenChecked adds close-on-exec and O_NOFOLLOW to
 * every creating open, so a symbolic link as the last path component makes the open fail instead
 * of being followed.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket_address.h"

namespace lumo::platform {
namespace {

UniqueFd OpenChecked(const std::string& path, int flags, int* error) {
    // Mode 0666 is reduced by the process umask when the file is created.
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0666));
    SetError(error, fd.valid() ? 0 : errno);
    return fd;
}

}  // namespace

UniqueFd OpenForReading(const std::string& path, uint64_t* size, int* error) {
    // Non-blocking, so that a FIFO given by mistake cannot hold the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        SetError(error, errno);
        return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        SetError(error, errno);
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        SetError(error, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        return {};
    }
    *size = static_cast<uint64_t>(st.st_size);
    SetError(error, 0);
    return fd;
}

UniqueFd CreateNewFile(const std::string& path, int* error) {
    return OpenChecked(path, O_WRONLY | O_CREAT | O_EXCL, error);
}

UniqueFd CreateOrReplaceFile(const std::string& path, int* error) {
    return OpenChecked(path, O_WRONLY | O_CREAT | O_TRUNC, error);
}

bool WriteAt(int fd, uint64_t offset, const uint8_t* data, size_t length, int* error) {
    // pwrite may write fewer bytes than asked for. The loop moves data, length and offset on until
    // every byte is written, and retries after a signal.
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            SetError(error, errno);
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool SetFileSize(int fd, uint64_t size, int* error) {
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return true;
    SetError(error, errno);
    return false;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

bool SyncDirectory(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && ::fsync(fd.get()) == 0;
}

UniqueFd LockFileExclusive(const std::string& path, int* error) {
    UniqueFd fd = OpenChecked(path, O_RDWR | O_CREAT, error);
    if (!fd.valid()) return fd;
    ::fchmod(fd.get(), 0600);
    // flock blocks until the lock is granted. A signal restarts the wait; any other error closes
    // the descriptor and returns an invalid one.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        SetError(error, errno);
        return {};
    }
    return fd;
}

}  // namespace lumo::platform
