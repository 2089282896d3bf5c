// Build version of a program file: third version number * 65536 + fourth,
// compared unsigned. Each program carries it in its own ELF section
// ".lumo_version" (see embed_version.cpp) so that it can be read from the file
// without running it, as the server, the client service and the installer do.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace lumo {

constexpr const char* kVersionSection = ".lumo_version";

// The version in the file at `path`; 0 when the file cannot be read, is not
// an ELF64 file, or has no version section.
uint32_t ReadBuildVersion(const std::string& path);
// The same over an image already in memory; reads only inside `image`.
uint32_t ReadBuildVersionFromImage(std::span<const uint8_t> image);
// The version this program was built with.
uint32_t OwnBuildVersion();

// The public half of the key that signs updates, built into the client
// service in its ELF section ".lumo_update_key" (see embed_update_key.cpp).
// All zero: the program has no key and takes no update.
using UpdateKey = std::array<uint8_t, 32>;
constexpr const char* kUpdateKeySection = ".lumo_update_key";
// The key in the file at `path`, or in an image in memory (read only inside
// it); all zero when there is none or the section is not 32 bytes.
UpdateKey ReadUpdateKey(const std::string& path);
UpdateKey ReadUpdateKeyFromImage(std::span<const uint8_t> image);

}  // namespace lumo
