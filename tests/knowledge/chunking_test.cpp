/*
 * Checks chunk_text, which cuts a text into windows of `size` bytes that overlap by `overlap`,
 * each window ending just after a space or line feed found past the middle of the window, up to
 * one byte beyond it. The tests compare exact spans for chosen texts, then check invariants over
 * long, random and out-of-range inputs, and that all chunks of one file refer to the same path
 * string.
 */
#include <gtest/gtest.h>

#include <random>

#include "knowledge/knowledge_index.h"

namespace tivra {
namespace {

using Spans = std::vector<std::pair<uint64_t, uint64_t>>;

// Turns chunks into [offset, end) pairs, checking on the way that each chunk's text is exactly the
// slice it names and that it carries the path given.
Spans spans_of(const std::string& text, uint64_t size, uint64_t overlap) {
    Spans out;
    for (const auto& c : chunk_text(text, "f", size, overlap)) {
        EXPECT_EQ(c.text, text.substr(c.offset, c.length));
        EXPECT_EQ(c.path, "f");
        out.emplace_back(c.offset, c.offset + c.length);
    }
    return out;
}

std::string with_space_at(size_t length, size_t at) {
    std::string s(length, 'x');
    s[at] = ' ';
    return s;
}

TEST(ChunkText, WindowsAndBreaks) {
    std::string words;
    for (int i = 0; i < 300; ++i) words += "word ";
    // Space at 300 shows the break and the step: the chunk ends after the space at 301, and the
    // next starts 64 back at 237 and runs a full 512 to 749. A space at 512 is still taken, giving
    // 513, but one at 256 is not; 257 is the first taken, ending at 258 = 512/2 + 2.
    struct Case {
        const char* name;
        std::string text;
        uint64_t size, overlap;
        Spans expected;
    } cases[] = {
        {"no break", std::string(1000, 'x'), 512, 64, {{0, 512}, {448, 960}, {896, 1000}}},
        {"space just past the window",
         with_space_at(1000, 512),
         512,
         64,
         {{0, 513}, {449, 961}, {897, 1000}}},
        {"space at 300", with_space_at(1000, 300), 512, 64, {{0, 301}, {237, 749}, {685, 1000}}},
        {"space at the half is not looked at",
         with_space_at(1000, 256),
         512,
         64,
         {{0, 512}, {448, 960}, {896, 1000}}},
        {"space just past the half", with_space_at(1000, 257), 512, 64, {{0, 258}, {194, 706}, {642, 1000}}},
        {"short text", std::string(300, 'x'), 512, 64, {{0, 300}}},
        {"exactly one window", std::string(512, 'x'), 512, 64, {{0, 512}}},
        {"one byte more", std::string(513, 'x'), 512, 64, {{0, 512}, {448, 513}}},
        {"words", words, 512, 64, {{0, 510}, {446, 955}, {891, 1400}, {1336, 1500}}},
        {"tiny window", "abcdefghij", 4, 1, {{0, 4}, {3, 7}, {6, 10}}},
        {"line feed breaks too",
         std::string(400, 'x') + "\n" + std::string(599, 'x'),
         512,
         64,
         {{0, 401}, {337, 849}, {785, 1000}}},
        {"empty", "", 512, 64, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(spans_of(c.text, c.size, c.overlap), c.expected) << c.name;
}

TEST(ChunkText, LongTextEndsWithTheRightWindows) {
    // Without breaks each window moves 448 bytes (512 - 64), so window 223 starts at 223 * 448 =
    // 99904 and is the last, cut short at the text's end.
    const auto spans = spans_of(std::string(100000, 'x'), 512, 64);
    ASSERT_EQ(spans.size(), 224u);
    EXPECT_EQ(spans[221], std::make_pair(uint64_t{99008}, uint64_t{99520}));
    EXPECT_EQ(spans[223], std::make_pair(uint64_t{99904}, uint64_t{100000}));
}

TEST(ChunkText, RandomTextsKeepTheWindowInvariants) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        const uint64_t size = 2 + rng() % 60;
        // Overlap stays below half the window so that each step moves forward. A chunk is at most
        // size + 1 bytes, since a break may sit one byte past the window, and every chunk but the
        // last is at least size/2 + 2.
        const uint64_t overlap = rng() % (size / 2 == 0 ? 1 : size / 2);
        std::string text(rng() % 400, 'a');
        for (auto& ch : text) ch = "ab \n"[rng() % 4];
        const auto spans = spans_of(text, size, overlap);
        if (text.empty()) {
            EXPECT_TRUE(spans.empty());
            continue;
        }
        ASSERT_FALSE(spans.empty());
        EXPECT_EQ(spans.front().first, 0u);
        EXPECT_EQ(spans.back().second, text.size());
        for (size_t i = 0; i < spans.size(); ++i) {
            EXPECT_LE(spans[i].second - spans[i].first, size + 1);
            if (i + 1 < spans.size()) {
                EXPECT_GE(spans[i].second - spans[i].first, std::min(size, size / 2 + 2));
                EXPECT_EQ(spans[i + 1].first, spans[i].second - overlap);
            }
        }
    }
}

TEST(ChunkText, SizesOutsideTheLimitsStillEnd) {
    // Zero sizes, and overlaps as large as the window or larger, must still reach the text's end
    // and move every start forward.
    for (auto [size, overlap] : {std::pair<uint64_t, uint64_t>{0, 0}, {1, 0}, {2, 5}, {10, 10}, {4, 1000}}) {
        const auto spans = spans_of(std::string(50, 'x'), size, overlap);
        ASSERT_FALSE(spans.empty());
        EXPECT_EQ(spans.back().second, 50u);
        for (size_t i = 1; i < spans.size(); ++i) EXPECT_GT(spans[i].first, spans[i - 1].first);
    }
}

// The test compares the addresses of the strings the paths hold, so every chunk refers to the
// caller's one string and not to a copy of its own.
TEST(ChunkText, ChunksOfOneFileShareThePathString) {
    const SharedString path("/some/long/path/to/a/file.txt");
    const auto chunks = chunk_text(std::string(2000, 'x'), path, 512, 64);
    ASSERT_GT(chunks.size(), 1u);
    for (const auto& c : chunks) EXPECT_EQ(&c.path.str(), &path.str());
}

}  // namespace
}  // namespace tivra
