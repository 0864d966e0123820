// Byte coding, the one home of it: non-owning byte views, bounds-checked sequential cursors,
// and the fixed-layout loads and stores (little-endian, and big-endian for ordered keys).
//
// Integers are little-endian (u16 in 2 bytes, u64 in 8) with no alignment; a string is
// a u16 length followed by that many bytes of UTF-8, no terminator. No operation reads
// or writes outside its buffer: a read or write that does not fit returns false.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tivra {

inline constexpr size_t kPageSize = 4096;

struct ByteSpan {
    const uint8_t* data = nullptr;
    size_t size = 0;

    ByteSpan() = default;
    ByteSpan(const uint8_t* d, size_t n) : data(d), size(n) {}
    ByteSpan(const std::vector<uint8_t>& v) : data(v.data()), size(v.size()) {}
    ByteSpan(const std::array<uint8_t, kPageSize>& page) : data(page.data()), size(page.size()) {}

    const uint8_t* begin() const { return data; }
    const uint8_t* end() const { return data + size; }
};

struct MutableByteSpan {
    uint8_t* data = nullptr;
    size_t size = 0;

    MutableByteSpan() = default;
    MutableByteSpan(uint8_t* d, size_t n) : data(d), size(n) {}
    MutableByteSpan(std::array<uint8_t, kPageSize>& page) : data(page.data()), size(page.size()) {}
};

class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    explicit ByteReader(ByteSpan span) : data_(span.data), size_(span.size) {}

    bool read_u16(uint16_t& out);
    bool read_u64(uint64_t& out);
    bool read_raw(void* out, size_t n);
    // On a length that fits but bytes that do not, the two length bytes stay consumed
    // and out is left unchanged.
    bool read_string(std::string& out);

    // The next n bytes, or null when fewer remain. Never advances.
    const uint8_t* peek(size_t n) const { return fits(n) ? data_ + pos_ : nullptr; }
    // Advances past bytes just returned by peek(n); clamped to the end of the buffer.
    void skip(size_t n) { pos_ += fits(n) ? n : size_ - pos_; }

    size_t position() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }

private:
    bool fits(size_t n) const { return n <= size_ - pos_; }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

class ByteWriter {
public:
    ByteWriter(uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}

    bool write_u16(uint16_t v);
    bool write_u64(uint64_t v);
    bool write_raw(const void* src, size_t n);
    // Writes the u16 length, then the bytes. When the length fits but the bytes do not,
    // the length stays written.
    bool write_bytes(const uint8_t* src, uint16_t len);
    // Strings over 65535 bytes cannot be stored: nothing is written and false returned,
    // rather than storing a length taken modulo 65536.
    bool write_string(const std::string& s);

    size_t position() const { return pos_; }

private:
    bool fits(size_t n) const { return n <= capacity_ - pos_; }

    uint8_t* data_;
    size_t capacity_;
    size_t pos_ = 0;
};

// Little-endian helpers for fixed layouts (page headers, log entries, file headers).
inline uint16_t load_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t load_u64(const uint8_t* p) {
    return uint64_t(load_u32(p)) | uint64_t(load_u32(p + 4)) << 32;
}
inline void store_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Little-endian appends, for files built up in a growing byte string.
inline void append_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
inline void append_u64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// Big-endian helpers, for keys whose byte order must follow their numeric order.
inline uint32_t load_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void store_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void store_be64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

}  // namespace tivra
