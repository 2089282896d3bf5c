/*
 * Reads values stored in named sections of an ELF64 little-endian file. FindSection checks the
 * header, locates the section header table and the section-name string table, and returns the
 * bytes of the first section whose name matches. The build version is read from the section's
 * first four bytes, and is 0 when the section is absent or shorter. The update key is copied only
 * when the section has exactly the key's size; otherwise it stays zero-filled. The path variants
 * read the whole file first, and an unreadable file gives an empty image with the same defaults.
 */
#include "protocol/build_version.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "protocol/wire.h"

namespace lumo {
namespace {

// ELF64 little-endian header and section header fields that the lookup needs.
namespace elf {
constexpr size_t kClass = 4;       // 2 = 64-bit
constexpr size_t kData = 5;        // 1 = little-endian
constexpr size_t kShoff = 0x28;    // u64 section header table offset
constexpr size_t kShentsize = 0x3A;
constexpr size_t kShnum = 0x3C;
constexpr size_t kShstrndx = 0x3E;
constexpr size_t kHeaderSize = 0x40;
// Section header.
constexpr size_t kName = 0x00;     // u32 offset into the section name table
constexpr size_t kOffset = 0x18;   // u64
constexpr size_t kSize = 0x20;     // u64
constexpr size_t kSectionSize = 0x40;
}  // namespace elf

// The contents of the first section of that name; empty when there is none
// or it does not lie inside the image.
std::span<const uint8_t> FindSection(std::span<const uint8_t> image, const char* sectionName) {
    wire::Reader r(image);
    if (!r.Has(0, elf::kHeaderSize) || std::memcmp(image.data(), "\x7f" "ELF", 4) != 0 ||
        r.U8(elf::kClass) != 2 || r.U8(elf::kData) != 1)
        return {};
    uint64_t shoff = r.U64(elf::kShoff);
    size_t entsize = r.U16(elf::kShentsize);
    size_t count = r.U16(elf::kShnum);
    size_t strndx = r.U16(elf::kShstrndx);
    // These checks keep each entry at least one section header long, the name-table index within
    // the table, and the table's start within the image.
    if (entsize < elf::kSectionSize || strndx >= count || shoff > image.size()) return {};
    auto section = [&](size_t i) { return static_cast<size_t>(shoff) + i * entsize; };
    // The whole table is checked with r.Has before any entry in it is read.
    if (!r.Has(section(0), count * entsize)) return {};
    uint64_t strOff = r.U64(section(strndx) + elf::kOffset);
    uint64_t strSize = r.U64(section(strndx) + elf::kSize);
    if (strOff > image.size() || strSize > image.size() - strOff) return {};
    const size_t nameLen = std::strlen(sectionName);
    for (size_t i = 0; i < count; ++i) {
        uint32_t name = r.U32(section(i) + elf::kName);
        // The name plus its terminator must fit in the string table, which keeps the memcmp inside
        // it. Comparing the terminator too stops a longer name with the same prefix from matching.
        if (name > strSize || strSize - name < nameLen + 1) continue;
        const char* text = reinterpret_cast<const char*>(image.data() + strOff + name);
        if (std::memcmp(text, sectionName, nameLen + 1) != 0) continue;
        uint64_t off = r.U64(section(i) + elf::kOffset);
        uint64_t size = r.U64(section(i) + elf::kSize);
        // A match lying outside the image ends the search with an empty span, so later sections of
        // the same name are never tried.
        if (off > image.size() || size > image.size() - off) return {};
        return image.subspan(static_cast<size_t>(off), static_cast<size_t>(size));
    }
    return {};
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

uint32_t ReadBuildVersionFromImage(std::span<const uint8_t> image) {
    std::span<const uint8_t> section = FindSection(image, kVersionSection);
    return section.size() < 4 ? 0 : wire::Reader(section).U32(0);
}

UpdateKey ReadUpdateKeyFromImage(std::span<const uint8_t> image) {
    std::span<const uint8_t> section = FindSection(image, kUpdateKeySection);
    UpdateKey key{};
    if (section.size() == key.size()) std::copy(section.begin(), section.end(), key.begin());
    return key;
}

uint32_t ReadBuildVersion(const std::string& path) { return ReadBuildVersionFromImage(ReadWholeFile(path)); }

UpdateKey ReadUpdateKey(const std::string& path) { return ReadUpdateKeyFromImage(ReadWholeFile(path)); }

}  // namespace lumo
