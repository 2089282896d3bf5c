// Small files handled whole: program copies and keys, read with a bound and
// replaced atomically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lumo::platform {

// Reads a whole regular file of at most `maxBytes` bytes into *out; false
// with *error = errno, or EFBIG when the file is longer (then nothing past
// the bound is read and *out is empty).
bool ReadWholeFile(const std::string& path, size_t maxBytes, std::vector<uint8_t>* out, int* error);
// Writes `data` under a temporary name beside `path` (created 0600, so that
// no one reads it before it has its mode), flushes it to disk, gives it
// `mode` and renames it over `path`: a reader sees the old file or the whole
// new one. False with *error = errno; the temporary file is then removed.
bool WriteFileAtomically(const std::string& path, std::span<const uint8_t> data, unsigned mode, int* error);

}  // namespace lumo::platform
