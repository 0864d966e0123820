// The embedding client and phase 3 of an indexing run.
//
// Stopping, clearing, loading and destruction abort a request under way instead of
// waiting up to its 30-second time-out: the client watches the index's stop flag. A batch
// whose request was aborted is not stored, so row i stays with chunk i.
#include <algorithm>
#include <chrono>

#include "ai/http_client.h"
#include "core/check.h"
#include "knowledge/embedding_wire.h"
#include "knowledge/knowledge_index.h"

namespace tivra {

namespace {

constexpr int kMaxFailedBatches = 3;

bool all_zero(const std::vector<EmbeddingRow>& rows) {
    for (const auto& row : rows) {
        for (float v : row) {
            if (v != 0.0f) return false;
        }
    }
    return true;
}

}  // namespace

std::vector<EmbeddingRow> KnowledgeIndex::get_embeddings(const std::vector<std::string>& texts,
                                                         const std::atomic<bool>* abort_flag,
                                                         bool* aborted) const {
    std::string url;
    int32_t batch_size = 0;
    {
        std::lock_guard lock(mutex_);
        url = config_.embedding_url;
        batch_size = config_.batch_size;
    }
    HttpClient client;
    client.set_timeout(embed_timeout_ms_.load());
    client.set_abort_flag(abort_flag);
    const HttpResponse reply =
        client.post_json(url + "/embed_batch", build_embedding_request(texts, batch_size), {});
    if (aborted) *aborted = abort_flag && abort_flag->load() && !reply.ok();
    if (!reply.ok()) return parse_embedding_reply({}, texts.size());
    return parse_embedding_reply(reply.body, texts.size());
}

uint64_t KnowledgeIndex::own_chunks_first_locked() {
    const uint64_t first = embeddings_.size();
    std::vector<uint64_t> order;  // old positions of the chunks without rows, in their new order
    order.reserve(chunks_.size() - first);
    for (uint64_t i = first; i < chunks_.size(); ++i) {
        if (in_run_folders(config_, chunks_[i].path)) order.push_back(i);
    }
    const uint64_t own = order.size();
    if (own == 0 || order.back() == first + own - 1) return own;  // already in front
    for (uint64_t i = first; i < chunks_.size(); ++i) {
        if (!in_run_folders(config_, chunks_[i].path)) order.push_back(i);
    }
    std::vector<TextChunk> moved;
    moved.reserve(order.size());
    std::vector<uint64_t> new_position(order.size());
    for (uint64_t k = 0; k < order.size(); ++k) {
        new_position[order[k] - first] = first + k;
        moved.push_back(std::move(chunks_[order[k]]));
    }
    for (uint64_t k = 0; k < moved.size(); ++k) {
        moved[k].id = first + k;
        chunks_[first + k] = std::move(moved[k]);
    }
    for (auto& [word, positions] : entity_chunks_) {
        for (uint64_t& p : positions) {
            if (p >= first) p = new_position[p - first];
        }
    }
    TIVRA_DCHECK(rows_match_chunks());
    return own;
}

void KnowledgeIndex::generate_embeddings() {
    uint64_t first = 0, last = 0;
    {
        // Only this run's chunks are embedded: a stopped run over another folder left its
        // chunks for a run over that folder.
        std::lock_guard lock(mutex_);
        first = embeddings_.size();
        last = first + own_chunks_first_locked();
    }
    if (first >= last || stop_requested_.load()) return;
    const IndexConfig& config = config_;  // not written while the run is active
    if (config.skip_embedding) {
        set_phase(3, "Embedding skipped (skip_embedding=true)");
        return;
    }
    {
        HttpClient probe;
        probe.set_timeout(health_timeout_ms_.load());
        probe.set_abort_flag(&stop_requested_);
        if (!probe.get(config.embedding_url + "/health", {}).ok()) {
            if (stop_requested_.load()) return;
            set_phase(3, "Embedding server not available - skipping Phase 3");
            return;
        }
    }
    if (stop_requested_.load()) return;

    const uint64_t total = last - first;
    {
        // The phase's own progress from its start: none of its chunks embedded yet.
        std::lock_guard lock(mutex_);
        progress_.embedded = 0;
        progress_.chunks = total;
        progress_.percent = 0.0f;
        progress_.eta_s = 0.0;
    }
    set_phase(3, "Generating embeddings (GPU)...");
    const auto began = std::chrono::steady_clock::now();
    const uint64_t batch = static_cast<uint64_t>(config.batch_size);
    uint64_t done = 0;
    int failures = 0;
    for (uint64_t i = first; i < last && !stop_requested_.load(); i += batch) {
        const uint64_t end = std::min(i + batch, last);
        std::vector<std::string> texts;
        texts.reserve(end - i);
        for (uint64_t c = i; c < end; ++c) texts.push_back(chunks_[c].text);
        bool aborted = false;
        std::vector<EmbeddingRow> rows = get_embeddings(texts, &stop_requested_, &aborted);
        if (aborted) return;
        if (all_zero(rows)) {
            if (++failures >= kMaxFailedBatches) {
                set_phase(3, "Embedding server unreachable - stopping after 3 failures");
                return;
            }
        } else {
            failures = 0;
        }
        done += end - i;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::lock_guard lock(mutex_);
        for (auto& row : rows) embeddings_.push_back(std::move(row));
        TIVRA_DCHECK(embeddings_.size() <= chunks_.size());
        progress_.embedded = done;
        progress_.chunks = total;
        progress_.percent = static_cast<float>(done * 100) / static_cast<float>(total);
        progress_.elapsed_s = elapsed;
        const double rate = static_cast<double>(done) / std::max(elapsed, 0.001);
        progress_.eta_s = static_cast<double>(total - done) / std::max(rate, 0.001);
        progress_.current_file = "Batch " + std::to_string((i - first) / batch + 1);
        report_locked();
    }
}

}  // namespace tivra
