// `Page`: one 4096-byte database page as the page cache holds it, and the CRC-32 stamped on
// every page image written to the database file, the log and the mirror.
//
// Page image (little-endian):
//   0   u64  page_id    the page's own id (its position in the file)
//   8   u16  type       1 internal B+Tree node, 2 B+Tree leaf, 0 a zero page never given a type
//   10  u16  count      number of entries
//   12  u16  used       bytes in use counted from byte 16 (leaves only)
//   14  u16  reserved   written 0
//   16  ...  body       node payload, bytes 16 to 4091
//   4092 u32 checksum   CRC-32 of bytes 0 to 4091, stamped on write-back only
//
// Page 0 of a database file is the file header (core/database.h): never a Page. Writers since the
// header checksum was added stamp it too, at the same place, with a tag in front that marks the
// stamp present (see stamp_header_page); files of earlier writers hold zeros there.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

namespace tivra {

inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kPageBodySize = kPageSize - kPageHeaderSize;  // 4080, image bytes 16..4095
inline constexpr size_t kChecksumOffset = kPageSize - 4;              // 4092

inline constexpr uint16_t kPageTypeInternal = 1;
inline constexpr uint16_t kPageTypeLeaf = 2;

struct PageHeader {
    uint64_t page_id = 0;
    uint16_t type = 0;
    uint16_t count = 0;
    uint16_t used = 0;
    uint16_t reserved = 0;

    void serialize(uint8_t* image) const;
    static PageHeader deserialize(const uint8_t* image);
};

struct Page {
    PageHeader header;
    // Image bytes 16 to 4095; the last four keep whatever they held, the stamp goes only to the
    // serialised image.
    std::array<uint8_t, kPageBodySize> body{};

    // Image offset `offset` (16 or more) inside the body.
    uint8_t* at(size_t offset) { return body.data() + (offset - kPageHeaderSize); }
    const uint8_t* at(size_t offset) const { return body.data() + (offset - kPageHeaderSize); }

    void serialize(uint8_t* image) const;
    static Page deserialize(const uint8_t* image);
};

// The standard CRC-32 (reflected polynomial 0xEDB88320, initial value and final complement
// 0xFFFFFFFF).
uint32_t crc32(const uint8_t* data, size_t n);
// Writes crc32 of bytes 0..4091 at bytes 4092..4095.
void stamp_crc(uint8_t* image);
bool verify_crc(const uint8_t* image);

// The header page's stamp: the tag "HSUM" at bytes 4088..4091, then the same CRC-32 as on every
// other page (of bytes 0..4091, the tag included) at bytes 4092..4095. Both zero: no stamp, as
// every writer before the stamp left the page (its fields end at byte 1687, the rest is zero).
inline constexpr size_t kHeaderTagOffset = kPageSize - 8;  // 4088
inline constexpr uint32_t kHeaderTag = 0x4D555348;         // "HSUM" in file order

enum class HeaderStamp { Absent, Valid, Invalid };
// Writes the tag and the checksum into a header page whose other bytes are final.
void stamp_header_page(uint8_t* image);
// Absent when bytes 4088..4095 are all zero; Valid when the tag is there and the checksum holds;
// Invalid for anything else.
HeaderStamp header_page_stamp(const uint8_t* image);

// What marks a page as a file header: the magic "VRLD" at bytes 0..3 and the page size, 4096, as
// a u32 at bytes 8..11 (core/database.h gives the whole layout).
inline constexpr char kHeaderMagic[4] = {'V', 'R', 'L', 'D'};
inline constexpr size_t kHeaderPageSizeOffset = 8;
// Whether `image` is a file header image, the one test of it (the database's open reads page 0 by
// it, and the log's replay accepts its header entry by it): the magic and page size above, and a
// stamp that holds or, from an earlier writer, none.
bool is_header_image(const uint8_t* image);

}  // namespace tivra
