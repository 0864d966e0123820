// Entity-graph search: each chunk is reduced to its 8 most frequent words; words that are
// top words of the same chunk are linked with a weight counting such chunks. A query is
// expanded by the 3 heaviest neighbours of each of its words, and chunks score 1.0 per
// query word and 0.5 per neighbour word among their keywords.
#include <algorithm>
#include <set>

#include "knowledge/knowledge_index.h"
#include "knowledge/search.h"

namespace tivra {

namespace {

constexpr int32_t kKeywordsPerChunk = 8;
// Lengths are in bytes, so "of" and "is" never become keywords while a single three-byte UTF-8
// character does.
constexpr size_t kKeywordMinBytes = 3;
constexpr size_t kNeighboursPerWord = 3;
constexpr float kQueryWordWeight = 1.0f;
constexpr float kNeighbourWeight = 0.5f;

}  // namespace

// Counts each distinct token of 3 or more bytes in a map, then partially sorts (count, key
// pointer) pairs so that only the first n are ordered; e.g. "alpha beta alpha gamma" with n = 2
// gives alpha (count 2), then gamma before beta on the tie.
std::vector<std::string> extract_keywords(std::string_view text, int32_t n) {
    // Without this, a negative n cast to size_t below would keep every keyword.
    if (n <= 0) return {};
    std::map<std::string, uint32_t> counts;
    for (auto& token : tokenize(text)) {
        if (token.size() >= kKeywordMinBytes) ++counts[std::move(token)];
    }
    std::vector<std::pair<uint32_t, const std::string*>> ranked;
    ranked.reserve(counts.size());
    // The pointers into the map's keys stay valid because counts outlives ranked and is not
    // changed after this.
    for (const auto& [word, count] : counts) ranked.emplace_back(count, &word);
    const auto better = [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return *a.second > *b.second;
    };
    const size_t keep = std::min(ranked.size(), static_cast<size_t>(n));
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(),
                      better);
    std::vector<std::string> keywords;
    keywords.reserve(keep);
    for (size_t i = 0; i < keep; ++i) keywords.push_back(*ranked[i].second);
    return keywords;
}

// Each unordered pair of a chunk's keywords adds 1 in both directions, so the graph stays
// symmetric; keywords {a, b, c} make 3 pairs and 6 increments. The mutex is held for the whole
// rebuild.
void KnowledgeIndex::build_graph(int32_t max_chunks) {
    std::lock_guard lock(mutex_);
    entity_graph_.clear();
    entity_chunks_.clear();
    // A negative limit, read as an unsigned 64-bit number, covers every chunk.
    const uint64_t limit = static_cast<uint64_t>(static_cast<int64_t>(max_chunks));
    // A max_chunks of 0 leaves both maps empty, and search_graph then falls back to search_bm25.
    const uint64_t covered = std::min<uint64_t>(chunks_.size(), limit);
    for (uint64_t i = 0; i < covered; ++i) {
        const std::vector<std::string> kw = extract_keywords(chunks_[i].text, kKeywordsPerChunk);
        // Positions go in ascending order, once per keyword, since a chunk's keywords are
        // distinct.
        for (const auto& k : kw) entity_chunks_[k].push_back(i);
        for (size_t a = 0; a < kw.size(); ++a) {
            for (size_t b = a + 1; b < kw.size(); ++b) {
                entity_graph_[kw[a]][kw[b]] += 1.0f;
                entity_graph_[kw[b]][kw[a]] += 1.0f;
            }
        }
    }
}

// A chunk with fewer than 2 keywords adds no edge, so this can be false even when entity_chunks_
// holds entries.
bool KnowledgeIndex::has_graph() const {
    std::lock_guard lock(mutex_);
    return !entity_graph_.empty();
}

std::vector<KnowledgeHit> KnowledgeIndex::search_graph(const std::string& query, int32_t top_k) const {
    if (top_k <= 0) return {};
    std::unique_lock lock(mutex_);
    if (entity_graph_.empty()) {
        lock.unlock();
        return search_bm25(query, top_k);
    }
    const std::vector<std::string> tokens = tokenize(query);
    // A query with no token, such as "?!", returns nothing rather than falling back.
    if (tokens.empty()) return {};
    const std::set<std::string> query_words(tokens.begin(), tokens.end());

    std::set<std::string> expanded;
    for (const auto& t : tokens) {
        expanded.insert(t);
        auto node = entity_graph_.find(t);
        if (node == entity_graph_.end()) continue;
        std::vector<std::pair<float, const std::string*>> neighbours;
        neighbours.reserve(node->second.size());
        for (const auto& [word, weight] : node->second) neighbours.emplace_back(weight, &word);
        // Ties keep the greater word; e.g. neighbours x:2, y:2, z:1, w:1 keep y, x, z.
        const size_t keep = std::min(neighbours.size(), kNeighboursPerWord);
        std::partial_sort(neighbours.begin(), neighbours.begin() + static_cast<std::ptrdiff_t>(keep),
                          neighbours.end(), [](const auto& a, const auto& b) {
                              if (a.first != b.first) return a.first > b.first;
                              return *a.second > *b.second;
                          });
        for (size_t i = 0; i < keep; ++i) expanded.insert(*neighbours[i].second);
    }

    // Keyed by position, so ranked is filled in ascending position. With query "apple" and
    // neighbour "pie", a chunk whose keywords hold both scores 1.5 and one holding only "pie"
    // scores 0.5.
    std::map<uint64_t, float> scores;
    for (const auto& word : expanded) {
        auto listed = entity_chunks_.find(word);
        if (listed == entity_chunks_.end()) continue;
        // A neighbour that is also a query word counts 1.0, and only once, since expanded is a
        // set.
        const float w = query_words.count(word) ? kQueryWordWeight : kNeighbourWeight;
        for (uint64_t position : listed->second) scores[position] += w;
    }
    std::vector<ScoredPosition> ranked;
    ranked.reserve(scores.size());
    for (const auto& [position, score] : scores) ranked.push_back({position, score});
    rank_top_k(ranked, top_k);

    std::vector<KnowledgeHit> hits;
    for (const auto& r : ranked) {
        // Positions recorded by an earlier build_graph may lie past the end of chunks_ if it has
        // since shrunk; they are skipped, so fewer than top_k hits can come back.
        if (r.position >= chunks_.size()) continue;
        const TextChunk& chunk = chunks_[r.position];
        hits.push_back(KnowledgeHit{chunk.path.str(), chunk.text, r.score});
    }
    return hits;
}

}  // namespace tivra
