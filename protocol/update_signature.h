// Signed program files. A program that the server distributes carries, after
// its own bytes, a trailer: the 64-byte Ed25519 signature over every byte
// before the trailer, then the 8-byte magic "LUMOSIG1". An ELF program runs,
// and keeps its build version section, with the trailer appended, so the
// signed file is the file that is installed.
//
// The client service installs a fetched program only when the key built
// into it (build_version.h: UpdateKey) verifies the signature.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/build_version.h"

namespace lumo {

constexpr size_t kSignatureBytes = 64;
constexpr std::string_view kSignatureMagic = "LUMOSIG1";
constexpr size_t kSignatureTrailerBytes = kSignatureBytes + 8;  // 72

// The secret half of a signing key (the Ed25519 seed).
using SigningSecret = std::array<uint8_t, 32>;

enum class SignatureCheck {
    kValid,
    kNoKey,         // the verifying key is all zero
    kUnsigned,      // no trailer
    kBadSignature,  // a trailer whose signature the key does not verify
};
// Text for logs: "valid", "no update key", "not signed", "bad signature".
const char* SignatureCheckText(SignatureCheck c);

bool IsNoKey(const UpdateKey& key);
// True when the image ends in a trailer (whatever its signature).
bool HasSignatureTrailer(std::span<const uint8_t> image);
// The image without its trailer; the whole image when it has none.
std::span<const uint8_t> SignedContent(std::span<const uint8_t> image);
// Reads only inside `image`; never throws.
SignatureCheck CheckSignature(std::span<const uint8_t> image, const UpdateKey& key);
// The image with a new trailer signed by `secret`, an old trailer replaced;
// empty on failure.
std::vector<uint8_t> SignImage(std::span<const uint8_t> image, const SigningSecret& secret);

// A new random key pair; false when the generator failed.
bool GenerateSigningKey(SigningSecret& secret, UpdateKey& publicKey);
UpdateKey PublicKeyOf(const SigningSecret& secret);

// 64 lower-case hex digits for 32 bytes, and back (either case; surrounding
// white space is allowed, nothing else).
std::string KeyHex(std::span<const uint8_t, 32> bytes);
std::optional<std::array<uint8_t, 32>> ParseKeyHex(std::string_view text);

}  // namespace lumo
