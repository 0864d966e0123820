// Text scoring helpers shared by the keyword, vector, hybrid and entity-graph searches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tivra {

// Tokens are maximal runs of ASCII letters, ASCII digits and bytes of 0x80 and above (so
// every multi-byte UTF-8 character is part of a word); ASCII capitals are lowered. Every
// other byte separates tokens. Duplicates are kept, in text order.
std::vector<std::string> tokenize(std::string_view text);

// Cosine of the angle between a and b, summed in f32; 0 when the sizes differ, a is
// empty, either vector has no length, or the result is not finite.
float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);

// Σ v[i]² summed in f32 in index order: the same sum cosine_similarity makes of each vector.
float squared_norm(const std::vector<float>& v);

// cosine_similarity(a, b) given squared_norm(a) and squared_norm(b); the same result.
float cosine_with_norms(const std::vector<float>& a, const std::vector<float>& b, float a_squared,
                        float b_squared);

// Number of non-overlapping occurrences of token (already lower-case) in text, where the
// text's ASCII capitals are lowered before comparing and bytes of 0x80 and above compare
// exactly.
uint32_t count_occurrences(std::string_view text, std::string_view token);

// The n most frequent tokens of at least 3 bytes, highest count first; equal counts put
// the greater token (byte order) first.
std::vector<std::string> extract_keywords(std::string_view text, int32_t n);

// One scored chunk position. A non-finite score counts as 0.
struct ScoredPosition {
    uint64_t position = 0;
    float score = 0.0f;
};

// Orders by score, highest first, ties in ascending position (a total order, whatever the
// scores hold), and keeps the first top_k (none for top_k <= 0).
void rank_top_k(std::vector<ScoredPosition>& scored, int32_t top_k);

}  // namespace tivra
