/*
 * Implements the bounds-checked cursor reads and writes declared in bytes.h. Each primitive checks
 * the room left with fits, copies through the little-endian helpers or memcpy, and only then
 * advances pos_. A failed primitive call therefore leaves the cursor where it was. Strings and
 * byte runs are built from two primitives: a u16 length, then the raw bytes.
 */
#include "core/bytes.h"

#include <cstring>

namespace tivra {

bool ByteReader::read_u16(uint16_t& out) {
    if (!fits(2)) return false;
    out = load_u16(data_ + pos_);
    pos_ += 2;
    return true;
}

bool ByteReader::read_u64(uint64_t& out) {
    if (!fits(8)) return false;
    out = load_u64(data_ + pos_);
    pos_ += 8;
    return true;
}

bool ByteReader::read_raw(void* out, size_t n) {
    if (!fits(n)) return false;
    // Skipping the copy for n == 0 lets callers pass a null pointer with a zero length, since
    // memcpy with null is undefined even for zero bytes.
    if (n != 0) std::memcpy(out, data_ + pos_, n);
    pos_ += n;
    return true;
}

bool ByteReader::read_string(std::string& out) {
    uint16_t len = 0;
    if (!read_u16(len)) return false;
    // For example, with len 10 and 6 bytes remaining, this fails after read_u16 has already
    // advanced pos_ by 2.
    if (!fits(len)) return false;
    out.assign(reinterpret_cast<const char*>(data_ + pos_), len);
    pos_ += len;
    return true;
}

bool ByteWriter::write_u16(uint16_t v) {
    if (!fits(2)) return false;
    store_u16(data_ + pos_, v);
    pos_ += 2;
    return true;
}

bool ByteWriter::write_u64(uint64_t v) {
    if (!fits(8)) return false;
    store_u64(data_ + pos_, v);
    pos_ += 8;
    return true;
}

bool ByteWriter::write_raw(const void* src, size_t n) {
    if (!fits(n)) return false;
    if (n != 0) std::memcpy(data_ + pos_, src, n);
    pos_ += n;
    return true;
}

bool ByteWriter::write_bytes(const uint8_t* src, uint16_t len) {
    // The && short-circuits, so when the length itself does not fit, no bytes are attempted.
    return write_u16(len) && write_raw(src, len);
}

bool ByteWriter::write_string(const std::string& s) {
    if (s.size() > 0xFFFF) return false;
    return write_bytes(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint16_t>(s.size()));
}

}  // namespace tivra
