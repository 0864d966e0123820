// The embedding service's wire format as the knowledge index speaks it.
//
// Request: {"texts":["...",...],"batch_size":N} where N is the configured batch size (not
// the number of texts). Reply: a body holding the key "embeddings" followed by an array of
// rows, each an array of numbers, one row per text in the order sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tivra {

// Rows of this many zeros stand for texts the service did not embed.
inline constexpr size_t kEmbeddingDimension = 384;

// Escapes tab, line feed, carriage return, double quote and backslash; drops every other
// byte below 0x20; copies all other bytes (0x7F and non-ASCII included) unchanged.
std::string build_embedding_request(const std::vector<std::string>& texts, int32_t batch_size);

// Reads the rows in one forward pass without a general JSON parser. Numbers are read
// independently of the process locale; a non-finite value counts as 0. The result holds
// exactly `count` rows: missing ones are 384 zeros, extra ones are dropped. A body without
// the key or without "[[" after it gives only zero rows.
std::vector<std::vector<float>> parse_embedding_reply(std::string_view body, size_t count);

}  // namespace tivra
