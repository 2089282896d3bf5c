/*
 * Reads and writes small files in one piece. ReadWholeFile opens the file through OpenForReading
 * and reads 64 KiB chunks until end of file, checking each chunk against the bound.
 * WriteFileAtomically fills a sibling file named path plus .tmp and renames it over the target.
 */
#include "platform/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/socket_address.h"

namespace lumo::platform {

bool ReadWholeFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* out, int* error) {
    out->clear();
    uint64_t size = 0;
    UniqueFd fd = OpenForReading(path, &size, error);
    if (!fd.valid()) return false;
    // The file may grow while it is read: the bound is kept by what is
    // read, not by what fstat said.
    std::vector<uint8_t> buffer(64 << 10);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            SetError(error, errno);
            out->clear();
            return false;
        }
        if (n == 0) break;
        // The subtraction cannot wrap, since out never grows past maxBytes. Example: with a bound
        // of 100 and 90 bytes read, a chunk of 11 is rejected.
        if (static_cast<size_t>(n) > maxBytes - out->size()) {
            out->clear();
            SetError(error, EFBIG);
            return false;
        }
        out->insert(out->end(), buffer.begin(), buffer.begin() + n);
    }
    SetError(error, 0);
    return true;
}

bool WriteFileAtomically(const std::string& path, std::span<const uint8_t> data, unsigned mode, int* error) {
    const std::string temp = path + ".tmp";
    auto fail = [&](int e) {
        ::unlink(temp.c_str());
        SetError(error, e);
        return false;
    };
    ::unlink(temp.c_str());
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail(errno);
    int e = 0;
    if (!WriteAt(fd.get(), 0, data.data(), data.size(), &e)) return fail(e);
    if (::fsync(fd.get()) != 0 || ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(errno);
    // The data is already flushed by the fsync above, so it is durable on disk before the new name
    // can appear through the rename.
    fd.Reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
    SetError(error, 0);
    return true;
}

}  // namespace lumo::platform
