// Keyword (BM25), vector and hybrid search over the knowledge index's chunks.
//
// BM25 matches query tokens as case-insensitive substrings (ASCII only) with a plain
// byte scan, not an inverted index. Each distinct token is scanned over every chunk once:
// that pass gives its document frequency and, kept sparsely, the term frequencies the
// scoring pass needs, which the scoring pass would otherwise recount.
#include "knowledge/search.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <unordered_map>

#include "core/text.h"
#include "knowledge/knowledge_index.h"

namespace tivra {

namespace {

// k1 and b of BM25: k1 sets how quickly repeats of a term stop adding to the score, and b how
// strongly a chunk's length in bytes scales it down.
constexpr float kBm25K1 = 1.5f;
constexpr float kBm25B = 0.75f;
// Scoring walks chunks in position order and stops once this many have a positive score, so
// matching chunks after that point are never scored or returned.
constexpr size_t kMaxBm25Candidates = 10000;
constexpr size_t kHybridKeyBytes = 50;

// Every byte at or above 0x80 counts as a token byte, so UTF-8 sequences stay whole inside tokens
// and only ASCII punctuation, space and control bytes split them: "Café-bar" gives "café" and
// "bar".
bool is_token_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

KnowledgeHit make_hit(const TextChunk& chunk, float score) {
    return KnowledgeHit{chunk.path.str(), chunk.text, score};
}

}  // namespace

// Keeps query order and duplicates; search_bm25 relies on that, adding a repeated token's score
// once per occurrence.
std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> tokens;
    std::string current;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_token_byte(c)) {
            current.push_back(ascii_lower(ch));
        } else if (!current.empty()) {
            tokens.push_back(std::move(current));
            // A moved-from string is valid but unspecified, so it is cleared before it collects
            // the next token.
            current.clear();
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

float squared_norm(const std::vector<float>& v) {
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    return sum;
}

// Takes the squared norms from the caller so search_vector can reuse cached row norms. Gives 0 for
// vectors of different sizes, empty ones, a zero or NaN norm (the negated test catches NaN) and a
// non-finite quotient.
float cosine_with_norms(const std::vector<float>& a, const std::vector<float>& b, float a_squared,
                        float b_squared) {
    if (a.size() != b.size() || a.empty()) return 0.0f;
    float dot = 0.0f;
    const float* pa = a.data();
    const float* pb = b.data();
    for (size_t i = 0, n = a.size(); i < n; ++i) dot += pa[i] * pb[i];
    const float norm = std::sqrt(a_squared) * std::sqrt(b_squared);
    if (!(norm > 0.0f)) return 0.0f;
    const float result = dot / norm;
    return std::isfinite(result) ? result : 0.0f;
}

float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
    return cosine_with_norms(a, b, squared_norm(a), squared_norm(b));
}

// Counts case-insensitive, non-overlapping matches of a lower-case token: `last` is the last start
// where the whole token still fits, and a match skips past itself, so "aaaa" holds "aa" twice, not
// three times.
uint32_t count_occurrences(std::string_view text, std::string_view token) {
    const size_t m = token.size();
    if (m == 0 || m > text.size()) return 0;
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    const auto* k = reinterpret_cast<const unsigned char*>(token.data());
    const unsigned char first = k[0];
    const bool letter = first >= 'a' && first <= 'z';
    const unsigned char* const last = t + (text.size() - m);
    uint32_t count = 0;
    const unsigned char* p = t;
    while (p <= last) {
        // Candidates for the first byte: memchr for a byte with one spelling; for a letter,
        // setting bit 5 folds the capital onto it (and nothing else onto a lower-case letter).
        if (letter) {
            while (p <= last && (*p | 0x20) != first) ++p;
        } else {
            // Searches only the start positions up to `last`, hence the length last - p + 1.
            p = static_cast<const unsigned char*>(std::memchr(p, first, static_cast<size_t>(last - p) + 1));
            if (!p) break;
        }
        // The letter loop can step past `last` without finding a candidate.
        if (p > last) break;
        // The first byte has already matched, so the comparison starts at the second.
        size_t j = 1;
        while (j < m && ascii_lower(static_cast<char>(p[j])) == static_cast<char>(k[j])) ++j;
        if (j == m) {
            ++count;
            p += m;
        } else {
            ++p;
        }
    }
    return count;
}

// Keeps the top_k best in place, sorting only those. Non-finite scores become 0 first, since NaN
// would break the ordering partial_sort needs. Equal scores go to the lower position, which makes
// the order repeatable.
void rank_top_k(std::vector<ScoredPosition>& scored, int32_t top_k) {
    if (top_k <= 0) {
        scored.clear();
        return;
    }
    for (auto& s : scored) {
        if (!std::isfinite(s.score)) s.score = 0.0f;
    }
    const auto better = [](const ScoredPosition& a, const ScoredPosition& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.position < b.position;
    };
    const size_t keep = std::min(scored.size(), static_cast<size_t>(top_k));
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(),
                      better);
    scored.resize(keep);
}

std::vector<KnowledgeHit> KnowledgeIndex::search_bm25(const std::string& query, int32_t top_k) const {
    if (top_k <= 0) return {};
    std::lock_guard lock(mutex_);
    // From here on there is at least one chunk, so n is never zero.
    if (chunks_.empty()) return {};
    const std::vector<std::string> tokens = tokenize(query);
    if (tokens.empty()) return {};

    const size_t chunk_count = chunks_.size();
    const float n = static_cast<float>(chunk_count);
    float total_length = 0.0f;
    for (const auto& c : chunks_) total_length += static_cast<float>(c.text.size());
    // avgdl is 0 only when every chunk is empty, and then no chunk can match (count_occurrences
    // needs text at least as long as the token), so the division by avgdl below is never reached.
    const float avgdl = total_length / n;

    // One scan per distinct token: the chunks it occurs in, with its count in each.
    struct Postings {
        std::vector<uint32_t> chunk;  // ascending chunk positions
        std::vector<uint32_t> tf;
        float idf = 0.0f;
    };
    // Each distinct token gets one slot in postings; token_slot maps every query token, duplicates
    // included, to its slot.
    std::unordered_map<std::string, size_t> distinct;
    std::vector<Postings> postings;
    std::vector<size_t> token_slot;
    token_slot.reserve(tokens.size());
    for (const auto& token : tokens) {
        auto [it, inserted] = distinct.emplace(token, postings.size());
        if (inserted) postings.emplace_back();
        token_slot.push_back(it->second);
    }
    std::vector<uint8_t> matched(chunk_count, 0);
    // The map's order does not matter, since each token writes only its own slot; chunk positions
    // go in ascending because i ascends.
    for (const auto& [token, slot] : distinct) {
        Postings& p = postings[slot];
        for (size_t i = 0; i < chunk_count; ++i) {
            const uint32_t tf = count_occurrences(chunks_[i].text, token);
            if (tf == 0) continue;
            p.chunk.push_back(static_cast<uint32_t>(i));
            p.tf.push_back(tf);
            matched[i] = 1;
        }
        const float df = static_cast<float>(p.chunk.size());
        // The +1 keeps idf positive even for a token in every chunk: with N=10 and df=2,
        // ln(8.5/2.5 + 1) ≈ 1.48; with df=10, ln(0.5/10.5 + 1) ≈ 0.046.
        p.idf = std::log((n - df + 0.5f) / (df + 0.5f) + 1.0f);
    }

    std::vector<ScoredPosition> candidates;
    candidates.reserve(1000);
    // One cursor per slot only moves forward as i rises, so all posting lists together are walked
    // once, as in a merge.
    std::vector<size_t> cursor(postings.size(), 0);
    for (size_t i = 0; i < chunk_count && candidates.size() < kMaxBm25Candidates; ++i) {
        if (!matched[i]) continue;
        const float dl = static_cast<float>(chunks_[i].text.size());
        // With dl equal to avgdl, length_norm is 1.5; a token seen twice then adds idf ×
        // 2×2.5/(2+1.5) ≈ 1.43 × idf.
        const float length_norm = kBm25K1 * ((1.0f - kBm25B) + kBm25B * dl / avgdl);
        for (size_t slot = 0; slot < postings.size(); ++slot) {
            const Postings& p = postings[slot];
            while (cursor[slot] < p.chunk.size() && p.chunk[cursor[slot]] < i) ++cursor[slot];
        }
        float score = 0.0f;
        // Walks token_slot rather than the distinct tokens, so a token given twice in the query
        // counts twice.
        for (size_t slot : token_slot) {
            const Postings& p = postings[slot];
            const size_t at = cursor[slot];
            if (at >= p.chunk.size() || p.chunk[at] != i) continue;
            const float tf = static_cast<float>(p.tf[at]);
            score += p.idf * (tf * (kBm25K1 + 1.0f)) / (tf + length_norm);
        }
        if (score > 0.0f) candidates.push_back({i, score});
    }

    rank_top_k(candidates, top_k);
    std::vector<KnowledgeHit> hits;
    hits.reserve(candidates.size());
    for (const auto& c : candidates) hits.push_back(make_hit(chunks_[c.position], c.score));
    return hits;
}

// The query is embedded before the mutex is taken.
std::vector<KnowledgeHit> KnowledgeIndex::search_vector(const std::string& query, int32_t top_k) const {
    if (top_k <= 0) return {};
    const std::vector<EmbeddingRow> rows = get_embeddings({query});
    if (rows.empty() || rows[0].empty()) return {};
    const EmbeddingRow& q = rows[0];
    // An all-zero query has no direction, and every cosine would be 0.
    if (std::all_of(q.begin(), q.end(), [](float v) { return v == 0.0f; })) return {};

    const float q_squared = squared_norm(q);
    std::lock_guard lock(mutex_);
    // Positions must index both embeddings_ and chunks_, hence the smaller size.
    const size_t n = std::min(embeddings_.size(), chunks_.size());
    // Only rows past the cached norms get one computed; the cached norms are reused as they are.
    for (size_t i = row_squared_norms_.size(); i < n; ++i)
        row_squared_norms_.push_back(squared_norm(embeddings_[i]));
    std::vector<ScoredPosition> scored(n);
    for (size_t i = 0; i < n; ++i)
        scored[i] = {i, cosine_with_norms(q, embeddings_[i], q_squared, row_squared_norms_[i])};
    rank_top_k(scored, top_k);
    std::vector<KnowledgeHit> hits;
    hits.reserve(scored.size());
    for (const auto& s : scored) hits.push_back(make_hit(chunks_[s.position], s.score));
    return hits;
}

std::vector<KnowledgeHit> KnowledgeIndex::search_hybrid(const std::string& query, int32_t top_k,
                                                        float alpha) const {
    if (top_k <= 0) return {};
    // Asks each search for twice as many hits so the two lists overlap more when merged; the clamp
    // keeps top_k × 2 within int32_t.
    const auto wide = static_cast<int32_t>(std::min<int64_t>(int64_t{top_k} * 2, INT32_MAX));
    std::vector<KnowledgeHit> bm = search_bm25(query, wide);
    bool has_rows = false;
    {
        std::lock_guard lock(mutex_);
        has_rows = !embeddings_.empty();
    }
    std::vector<KnowledgeHit> vec;
    if (has_rows) vec = search_vector(query, wide);
    // Without vector hits the BM25 list is returned cut to top_k, with its raw, unnormalised
    // scores.
    if (vec.empty()) {
        if (bm.size() > static_cast<size_t>(top_k)) bm.resize(static_cast<size_t>(top_k));
        return bm;
    }

    // The front hit is the best, as rank_top_k left it, so dividing by its score sets it to 1.
    // Lists whose best score is not positive are left as they are.
    const auto normalise = [](std::vector<KnowledgeHit>& hits) {
        if (hits.empty() || !(hits.front().score > 0.0f)) return;
        const float best = hits.front().score;
        for (auto& h : hits) h.score /= best;
    };
    normalise(bm);
    normalise(vec);

    // Hits with the same path and the same first 50 bytes of text count as one hit.
    const auto key_of = [](const KnowledgeHit& h) {
        return h.path + ":" + h.text.substr(0, std::min(h.text.size(), kHybridKeyBytes));
    };
    std::map<std::string, KnowledgeHit> merged;
    for (auto& h : vec) {
        KnowledgeHit weighted = h;
        // With alpha 0.7, a hit scoring 1.0 in vectors and 0.5 in BM25 ends at 0.7 + 0.15 = 0.85;
        // a hit in one list only keeps just that list's share.
        weighted.score = h.score * alpha;
        merged[key_of(h)] = std::move(weighted);
    }
    for (auto& h : bm) {
        const std::string key = key_of(h);
        auto it = merged.find(key);
        if (it == merged.end()) {
            KnowledgeHit weighted = h;
            weighted.score = h.score * (1.0f - alpha);
            merged.emplace(key, std::move(weighted));
        } else {
            it->second.score += h.score * (1.0f - alpha);
        }
    }

    std::vector<KnowledgeHit> in_key_order;
    in_key_order.reserve(merged.size());
    for (auto& [key, hit] : merged) in_key_order.push_back(std::move(hit));
    // Positions are indices in the map's key order, so equal scores are ranked by key.
    std::vector<ScoredPosition> scored(in_key_order.size());
    for (size_t i = 0; i < in_key_order.size(); ++i) scored[i] = {i, in_key_order[i].score};
    rank_top_k(scored, top_k);
    std::vector<KnowledgeHit> hits;
    hits.reserve(scored.size());
    for (const auto& s : scored) {
        KnowledgeHit h = std::move(in_key_order[s.position]);
        // rank_top_k may have replaced a non-finite score with 0, so the score is taken from the
        // ranked entry.
        h.score = s.score;
        hits.push_back(std::move(h));
    }
    return hits;
}

}  // namespace tivra
