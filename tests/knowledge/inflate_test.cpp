#include "knowledge/inflate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/knowledge/deflate_helpers.h"

namespace tivra {
namespace {

using testing::BitWriter;
using testing::Bytes;
using testing::from_hex;
using testing::to_bytes;
using testing::to_string;
using testing::zlib_deflate;
using testing::zlib_inflate;

std::string inflate_str(const Bytes& in, size_t uncomp, size_t limit = SIZE_MAX) {
    return to_string(inflate_raw(in.data(), in.size(), uncomp, limit));
}

int status_of(const Bytes& in, size_t cap = 1 << 20) {
    std::vector<uint8_t> out;
    return inflate_stream(in.data(), in.size(), cap, out);
}

const char kDynamicFox[] =
    "2bc94855282ccd4cce56482aca2fcf5348cbaf50c82acd2d2856c82f4b2d5228014ae72456552aa4e4a78339b4500b00";

TEST(InflateRaw, DecodesStoredFixedAndDynamicBlocks) {
    struct Case {
        const char* name;
        Bytes stream;
        size_t uncomp;
        std::string expected;
    } cases[] = {
        // NLEN is not checked against LEN (zlib refuses this stream).
        {"stored, wrong NLEN",
         from_hex("0105000000"
                  "48656c6c6f"),
         5, "Hello"},
        {"fixed", from_hex("f348cdc9c90700"), 5, "Hello"},
        {"fixed, declared smaller", from_hex("f348cdc9c90700"), 3, "Hel"},
        {"fixed, declared larger", from_hex("f348cdc9c90700"), 100, "Hello"},
        {"fixed, declared 0", from_hex("f348cdc9c90700"), 0, ""},
        {"distance 1, length 10 after one literal", from_hex("4b4c840300"), 11, std::string(11, 'a')},
        {"empty final fixed block", from_hex("0300"), 10, ""},
        {"dynamic", from_hex(kDynamicFox), 132,
         "the quick brown fox jumps over the lazy dog the quick brown fox jumps over the lazy dog "
         "the quick brown fox jumps over the lazy dog "},
    };
    for (const auto& c : cases) EXPECT_EQ(inflate_str(c.stream, c.uncomp), c.expected) << c.name;
}

TEST(InflateRaw, EveryCutOfAValidStreamAndBadBlockTypesGiveNothing) {
    const Bytes fox = from_hex(kDynamicFox);
    for (size_t n = 0; n < fox.size(); ++n) {
        Bytes cut(fox.begin(), fox.begin() + static_cast<long>(n));
        EXPECT_TRUE(inflate_raw(cut.data(), cut.size(), 132).empty()) << "prefix of " << n << " bytes";
    }
    EXPECT_TRUE(inflate_raw(from_hex("f348cdc9c907").data(), 6, 5).empty());
    EXPECT_EQ(status_of(from_hex("07")), kInflateBadBlockType);
    // A final block of type 3 after a good stored block still voids the whole result.
    EXPECT_TRUE(inflate_raw(from_hex("0001000000"
                                     "41"
                                     "07")
                                .data(),
                            7, 10)
                    .empty());
}

// A dynamic block header whose code-length code gives symbol 0 the code "0", symbol 1
// "10" and symbol 2 "11", followed by `lengths` (each 0, 1 or 2) in that code. The
// caller appends the block's data.
BitWriter dynamic_block(int hlit, int hdist, const std::vector<int>& lengths) {
    BitWriter w;
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(static_cast<uint32_t>(hlit - 257), 5);
    w.bits(static_cast<uint32_t>(hdist - 1), 5);
    w.bits(18 - 4, 4);
    // in the order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1
    const int cl[18] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
    for (int v : cl) w.bits(static_cast<uint32_t>(v), 3);
    for (int len : lengths) {
        if (len == 0) w.code(0, 1);
        if (len == 1) w.code(2, 2);
        if (len == 2) w.code(3, 2);
    }
    return w;
}

TEST(InflateStream, ReportsEachMalformedHeaderAndCodeWithItsStatus) {
    // Code-length code {0: "0", 16: "1"}: the first length is a repeat with nothing before it.
    BitWriter repeat_first;
    repeat_first.bits(1, 1);
    repeat_first.bits(2, 2);
    repeat_first.bits(0, 5);
    repeat_first.bits(0, 5);
    repeat_first.bits(0, 4);  // four code lengths: 16, 17, 18, 0
    for (int v : {1, 0, 0, 1}) repeat_first.bits(static_cast<uint32_t>(v), 3);
    repeat_first.code(1, 1);
    repeat_first.bits(0, 2);

    // The same code: 257 zeros, then a repeat of 3 where only one length is left.
    Bytes past_bytes;
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(2, 2);
        w.bits(0, 5);
        w.bits(0, 5);
        w.bits(0, 4);
        for (int v : {1, 0, 0, 1}) w.bits(static_cast<uint32_t>(v), 3);
        for (int i = 0; i < 257; ++i) w.code(0, 1);
        w.code(1, 1);
        w.bits(0, 2);
        past_bytes = w.finish();
    }

    std::vector<int> incomplete_lit(258, 0);  // literals 0 and 1 of length 2, one distance of length 1
    incomplete_lit[0] = incomplete_lit[1] = 2;
    incomplete_lit[257] = 1;
    std::vector<int> incomplete_dist(259,
                                     0);  // literal 0 and end of block of length 1, two distances of length 2
    incomplete_dist[0] = incomplete_dist[256] = 1;
    incomplete_dist[257] = incomplete_dist[258] = 2;

    BitWriter bad_distance;  // fixed block: 'a', then length 3 at distance 2
    bad_distance.bits(1, 1);
    bad_distance.bits(1, 2);
    bad_distance.code(0x30 + 'a', 8);
    bad_distance.code(1, 7);
    bad_distance.code(1, 5);
    BitWriter bad_length;  // fixed block: length symbol 286
    bad_length.bits(1, 1);
    bad_length.bits(1, 2);
    bad_length.code(0xC0 + 6, 8);

    struct Case {
        const char* name;
        Bytes stream;
        int status;
    } cases[] = {
        {"HLIT field 30", from_hex("f500000000"), -4},
        {"repeat with no previous length", repeat_first.finish(), -5},
        {"repeat past the lengths", past_bytes, -6},
        {"incomplete literal/length code", dynamic_block(257, 1, incomplete_lit).finish(), -7},
        {"incomplete distance code", dynamic_block(257, 2, incomplete_dist).finish(), -8},
        {"distance before the first byte", bad_distance.finish(), -11},
        {"length symbol 286", bad_length.finish(), -10},
        {"block type 3", from_hex("07"), kInflateBadBlockType},
        {"cut inside a stored header", from_hex("010500"), -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_of(c.stream), c.status) << c.name;
        EXPECT_TRUE(inflate_raw(c.stream.data(), c.stream.size(), 100).empty()) << c.name;
    }
}

TEST(InflateStream, AcceptsAOneSymbolIncompleteDistanceCodeOfAnyLength) {
    // Literal 0 and end of block complete the literal code ("0", "1"); the only
    // distance code has length 2, which zlib refuses but the decoder takes as it is.
    std::vector<int> lengths(258, 0);
    lengths[0] = lengths[256] = 1;
    lengths[257] = 2;
    BitWriter w = dynamic_block(257, 1, lengths);
    w.code(0, 1);  // literal 0
    w.code(1, 1);  // end of block
    const Bytes stream = w.finish();
    EXPECT_EQ(status_of(stream), 0);
    EXPECT_EQ(inflate_raw(stream.data(), stream.size(), 4), Bytes{0});
}

// Collects what a decode hands on, and asks it to stop once it holds `stop_after` bytes.
class CollectingSink final : public InflateSink {
public:
    explicit CollectingSink(size_t stop_after = SIZE_MAX) : stop_after_(stop_after) {}
    bool write(const uint8_t* data, size_t size) override {
        bytes.insert(bytes.end(), data, data + size);
        return bytes.size() < stop_after_;
    }
    Bytes bytes;

private:
    size_t stop_after_;
};

TEST(InflateStream, ASinkThatAsksToStopEndsTheDecodeThere) {
    std::string text;
    for (int i = 0; text.size() < 400000; ++i) text += "line " + std::to_string(i) + " of the text\n";
    const Bytes plain = to_bytes(text);
    for (int level : {0, 1, 9}) {  // stored, fixed-ish and dynamic blocks
        const Bytes comp = zlib_deflate(plain, level);
        // The rest of the stream is not read, so a stream damaged past that point gives
        // the same bytes and status.
        const Bytes cut(comp.begin(), comp.begin() + static_cast<long>(comp.size() / 2));
        for (const Bytes* stream : {&comp, &cut}) {
            CollectingSink sink(1);
            EXPECT_EQ(inflate_stream(stream->data(), stream->size(), plain.size(), sink), kInflateStopped)
                << level;
            ASSERT_GE(sink.bytes.size(), 1u) << level;
            EXPECT_LT(sink.bytes.size(), plain.size() / 2) << level;
            EXPECT_EQ(sink.bytes, Bytes(plain.begin(), plain.begin() + static_cast<long>(sink.bytes.size())))
                << level;
        }
        // A sink that never asks to stop gets the whole stream, up to the cap.
        CollectingSink all;
        EXPECT_EQ(inflate_stream(comp.data(), comp.size(), plain.size() - 7, all), 0) << level;
        EXPECT_EQ(all.bytes, Bytes(plain.begin(), plain.end() - 7)) << level;
        EXPECT_NE(inflate_stream(cut.data(), cut.size(), plain.size(), all), 0) << level;
    }
}

// Streams whose every block is known: each byte they produce costs one unit, whether it
// is handed on or lies past the cap, each block costs kInflateBlockCost more, and a
// dynamic block pays besides for the code lengths it declares and for the entries of the
// lookups it fills. A budget one unit short ends the decode at the last unit it can pay,
// with the bytes produced up to there.
TEST(InflateStream, TheBudgetPaysEveryByteEveryBlockAndEveryTable) {
    using testing::empty_blocks_then;
    using testing::kNineBitTablesUnits;
    using testing::kOneBitBlockUnits;
    using testing::kTenBitTablesUnits;
    using testing::one_bit_literals;
    BitWriter stored;
    for (int i = 0; i < 3; ++i)
        testing::stored_block(stored, std::string(40000, static_cast<char>('a' + i)), i == 2);
    const std::string stored_text =
        std::string(40000, 'a') + std::string(40000, 'b') + std::string(40000, 'c');
    // Blocks declaring full tables (all 19, 286 and 30 lengths), then text.
    auto full_tables_then = [](const testing::FullTables& tables, int blocks, bool repeats,
                               std::string_view text) {
        BitWriter w;
        for (int i = 0; i < blocks; ++i) testing::full_table_block(w, tables, repeats, false);
        testing::stored_block(w, text, true);
        return w.finish();
    };
    const testing::FullTables nine = testing::nine_bit_tables();
    const testing::FullTables ten = testing::ten_bit_tables();
    const size_t cost = kInflateBlockCost;
    struct Case {
        const char* name;
        Bytes stream;
        size_t cap;
        std::string out;
        size_t units;
    } cases[] = {
        // Each declares 18 code-length code lengths, 257 literal/length and 1 distance
        // code lengths.
        {"1000 empty blocks, then text", empty_blocks_then(1000, "Hello"), 100, "Hello",
         1000 * kOneBitBlockUnits + cost + 5},
        {"2000 empty blocks, then text", empty_blocks_then(2000, "Hello"), 100, "Hello",
         2000 * kOneBitBlockUnits + cost + 5},
        // Each declares 19, 286 and 30, the most there is, whether its lengths are sent one
        // by one or mostly by repeat codes; its lookups hold as many entries as its
        // longest codes (of at most 10 bits) reach.
        {"1000 blocks of full tables, then text", full_tables_then(nine, 1000, false, "Hello"), 100, "Hello",
         1000 * kNineBitTablesUnits + cost + 5},
        {"1000 blocks of full tables sent by repeats, then text", full_tables_then(nine, 1000, true, "Hello"),
         100, "Hello", 1000 * kNineBitTablesUnits + cost + 5},
        {"1000 blocks of full tables with 10-bit codes, then text",
         full_tables_then(ten, 1000, false, "Hello"), 100, "Hello", 1000 * kTenBitTablesUnits + cost + 5},
        {"1000 blocks of full tables with 10-bit codes sent by repeats, then text",
         full_tables_then(ten, 1000, true, "Hello"), 100, "Hello", 1000 * kTenBitTablesUnits + cost + 5},
        {"one-bit literals, past the cap", one_bit_literals('x', 300000), 10, std::string(10, 'x'),
         300000 + kOneBitBlockUnits},
        {"stored blocks, past the cap", stored.finish(), 1000, stored_text.substr(0, 1000),
         120000 + 3 * cost},
        {"stored blocks", stored.finish(), 120000, stored_text, 120000 + 3 * cost},
    };
    for (const Case& c : cases) {
        // zlib decodes these streams to the same bytes.
        Bytes oracle;
        ASSERT_TRUE(zlib_inflate(c.stream, 1 << 20, oracle)) << c.name;
        EXPECT_EQ(to_string(oracle).substr(0, c.cap), c.out) << c.name;

        WorkBudget budget(SIZE_MAX);
        CollectingSink sink;
        EXPECT_EQ(inflate_stream(c.stream.data(), c.stream.size(), c.cap, sink, &budget), 0) << c.name;
        EXPECT_EQ(to_string(sink.bytes), c.out) << c.name;
        EXPECT_EQ(budget.spent(), c.units) << c.name;

        WorkBudget short_budget(c.units - 1);
        CollectingSink cut;
        EXPECT_EQ(inflate_stream(c.stream.data(), c.stream.size(), c.cap, cut, &short_budget),
                  kInflateBudgetSpent)
            << c.name;
        EXPECT_EQ(short_budget.spent(), c.units - 1) << c.name;
        EXPECT_EQ(short_budget.left(), 0u) << c.name;
        EXPECT_EQ(to_string(cut.bytes), c.out.substr(0, cut.bytes.size())) << c.name;
    }
}

TEST(InflateConstruct, TellsCompleteIncompleteAndOverSubscribedCodes) {
    struct Case {
        std::vector<int16_t> lengths;
        int sign;  // 0 complete, 1 incomplete, -1 over-subscribed
    } cases[] = {
        {{1, 1}, 0}, {{2, 1, 3, 3}, 0}, {{0, 0, 0}, 0},  // no codes at all counts as complete
        {{1}, 1},    {{2, 2, 0}, 1},    {{1, 1, 1}, -1}, {{1, 2, 2, 2}, -1},
    };
    for (const auto& c : cases) {
        HuffmanTable h;
        int r = inflate_construct(h, c.lengths.data(), static_cast<int>(c.lengths.size()));
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << ::testing::PrintToString(c.lengths);
    }
    // Canonical order: by length, then by symbol value.
    HuffmanTable h;
    const int16_t lengths[] = {3, 3, 3, 3, 3, 2, 4, 4};
    ASSERT_EQ(inflate_construct(h, lengths, 8), 0);
    EXPECT_EQ(std::vector<int16_t>(h.symbol, h.symbol + 8), (std::vector<int16_t>{5, 0, 1, 2, 3, 4, 6, 7}));
}

TEST(InflateRaw, CopiesAcrossTheWholeWindowOf32768Bytes) {
    std::mt19937 rng(7);
    std::string window(32768, '\0');
    for (char& c : window) c = static_cast<char>(rng());
    BitWriter w;  // a stored block, then a fixed block copying 258 bytes from 32768 back
    w.bits(0, 1);
    w.bits(0, 2);
    w.bits(0, 5);  // align
    Bytes stream = w.finish();
    stream.push_back(0x00);
    stream.push_back(0x80);
    stream.push_back(0xFF);
    stream.push_back(0x7F);
    stream.insert(stream.end(), window.begin(), window.end());
    BitWriter tail;
    tail.bits(1, 1);
    tail.bits(1, 2);
    tail.code(0xC5, 8);   // length symbol 285: 258
    tail.code(29, 5);     // distance symbol 29: 24577 + 13 extra bits
    tail.bits(8191, 13);  // 32768
    tail.code(0, 7);      // end of block
    Bytes t = tail.finish();
    stream.insert(stream.end(), t.begin(), t.end());
    std::string expected = window + window.substr(0, 258);
    EXPECT_EQ(inflate_str(stream, expected.size()), expected);
    Bytes zout;
    ASSERT_TRUE(zlib_inflate(stream, expected.size(), zout));
    EXPECT_EQ(to_string(zout), expected);
}

// Inputs for the differential test: random bytes, text, Korean text, long runs, binary
// with repeats at every distance.
std::vector<Bytes> differential_inputs() {
    std::mt19937 rng(20261214);
    std::vector<Bytes> inputs;
    auto uniform = [&](size_t lo, size_t hi) { return lo + rng() % (hi - lo + 1); };
    const std::string words[] = {"the ", "document ", "index ", "<w:t>", "</w:p>", "\n", "quick ", "brown "};
    const char* hangul[] = {"한", "국", "어", "문", "서", "의", " ", "텍", "스", "트", "\n"};
    for (int i = 0; i < 40; ++i) {
        Bytes b(uniform(0, 3000));
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        inputs.push_back(b);
    }
    for (int i = 0; i < 40; ++i) {
        std::string s;
        size_t n = uniform(1, 40000);
        while (s.size() < n) s += words[rng() % 8];
        inputs.push_back(to_bytes(s));
    }
    for (int i = 0; i < 30; ++i) {
        std::string s;
        size_t n = uniform(1, 20000);
        while (s.size() < n) s += hangul[rng() % 11];
        inputs.push_back(to_bytes(s));
    }
    for (int i = 0; i < 20; ++i) {  // runs longer than the longest match
        Bytes b;
        while (b.size() < 30000) b.insert(b.end(), uniform(1, 1500), static_cast<uint8_t>(rng() % 4));
        inputs.push_back(b);
    }
    for (int i = 0; i < 20; ++i) {  // a random block repeated at distances up to the window size
        Bytes block(uniform(1, 32000));
        for (auto& x : block) x = static_cast<uint8_t>(rng());
        Bytes b = block;
        for (int k = 0; k < 2; ++k) {
            b.insert(b.end(), block.begin(), block.end());
            b.push_back(static_cast<uint8_t>(rng()));
        }
        inputs.push_back(b);
    }
    inputs.push_back(Bytes(100000, 'z'));
    inputs.push_back(Bytes());
    // Longer than the decoder's buffer, so that matches reach back across the moves of
    // its window: text, and random blocks repeated at distances up to the window size.
    for (int i = 0; i < 3; ++i) {
        std::string s;
        while (s.size() < 400000) s += (rng() % 3 == 0 ? hangul[rng() % 11] : words[rng() % 8]);
        inputs.push_back(to_bytes(s));
        Bytes block(uniform(20000, 32768)), b;
        for (auto& x : block) x = static_cast<uint8_t>(rng());
        while (b.size() < 400000) {
            b.insert(b.end(), block.begin(), block.end());
            block[rng() % block.size()] = static_cast<uint8_t>(rng());
        }
        inputs.push_back(b);
    }
    return inputs;
}

TEST(InflateRaw, MatchesZlibOnEveryLevelAndStrategy) {
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (const Bytes& input : differential_inputs()) {
        std::vector<std::pair<int, int>> settings = {{0, Z_DEFAULT_STRATEGY}};
        for (int s : strategies) {
            for (int level : {1, 6, 9}) settings.emplace_back(level, s);
        }
        for (auto [level, strategy] : settings) {
            const Bytes comp = zlib_deflate(input, level, strategy);
            Bytes oracle;
            ASSERT_TRUE(zlib_inflate(comp, input.size(), oracle));
            ASSERT_EQ(inflate_raw(comp.data(), comp.size(), input.size()), oracle)
                << "size " << input.size() << " level " << level << " strategy " << strategy;
        }
        if (input.size() > 2) {  // a declared size below the real one keeps exactly that prefix
            const Bytes comp = zlib_deflate(input, 6);
            const size_t half = input.size() / 2;
            ASSERT_EQ(inflate_raw(comp.data(), comp.size(), half),
                      Bytes(input.begin(), input.begin() + static_cast<long>(half)));
            ASSERT_EQ(inflate_raw(comp.data(), comp.size(), input.size(), half).size(), half);
        }
    }
}

// A compressed run of `zeros` zero bytes, made in pieces so the test needs no buffer of
// that size.
Bytes deflate_zeros(size_t zeros) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    Bytes piece(1 << 20, 0), out, buf(1 << 16);
    for (size_t done = 0; done < zeros;) {
        size_t n = std::min(piece.size(), zeros - done);
        done += n;
        z.next_in = piece.data();
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            deflate(&z, done == zeros ? Z_FINISH : Z_NO_FLUSH);
            out.insert(out.end(), buf.begin(), buf.end() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

TEST(InflateRaw, AZipBombIsBoundedByTheLimitAndByWhatTheInputCanHold) {
    const Bytes bomb = deflate_zeros(size_t(256) << 20);  // 256 MiB of zeros in about 250 KB
    ASSERT_LT(bomb.size(), 400000u);
    // Declares 4 GiB, the caller keeps 1 MiB: exactly 1 MiB comes back, and the rest of
    // the stream is still decoded (a cut stream would fail), with nothing allocated past it.
    std::vector<uint8_t> out = inflate_raw(bomb.data(), bomb.size(), 0xFFFFFFFFu, 1 << 20);
    EXPECT_EQ(out.size(), size_t(1) << 20);
    EXPECT_LE(out.capacity(), size_t(1) << 20);
    Bytes cut(bomb.begin(), bomb.end() - 1);
    EXPECT_TRUE(inflate_raw(cut.data(), cut.size(), 0xFFFFFFFFu, 1 << 20).empty());

    // A tiny stream that declares 4 GiB allocates no more than it can expand to.
    const Bytes small = zlib_deflate(Bytes(5000, 0), 9);
    out = inflate_raw(small.data(), small.size(), 0xFFFFFFFFu);
    EXPECT_EQ(out, Bytes(5000, 0));
    EXPECT_LE(out.capacity(), small.size() * 1032 + 1024);
}

}  // namespace
}  // namespace tivra
