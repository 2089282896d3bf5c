/*
 * Signs update images with Ed25519 and verifies them against a 32-byte public key, using Crypto++.
 * A signed image is the content followed by a trailer: the kSignatureBytes signature, then
 * kSignatureMagic at the very end. HasSignatureTrailer detects the magic and SignedContent strips
 * the trailer, and both CheckSignature and SignImage work on that stripped content. KeyHex and
 * ParseKeyHex carry keys as 64 hex digits.
 */
#include "protocol/update_signature.h"

#include <cryptopp/osrng.h>
#include <cryptopp/xed25519.h>

#include <algorithm>
#include <cstring>
#include <exception>

namespace lumo {

const char* SignatureCheckText(SignatureCheck c) {
    switch (c) {
        case SignatureCheck::kValid: return "valid";
        case SignatureCheck::kNoKey: return "no update key";
        case SignatureCheck::kUnsigned: return "not signed";
        case SignatureCheck::kBadSignature: return "bad signature";
    }
    return "?";
}

bool IsNoKey(const UpdateKey& key) {
    return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

bool HasSignatureTrailer(std::span<const uint8_t> image) {
    // An image shorter than a trailer counts as unsigned, even if its tail matches the magic.
    if (image.size() < kSignatureTrailerBytes) return false;
    return std::memcmp(image.data() + image.size() - kSignatureMagic.size(), kSignatureMagic.data(),
                       kSignatureMagic.size()) == 0;
}

std::span<const uint8_t> SignedContent(std::span<const uint8_t> image) {
    return HasSignatureTrailer(image) ? image.first(image.size() - kSignatureTrailerBytes) : image;
}

SignatureCheck CheckSignature(std::span<const uint8_t> image, const UpdateKey& key) {
    // A key of all zero bytes counts as no key, so kNoKey is returned before the image is looked
    // at.
    if (IsNoKey(key)) return SignatureCheck::kNoKey;
    if (!HasSignatureTrailer(image)) return SignatureCheck::kUnsigned;
    const std::span<const uint8_t> content = SignedContent(image);
    // The signature starts right where the signed content ends.
    const uint8_t* signature = image.data() + content.size();
    // The library reports some malformed keys by throwing; that is a refusal.
    try {
        CryptoPP::ed25519Verifier verifier(key.data());
        return verifier.VerifyMessage(content.data(), content.size(), signature, kSignatureBytes)
                   ? SignatureCheck::kValid
                   : SignatureCheck::kBadSignature;
    } catch (const std::exception&) {
        return SignatureCheck::kBadSignature;
    }
}

std::vector<uint8_t> SignImage(std::span<const uint8_t> image, const SigningSecret& secret) {
    const std::span<const uint8_t> content = SignedContent(image);
    // Any existing trailer has already been stripped, so signing a signed image replaces its
    // signature instead of covering the old one.
    std::vector<uint8_t> out(content.begin(), content.end());
    out.resize(content.size() + kSignatureTrailerBytes);
    try {
        CryptoPP::ed25519Signer signer(secret.data());
        CryptoPP::AutoSeededRandomPool rng;
        signer.SignMessage(rng, content.data(), content.size(), out.data() + content.size());
    } catch (const std::exception&) {
        // An empty vector tells the caller that signing failed.
        return {};
    }
    std::memcpy(out.data() + content.size() + kSignatureBytes, kSignatureMagic.data(), kSignatureMagic.size());
    return out;
}

UpdateKey PublicKeyOf(const SigningSecret& secret) {
    UpdateKey key{};
    try {
        CryptoPP::ed25519Signer signer(secret.data());
        const auto& privateKey = static_cast<const CryptoPP::ed25519PrivateKey&>(signer.GetPrivateKey());
        std::memcpy(key.data(), privateKey.GetPublicKeyBytePtr(), key.size());
    } catch (const std::exception&) {
        // A zeroed key is the failure signal that GenerateSigningKey tests with IsNoKey.
        key.fill(0);
    }
    return key;
}

bool GenerateSigningKey(SigningSecret& secret, UpdateKey& publicKey) {
    try {
        CryptoPP::AutoSeededRandomPool rng;
        rng.GenerateBlock(secret.data(), secret.size());
    } catch (const std::exception&) {
        return false;
    }
    publicKey = PublicKeyOf(secret);
    // Fails when the derived public key is all zeros, which is the failure value of PublicKeyOf.
    return !IsNoKey(publicKey);
}

std::string KeyHex(std::span<const uint8_t, 32> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        // Lowercase, high nibble first: 0xA5 gives "a5", for 64 characters in all.
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

std::optional<std::array<uint8_t, 32>> ParseKeyHex(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    std::array<uint8_t, 32> out{};
    if (text.size() != 2 * out.size()) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < out.size(); ++i) {
        const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace lumo
