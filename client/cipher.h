// The one cipher of the client service: AES-128 in CBC mode with PKCS#7
// padding. Key and IV are the same 16 bytes, made from a text key: 16 bytes
// of 0x0B over which the key's characters are copied from the start.
//
// It protects the saved network passwords (fixed key text), the check text
// of Probes and the tunnelled frames (the network password). Library errors
// become a false result. Each message is encrypted on its own, from the IV;
// only the key schedules are kept, per thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::client {

constexpr size_t kCipherBlock = 16;
using CipherKey = std::array<uint8_t, kCipherBlock>;

CipherKey MakeKey(std::string_view keyText);

// Plain length rounded up to the next multiple of 16, a whole block more
// when it already is one.
constexpr size_t CipherLength(size_t plain) { return (plain / kCipherBlock + 1) * kCipherBlock; }

bool EncryptData(std::string_view keyText, std::span<const uint8_t> plain, std::vector<uint8_t>& out);
// The same into `out`, which holds CipherLength(plain.size()) bytes.
bool EncryptInto(std::string_view keyText, std::span<const uint8_t> plain, uint8_t* out);
// False on any error, bad padding included.
bool DecryptData(std::string_view keyText, std::span<const uint8_t> cipher, std::vector<uint8_t>& out);
// The same into `out`, which holds cipher.size() bytes; *length is the plain length.
bool DecryptInto(std::string_view keyText, std::span<const uint8_t> cipher, uint8_t* out, size_t* length);

// The stored form of the configured networks: encrypted with a fixed key
// text, then Base64 with a line break after every 72 characters.
bool EncryptText(const std::string& plain, std::string& stored);
bool DecryptText(const std::string& stored, std::string& plain);

}  // namespace lumo::client
