// Files that the shells send and receive: opened whole for reading, created
// without ever replacing what is there, written at an offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/fd.h"

namespace lumo::platform {

// Opens a regular file for reading; *size is its length. Invalid on
// failure, with *error = errno (EISDIR or EINVAL for what is not a regular
// file).
UniqueFd OpenForReading(const std::string& path, uint64_t* size, int* error);
// Creates a new file for writing. Fails with EEXIST when the name is taken,
// by a symbolic link too, so nothing is replaced or written through a link.
UniqueFd CreateNewFile(const std::string& path, int* error);
// Creates a file for writing, emptying one that is there (a name the user
// chose to replace); a symbolic link there is not followed.
UniqueFd CreateOrReplaceFile(const std::string& path, int* error);
// Writes all `length` bytes at `offset`; false with *error = errno.
bool WriteAt(int fd, uint64_t offset, const uint8_t* data, size_t length, int* error);
// Sets the file's length (what lies past the last write reads as zeros).
bool SetFileSize(int fd, uint64_t size, int* error);
// True when a file, directory or link of that name exists.
bool PathExists(const std::string& path);
// Makes the renames and links done in a directory durable (fsync of the
// directory); false when it cannot be opened or synced.
bool SyncDirectory(const std::string& path);
// Opens (creating it, mode 0600) the file `path` and takes an exclusive lock
// on it, waiting while another process holds one; the lock ends with the
// descriptor. Invalid on failure, with *error = errno.
UniqueFd LockFileExclusive(const std::string& path, int* error);
// True when the stream is a terminal (for progress bars).
bool IsTerminal(std::FILE* stream);

}  // namespace lumo::platform
