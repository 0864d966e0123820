#include "core/page.h"

#include <cstring>

namespace tivra {

void PageHeader::serialize(uint8_t* image) const {
    store_u64(image, page_id);
    store_u16(image + 8, type);
    store_u16(image + 10, count);
    store_u16(image + 12, used);
    store_u16(image + 14, reserved);
}

PageHeader PageHeader::deserialize(const uint8_t* image) {
    PageHeader h;
    h.page_id = load_u64(image);
    h.type = load_u16(image + 8);
    h.count = load_u16(image + 10);
    h.used = load_u16(image + 12);
    h.reserved = load_u16(image + 14);
    return h;
}

void Page::serialize(uint8_t* image) const {
    header.serialize(image);
    std::memcpy(image + kPageHeaderSize, body.data(), kPageBodySize);
}

Page Page::deserialize(const uint8_t* image) {
    Page page;
    page.header = PageHeader::deserialize(image);
    std::memcpy(page.body.data(), image + kPageHeaderSize, kPageBodySize);
    return page;
}

namespace {

// Eight tables let the loop consume eight bytes per step ("slicing by 8"); table[0] is the usual
// byte-wise table and the result is the same as a byte-at-a-time loop.
struct Crc32Tables {
    uint32_t t[8][256];
    constexpr Crc32Tables() : t{} {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i) {
            for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
        }
    }
};

constexpr Crc32Tables kCrc;

}  // namespace

uint32_t crc32(const uint8_t* data, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    while (n >= 8) {
        uint32_t lo = c ^ load_u32(data);
        uint32_t hi = load_u32(data + 4);
        c = kCrc.t[7][lo & 0xFF] ^ kCrc.t[6][(lo >> 8) & 0xFF] ^ kCrc.t[5][(lo >> 16) & 0xFF] ^
            kCrc.t[4][lo >> 24] ^ kCrc.t[3][hi & 0xFF] ^ kCrc.t[2][(hi >> 8) & 0xFF] ^
            kCrc.t[1][(hi >> 16) & 0xFF] ^ kCrc.t[0][hi >> 24];
        data += 8;
        n -= 8;
    }
    while (n-- > 0) c = kCrc.t[0][(c ^ *data++) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void stamp_crc(uint8_t* image) { store_u32(image + kChecksumOffset, crc32(image, kChecksumOffset)); }

bool verify_crc(const uint8_t* image) {
    return load_u32(image + kChecksumOffset) == crc32(image, kChecksumOffset);
}

}  // namespace tivra
