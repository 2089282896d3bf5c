/*
 * Encrypts and decrypts byte buffers with AES in CBC mode under a key made from text, and turns
 * text into stored Base64 of its ciphertext under a fixed key, and back. MakeKey pads or cuts the
 * text to a key. CipherFor finds or builds that key's cipher objects in a per-thread cache and
 * restarts them. EncryptInto and DecryptInto add and check the padding, and the Data and Text
 * wrappers size the output and add the Base64 step. Each thread has its own cache, so no lock is
 * taken.
 */
#include "client/cipher.h"

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include <algorithm>
#include <memory>

namespace lumo::client {
namespace {

constexpr const char* kStoreKey = "402917";
constexpr int kBase64LineLength = 72;

}  // namespace

CipherKey MakeKey(std::string_view keyText) {
    CipherKey key;
    // Text shorter than the key is padded with 0x0B bytes, and longer text is cut: for a 16-byte
    // key, "abc" gives 'a', 'b', 'c' followed by thirteen 0x0B bytes.
    key.fill(0x0B);
    std::copy_n(keyText.begin(), std::min(keyText.size(), key.size()), key.begin());
    return key;
}

namespace {

// Key schedules cost more than encrypting a small frame, and a node uses few
// keys: each thread keeps the cipher objects of the keys it used last.
struct KeyedCipher {
    CipherKey key;
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption enc;
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption dec;
    explicit KeyedCipher(const CipherKey& k)
        : key(k), enc(k.data(), k.size(), k.data()), dec(k.data(), k.size(), k.data()) {}
};

// At most this many keys per thread; the oldest added goes first.
constexpr size_t kCachedKeys = 16;

KeyedCipher& CipherFor(std::string_view keyText) {
    // Evicts by order of insertion, not of use, since a hit does not move its entry. A returned
    // reference stays valid only until a later call on the same thread evicts it.
    thread_local std::vector<std::unique_ptr<KeyedCipher>> cache;
    const CipherKey key = MakeKey(keyText);
    for (auto& c : cache)
        if (c->key == key) {
            // Every message starts from the IV again.
            c->enc.Resynchronize(key.data(), static_cast<int>(key.size()));
            c->dec.Resynchronize(key.data(), static_cast<int>(key.size()));
            return *c;
        }
    // Erasing the front destroys the oldest KeyedCipher.
    if (cache.size() == kCachedKeys) cache.erase(cache.begin());
    cache.push_back(std::make_unique<KeyedCipher>(key));
    return *cache.back();
}

}  // namespace

bool EncryptInto(std::string_view keyText, std::span<const uint8_t> plain, uint8_t* out) {
    try {
        auto& enc = CipherFor(keyText).enc;
        // Whole blocks are encrypted straight from the input. The tail is padded to one more block
        // with bytes equal to the pad length, so the output is always longer than the input. With
        // 16-byte blocks, 20 bytes give 16 plus 4 bytes and twelve 0x0C bytes, for 32 bytes out.
        // 32 bytes give 32 plus a full block of 0x10 bytes, for 48 out. `out` must have room for
        // full + kCipherBlock bytes.
        const size_t full = plain.size() / kCipherBlock * kCipherBlock;
        if (full) enc.ProcessData(out, plain.data(), full);
        uint8_t last[kCipherBlock];
        const size_t rest = plain.size() - full;
        std::copy_n(plain.data() + full, rest, last);
        std::fill(last + rest, last + kCipherBlock, static_cast<uint8_t>(kCipherBlock - rest));
        enc.ProcessData(out + full, last, kCipherBlock);
        return true;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}

bool DecryptInto(std::string_view keyText, std::span<const uint8_t> cipher, uint8_t* out, size_t* length) {
    // Only a non-empty whole number of blocks can come from EncryptInto; `out` must hold
    // cipher.size() bytes.
    if (cipher.empty() || cipher.size() % kCipherBlock != 0) return false;
    try {
        CipherFor(keyText).dec.ProcessData(out, cipher.data(), cipher.size());
    } catch (const CryptoPP::Exception&) {
        return false;
    }
    const uint8_t pad = out[cipher.size() - 1];
    // The last byte gives the pad length (1 to kCipherBlock), and every pad byte must equal it, or
    // the key or data was wrong.
    if (pad == 0 || pad > kCipherBlock) return false;
    for (size_t i = cipher.size() - pad; i < cipher.size(); ++i)
        if (out[i] != pad) return false;
    *length = cipher.size() - pad;
    return true;
}

bool EncryptData(std::string_view keyText, std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
    // Sizes the output for the padded ciphertext before EncryptInto writes into it.
    out.resize(CipherLength(plain.size()));
    return EncryptInto(keyText, plain, out.data());
}

bool DecryptData(std::string_view keyText, std::span<const uint8_t> cipher, std::vector<uint8_t>& out) {
    // Decrypts into the full size, then shrinks to the length left after the padding.
    out.resize(cipher.size());
    size_t length = 0;
    if (!DecryptInto(keyText, cipher, out.data(), &length)) return false;
    out.resize(length);
    return true;
}

bool EncryptText(const std::string& plain, std::string& stored) {
    std::vector<uint8_t> cipher;
    if (!EncryptData(kStoreKey, {reinterpret_cast<const uint8_t*>(plain.data()), plain.size()}, cipher))
        return false;
    try {
        std::string text;
        // The source pumps everything at once and owns the encoder and sink it is given. Lines are
        // broken every kBase64LineLength characters.
        CryptoPP::StringSource source(cipher.data(), cipher.size(), true,
                                      new CryptoPP::Base64Encoder(new CryptoPP::StringSink(text),
                                                                  true, kBase64LineLength));
        // `stored` is changed only once encoding has succeeded.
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
    // Fails when the text is not a whole number of blocks or its padding does not check out;
    // `plain` is then left as it was.
    if (!DecryptData(kStoreKey, {reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size()}, out))
        return false;
    plain.assign(out.begin(), out.end());
    return true;
}

}  // namespace lumo::client
