// Program files for update tests: a minimal ELF64 image of an exact size
// with the build version section that ReadBuildVersion finds, so that a
// test can make a "program" of 1024 bytes as easily as one of 2 MiB. The
// bytes after the headers are pseudo-random by `seed`, so that two images
// differ.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "protocol/wire.h"

namespace lumo::testing {

// The smallest image MakeElfImage builds.
constexpr size_t kMinElfImage = 64 + 3 * 64 + 25 + 4;  // 285

inline std::vector<uint8_t> MakeElfImage(uint32_t version, size_t size, unsigned seed = 1) {
    if (size < kMinElfImage) size = kMinElfImage;
    std::vector<uint8_t> image(size);
    std::mt19937 rng(seed);
    for (auto& b : image) b = static_cast<uint8_t>(rng());
    const char names[] = "\0.shstrtab\0.lumo_version";  // 25 bytes with the last NUL
    const size_t shoff = 64, strOff = shoff + 3 * 64, versionOff = strOff + sizeof names;
    wire::Writer w(image);
    w.Zero(0, shoff + 3 * 64);
    w.Bytes(0, "\x7f" "ELF", 4);
    w.U8(4, 2);  // 64-bit
    w.U8(5, 1);  // little-endian
    w.U8(6, 1);
    w.U64(0x28, shoff);
    w.U16(0x3A, 64);
    w.U16(0x3C, 3);
    w.U16(0x3E, 1);
    // Section 1: the name table; section 2: the version.
    w.U32(shoff + 64 + 0x00, 1);
    w.U64(shoff + 64 + 0x18, strOff);
    w.U64(shoff + 64 + 0x20, sizeof names);
    w.U32(shoff + 128 + 0x00, 11);
    w.U64(shoff + 128 + 0x18, versionOff);
    w.U64(shoff + 128 + 0x20, 4);
    w.Bytes(strOff, names, sizeof names);
    w.U32(versionOff, version);
    return image;
}

}  // namespace lumo::testing
