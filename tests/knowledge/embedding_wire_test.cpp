/*
 * Checks the JSON wire format of the embedding service: the request body built from texts and a
 * batch size, and the parser that reads rows of floats back, padding, cutting and getting through
 * damaged replies the same way whatever the process's numeric locale.
 */
#include "knowledge/embedding_wire.h"

#include <gtest/gtest.h>

#include <clocale>

namespace tivra {
namespace {

using Rows = std::vector<std::vector<float>>;

TEST(EmbeddingRequest, EscapesAndDropsControlBytes) {
    // Quotes, backslashes, line feeds, carriage returns and tabs are escaped, the bell byte 0x07
    // is dropped, and UTF-8 and 0x7f pass through unchanged.
    const std::string body =
        build_embedding_request({"say \"hi\"", "a\\b", "l1\nl2\r\tx\x07y", "한", "\x7f"}, 64);
    EXPECT_EQ(
        body,
        "{\"texts\":[\"say \\\"hi\\\"\",\"a\\\\b\",\"l1\\nl2\\r\\txy\",\"한\",\"\x7f\"],\"batch_size\":64}");
    EXPECT_EQ(build_embedding_request({}, 3), "{\"texts\":[],\"batch_size\":3}");
}

TEST(EmbeddingReply, ParsesRowsPadsAndCuts) {
    // Missing rows are filled with 384 zeros up to `count`. A spaced "[ [" or a missing key gives
    // only such rows, while nulls and stray characters between numbers are skipped.
    const Rows zero_row = {std::vector<float>(384, 0.0f)};
    struct Case {
        const char* name;
        std::string body;
        size_t count;
        Rows expected;
    } cases[] = {
        {"two rows", "{\"embeddings\": [[0.1, 0.2], [0.3]]}", 2, {{0.1f, 0.2f}, {0.3f}}},
        {"padded", "{\"embeddings\": [[0.1, 0.2], [0.3]]}", 3, {{0.1f, 0.2f}, {0.3f}, zero_row[0]}},
        {"multi-line with null", "{\"embeddings\":[[1,\n 2],\n[null, 3]\n]}", 2, {{1, 2}, {3}}},
        {"no [[", "{\"embeddings\": [ [1] ]}", 1, zero_row},
        {"no key", "{\"data\":[[1]]}", 1, zero_row},
        {"extra rows cut", "{\"embeddings\":[[1],[2],[3],[4]]}", 3, {{1}, {2}, {3}}},
        {"exponents and signs", "{\"embeddings\":[[-1.5e2,+2,3E-1]]}", 1, {{-150.0f, 2.0f, 0.3f}}},
        {"non-finite read as zero", "{\"embeddings\":[[NaN,inf,-Infinity,1e999,7]]}", 1, {{0, 0, 0, 0, 7}}},
        {"row cut off at the end", "{\"embeddings\":[[1,2],[3", 2, {{1, 2}, zero_row[0]}},
        {"empty rows", "{\"embeddings\":[[],[]]}", 2, {{}, {}}},
        {"garbage between values", "{\"embeddings\":[[1;x2 ,\"3\"]]}", 1, {{1, 2, 3}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_embedding_reply(c.body, c.count), c.expected) << c.name;
}

TEST(EmbeddingReply, IgnoresTheProcessLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous ? previous : "C";
    // A decimal-comma locale, when the system has one; the parse must not change either way.
    std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    EXPECT_EQ(parse_embedding_reply("{\"embeddings\":[[0.5,1.25]]}", 1), (Rows{{0.5f, 1.25f}}));
    std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
}  // namespace tivra
