// Bounds-checked little-endian access to packet buffers.
//
// Every packet of the system is read and written through these two classes,
// at the named offsets of packets.h. A read outside the buffer yields zero and
// clears ok(); a write outside the buffer writes nothing and clears ok(). So a
// handler reads only the bytes it received, and checks ok() once at the end
// instead of comparing lengths before every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace lumo::wire {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    explicit Reader(std::span<const uint8_t> s) : data_(s.data()), size_(s.size()) {}

    size_t size() const { return size_; }
    const uint8_t* data() const { return data_; }
    bool ok() const { return ok_; }
    bool Has(size_t off, size_t n) const { return off <= size_ && n <= size_ - off; }

    uint8_t U8(size_t off) {
        if (!Check(off, 1)) return 0;
        return data_[off];
    }
    uint16_t U16(size_t off) {
        if (!Check(off, 2)) return 0;
        return static_cast<uint16_t>(data_[off] | (data_[off + 1] << 8));
    }
    uint32_t U32(size_t off) {
        if (!Check(off, 4)) return 0;
        return static_cast<uint32_t>(data_[off]) | (static_cast<uint32_t>(data_[off + 1]) << 8) |
               (static_cast<uint32_t>(data_[off + 2]) << 16) |
               (static_cast<uint32_t>(data_[off + 3]) << 24);
    }
    uint64_t U64(size_t off) {
        if (!Check(off, 8)) return 0;
        return static_cast<uint64_t>(U32(off)) | (static_cast<uint64_t>(U32(off + 4)) << 32);
    }
    // Copies n bytes; zero-fills the destination when they are not all there.
    bool Bytes(size_t off, void* out, size_t n) {
        if (!Check(off, n)) {
            std::memset(out, 0, n);
            return false;
        }
        std::memcpy(out, data_ + off, n);
        return true;
    }
    // A fixed text field of `field` bytes: the characters up to the first NUL,
    // at most field - 1 of them even when the sender left out the NUL.
    std::string Text(size_t off, size_t field) {
        if (!Check(off, field) || field == 0) return {};
        const char* p = reinterpret_cast<const char*>(data_ + off);
        size_t n = 0;
        while (n < field - 1 && p[n] != '\0') ++n;
        return std::string(p, n);
    }
    std::span<const uint8_t> Span(size_t off, size_t n) {
        if (!Check(off, n)) return {};
        return {data_ + off, n};
    }

private:
    bool Check(size_t off, size_t n) {
        if (Has(off, n)) return true;
        ok_ = false;
        return false;
    }
    const uint8_t* data_;
    size_t size_;
    bool ok_ = true;
};

class Writer {
public:
    Writer(uint8_t* data, size_t capacity) : data_(data), cap_(capacity) {}
    explicit Writer(std::span<uint8_t> s) : data_(s.data()), cap_(s.size()) {}

    size_t capacity() const { return cap_; }
    uint8_t* data() const { return data_; }
    bool ok() const { return ok_; }
    bool Has(size_t off, size_t n) const { return off <= cap_ && n <= cap_ - off; }

    void U8(size_t off, uint8_t v) {
        if (Check(off, 1)) data_[off] = v;
    }
    void U16(size_t off, uint16_t v) {
        if (!Check(off, 2)) return;
        data_[off] = static_cast<uint8_t>(v);
        data_[off + 1] = static_cast<uint8_t>(v >> 8);
    }
    void U32(size_t off, uint32_t v) {
        if (!Check(off, 4)) return;
        for (int i = 0; i < 4; ++i) data_[off + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    void U64(size_t off, uint64_t v) {
        if (!Check(off, 8)) return;
        for (int i = 0; i < 8; ++i) data_[off + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    void Bytes(size_t off, const void* src, size_t n) {
        if (Check(off, n) && n) std::memcpy(data_ + off, src, n);
    }
    void Zero(size_t off, size_t n) {
        if (Check(off, n) && n) std::memset(data_ + off, 0, n);
    }
    // A fixed text field: at most field - 1 characters, NUL-terminated, the
    // rest of the field zero-filled. Longer text is cut.
    void Text(size_t off, size_t field, std::string_view s) {
        if (!Check(off, field) || field == 0) return;
        size_t n = s.size() < field - 1 ? s.size() : field - 1;
        std::memset(data_ + off, 0, field);
        std::memcpy(data_ + off, s.data(), n);
    }

private:
    bool Check(size_t off, size_t n) {
        if (Has(off, n)) return true;
        ok_ = false;
        return false;
    }
    uint8_t* data_;
    size_t cap_;
    bool ok_ = true;
};

}  // namespace lumo::wire
