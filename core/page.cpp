#include "core/page.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

uint32_t crc32_table(uint32_t c, const uint8_t* data, size_t n) {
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
    return c;
}

#if defined(__x86_64__)
// Carry-less multiplication folding (the method of Intel's "Fast CRC Computation for Generic
// Polynomials Using PCLMULQDQ"): four 128-bit lanes are folded forward 64 bytes at a time, then
// into one lane, then reduced to 32 bits by Barrett reduction. The constants are x^n mod P(x)
// for the bit-reflected CRC-32 polynomial. Takes the running register, not the complemented
// value; n must be at least 64 and a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) inline __m128i load128(const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x * (k's high half) folded onto the lane 128 bits on, plus x * (k's low half), plus next.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)),
                         next);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_clmul(uint32_t c, const uint8_t* p, size_t n) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    __m128i x1 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x2 = load128(p + 16), x3 = load128(p + 32), x4 = load128(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; p += 64, n -= 64) {
        x1 = fold(x1, k1k2, load128(p));
        x2 = fold(x2, k1k2, load128(p + 16));
        x3 = fold(x3, k1k2, load128(p + 32));
        x4 = fold(x4, k1k2, load128(p + 48));
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    for (; n >= 16; p += 16, n -= 16) x1 = fold(x1, k3k4, load128(p));
    // 128 bits to 64.
    __m128i x = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k5, 0x00), _mm_srli_si128(x, 4));
    // Barrett reduction to 32 bits.
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

bool have_clmul() {
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#endif

}  // namespace

uint32_t crc32(const uint8_t* data, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
#if defined(__x86_64__)
    if (n >= 64 && have_clmul()) {
        const size_t bulk = n & ~size_t{15};
        c = crc32_clmul(c, data, bulk);
        data += bulk;
        n -= bulk;
    }
#endif
    return crc32_table(c, data, n) ^ 0xFFFFFFFFu;
}

void stamp_crc(uint8_t* image) {
    store_u32(image + kChecksumOffset, crc32(image, kChecksumOffset));
}

bool verify_crc(const uint8_t* image) {
    return load_u32(image + kChecksumOffset) == crc32(image, kChecksumOffset);
}

void stamp_header_page(uint8_t* image) {
    store_u32(image + kHeaderTagOffset, kHeaderTag);
    stamp_crc(image);
}

HeaderStamp header_page_stamp(const uint8_t* image) {
    if (load_u64(image + kHeaderTagOffset) == 0) return HeaderStamp::Absent;
    return load_u32(image + kHeaderTagOffset) == kHeaderTag && verify_crc(image) ? HeaderStamp::Valid
                                                                                 : HeaderStamp::Invalid;
}

bool is_header_image(const uint8_t* image) {
    return std::memcmp(image, kHeaderMagic, sizeof kHeaderMagic) == 0 &&
           load_u32(image + kHeaderPageSizeOffset) == kPageSize &&
           header_page_stamp(image) != HeaderStamp::Invalid;
}

}  // namespace tivra
