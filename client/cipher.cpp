#include "client/cipher.h"

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include <algorithm>

namespace lumo::client {
namespace {

constexpr const char* kStoreKey = "402917";
constexpr int kBase64LineLength = 72;

}  // namespace

CipherKey MakeKey(std::string_view keyText) {
    CipherKey key;
    key.fill(0x0B);
    std::copy_n(keyText.begin(), std::min(keyText.size(), key.size()), key.begin());
    return key;
}

bool EncryptData(std::string_view keyText, std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
    try {
        const CipherKey key = MakeKey(keyText);
        CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption enc(key.data(), key.size(), key.data());
        const size_t full = plain.size() / kCipherBlock * kCipherBlock;
        out.resize(CipherLength(plain.size()));
        if (full) enc.ProcessData(out.data(), plain.data(), full);
        uint8_t last[kCipherBlock];
        const size_t rest = plain.size() - full;
        std::copy_n(plain.data() + full, rest, last);
        std::fill(last + rest, last + kCipherBlock, static_cast<uint8_t>(kCipherBlock - rest));
        enc.ProcessData(out.data() + full, last, kCipherBlock);
        return true;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

bool DecryptData(std::string_view keyText, std::span<const uint8_t> cipher, std::vector<uint8_t>& out) {
    if (cipher.empty() || cipher.size() % kCipherBlock != 0) return false;
    try {
        const CipherKey key = MakeKey(keyText);
        CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption dec(key.data(), key.size(), key.data());
        out.resize(cipher.size());
        dec.ProcessData(out.data(), cipher.data(), cipher.size());
        const uint8_t pad = out.back();
        if (pad == 0 || pad > kCipherBlock) return false;
        for (size_t i = out.size() - pad; i < out.size(); ++i)
            if (out[i] != pad) return false;
        out.resize(out.size() - pad);
        return true;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

bool EncryptText(const std::string& plain, std::string& stored) {
    std::vector<uint8_t> cipher;
    if (!EncryptData(kStoreKey, {reinterpret_cast<const uint8_t*>(plain.data()), plain.size()}, cipher))
        return false;
    try {
        std::string text;
        CryptoPP::StringSource source(cipher.data(), cipher.size(), true,
                                      new CryptoPP::Base64Encoder(new CryptoPP::StringSink(text),
                                                                  true, kBase64LineLength));
        stored = std::move(text);
        return true;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

bool DecryptText(const std::string& stored, std::string& plain) {
    std::string cipher;
    try {
        CryptoPP::StringSource source(stored, true,
                                      new CryptoPP::Base64Decoder(new CryptoPP::StringSink(cipher)));
    } catch (const CryptoPP::Exception&) {
        return false;
    }
    std::vector<uint8_t> out;
    if (!DecryptData(kStoreKey, {reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size()}, out))
        return false;
    plain.assign(out.begin(), out.end());
    return true;
}

}  // namespace lumo::client
