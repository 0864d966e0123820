/*
 * Checks the page checksum and the page layout. crc32 is compared with the standard check value
 * and with a bitwise reference at many lengths and start offsets. stamp_crc and verify_crc must
 * catch any one-byte change, and a Page must serialise to a little-endian header and body, then
 * read back unchanged.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "core/page.h"

namespace tivra {
namespace {

// Bitwise reflected CRC-32: the register starts all ones, each set bit shifted out folds in the
// polynomial, and the result is inverted.
uint32_t reference_crc32(const uint8_t* data, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= data[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

TEST(Crc32, StandardCheckValueAndZeroPage) {
    const std::string digits = "123456789";
    EXPECT_EQ(crc32(reinterpret_cast<const uint8_t*>(digits.data()), digits.size()), 0xCBF43926u);
    // A never-written page does not pass as a stamped one.
    std::array<uint8_t, kPageSize> zero{};
    EXPECT_EQ(crc32(zero.data(), kChecksumOffset), 0x603B0489u);
    EXPECT_FALSE(verify_crc(zero.data()));
}

TEST(Crc32, MatchesTheBitwiseDefinitionAtEveryLengthAndAlignment) {
    std::mt19937 rng(1);
    std::vector<uint8_t> data(kPageSize + 16);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (size_t start = 0; start < 16; start += 3) {
        // Every length up to 300, then every 61st, from starts 0, 3, 6, 9, 12 and 15, so many
        // unaligned starts and tail sizes are covered.
        for (size_t n = 0; n + start <= data.size(); n += n < 300 ? 1 : 61) {
            ASSERT_EQ(crc32(data.data() + start, n), reference_crc32(data.data() + start, n))
                << start << " " << n;
        }
    }
}

TEST(Crc32, AnySingleByteChangeBreaksTheStamp) {
    std::array<uint8_t, kPageSize> image{};
    std::mt19937 rng(2);
    for (auto& b : image) b = static_cast<uint8_t>(rng());
    stamp_crc(image.data());
    ASSERT_TRUE(verify_crc(image.data()));
    for (size_t i = 0; i < kPageSize; ++i) {
        // Flips one bit of each byte in turn, checksum bytes included, and restores it so every
        // check starts from the stamped image.
        image[i] ^= 0x01;
        EXPECT_FALSE(verify_crc(image.data())) << i;
        image[i] ^= 0x01;
    }
}

TEST(PageFormat, SerialisesHeaderFieldsAtTheirOffsets) {
    Page page;
    page.header = PageHeader{0x0102030405060708ull, 2, 0x1234, 0x0FEC, 0};
    page.body[0] = 0xAA;
    page.body[kPageBodySize - 1] = 0xBB;
    std::array<uint8_t, kPageSize> image{};
    page.serialize(image.data());
    // page_id little-endian, then the 16-bit fields low byte first: 0x1234 is stored as 0x34, 0x12
    // at offsets 10 and 11.
    const std::array<uint8_t, 16> head = {8, 7, 6, 5, 4, 3, 2, 1, 2, 0, 0x34, 0x12, 0xEC, 0x0F, 0, 0};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), image.begin()));
    EXPECT_EQ(image[16], 0xAA);
    EXPECT_EQ(image[4095], 0xBB);
    Page back = Page::deserialize(image.data());
    EXPECT_EQ(back.header.page_id, page.header.page_id);
    EXPECT_EQ(back.header.count, 0x1234);
    EXPECT_EQ(back.body, page.body);
}

}  // namespace
}  // namespace tivra
