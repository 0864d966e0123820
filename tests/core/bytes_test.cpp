/*
 * Tests for ByteReader and ByteWriter, which read and write little-endian integers and u16
 * length-prefixed strings over a caller's buffer. Each test builds a buffer, runs a reader or
 * writer over it and checks both the returned flag and position(). A read or write that does not
 * fit returns false and leaves the position as it was; string calls are the exception, since the
 * length prefix may already be consumed or written. The last test writes strings and reads them
 * back through a reader over the same buffer.
 */
#include "core/bytes.h"

#include <gtest/gtest.h>

namespace tivra {
namespace {

// Each int is narrowed to uint8_t, so the test tables can be written as plain literals.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    return {v.begin(), v.end()};
}

TEST(ByteReader, ReadsLittleEndianAndRefusesShortReadsWithoutMoving) {
    auto buf = bytes({0x34, 0x12, 1, 2, 3, 4, 5, 6, 7, 8, 0xAA});
    ByteReader r(buf.data(), buf.size());
    uint16_t a = 0;
    uint64_t b = 0;
    ASSERT_TRUE(r.read_u16(a));
    EXPECT_EQ(a, 0x1234);
    ASSERT_TRUE(r.read_u64(b));
    EXPECT_EQ(b, 0x0807060504030201ull);
    // Ten of eleven bytes are used, so only 0xAA is left and a two-byte read must fail without
    // touching a.
    EXPECT_FALSE(r.read_u16(a));
    EXPECT_EQ(a, 0x1234);
    EXPECT_EQ(r.position(), 10u);

    auto one = bytes({1});
    ByteReader short_reader(one.data(), one.size());
    EXPECT_FALSE(short_reader.read_u16(a));
    EXPECT_EQ(short_reader.position(), 0u);
}

TEST(ByteReader, StringsTakeTheirLengthPrefix) {
    struct Case {
        std::vector<uint8_t> data;
        bool ok;
        std::string text;
        size_t position;
    } cases[] = {
        {bytes({5, 0, 'h', 'e', 'l', 'l', 'o'}), true, "hello", 7},
        {bytes({3, 0, 'a', 'b'}), false, "unchanged", 2},  // length stays consumed
        {bytes({0, 0}), true, "", 2},
        {bytes({9}), false, "unchanged", 0},
    };
    for (const auto& c : cases) {
        ByteReader r(c.data.data(), c.data.size());
        std::string s = "unchanged";
        EXPECT_EQ(r.read_string(s), c.ok);
        EXPECT_EQ(s, c.text);
        EXPECT_EQ(r.position(), c.position);
    }
}

TEST(ByteReader, PeekAndSkipStayInsideTheBuffer) {
    auto buf = bytes({1, 2, 3});
    ByteReader r(buf.data(), buf.size());
    ASSERT_NE(r.peek(3), nullptr);
    EXPECT_EQ(r.peek(4), nullptr);
    r.skip(3);
    EXPECT_EQ(r.peek(0), buf.data() + 3);
    EXPECT_EQ(r.peek(1), nullptr);
    // skip past the end leaves the reader at the end, so position stays at 3.
    r.skip(10);
    EXPECT_EQ(r.position(), 3u);
}

TEST(ByteWriter, RefusesWhatDoesNotFit) {
    uint8_t small[3] = {};
    ByteWriter w(small, sizeof small);
    const uint8_t two[2] = {'x', 'y'};
    // The prefix 2 fits in bytes 0 and 1, but the body needs two more bytes and only one is free.
    EXPECT_FALSE(w.write_bytes(two, 2));
    EXPECT_EQ(w.position(), 2u);
    EXPECT_EQ(small[0], 2);
    EXPECT_EQ(small[1], 0);
    EXPECT_FALSE(w.write_u16(1));
    EXPECT_EQ(w.position(), 2u);

    uint8_t eight[8] = {};
    ByteWriter w8(eight, sizeof eight);
    EXPECT_TRUE(w8.write_u64(0x0102030405060708ull));
    EXPECT_EQ(eight[0], 8);
    EXPECT_EQ(eight[7], 1);
    EXPECT_FALSE(w8.write_u64(1));
    EXPECT_EQ(w8.position(), 8u);
}

TEST(ByteWriter, StringsRoundTripAndOversizedOnesAreRefused) {
    std::vector<uint8_t> buf(70000);
    ByteWriter w(buf.data(), buf.size());
    EXPECT_TRUE(w.write_string(""));
    EXPECT_EQ(w.position(), 2u);
    EXPECT_TRUE(w.write_string("한글 text"));
    const std::string max(65535, 'm');
    // Writing 65535 bytes plus a 2-byte prefix is the largest string a u16 length can describe.
    EXPECT_TRUE(w.write_string(max));

    // 65536 bytes used to be stored as an empty string; it must not be stored at all.
    const size_t before = w.position();
    EXPECT_FALSE(w.write_string(std::string(65536, 'z')));
    EXPECT_EQ(w.position(), before);

    ByteReader r(buf.data(), w.position());
    std::string a, b, c;
    ASSERT_TRUE(r.read_string(a));
    ASSERT_TRUE(r.read_string(b));
    ASSERT_TRUE(r.read_string(c));
    EXPECT_EQ(a, "");
    EXPECT_EQ(b, "한글 text");
    EXPECT_EQ(c, max);
    EXPECT_EQ(r.remaining(), 0u);
}

}  // namespace
}  // namespace tivra
