// The knowledge index's chunks and rows as records of a document database.
//
// Chunk i lives in the content tree under "CHK:" + i as a big-endian u64 (so
// keys sort in chunk order); its value is the path (u16 little-endian length,
// bytes) and the text (u32 little-endian length, bytes). Row i is the document
// store's embedding record under id i.
#include <cmath>

#include "core/bytes.h"
#include "core/check.h"
#include "document/document_store.h"
#include "knowledge/knowledge_index.h"

namespace tivra {

namespace {

constexpr char kChunkPrefix[4] = {'C', 'H', 'K', ':'};
constexpr size_t kMaxDatabasePath = 65535;

std::vector<uint8_t> chunk_key(uint64_t i) {
    std::vector<uint8_t> key(kChunkPrefix, kChunkPrefix + 4);
    for (int shift = 56; shift >= 0; shift -= 8) key.push_back(static_cast<uint8_t>(i >> shift));
    return key;
}

std::vector<uint8_t> chunk_value(const std::string& path, const std::string& text) {
    std::vector<uint8_t> value(2 + path.size() + 4 + text.size());
    store_u16(value.data(), static_cast<uint16_t>(path.size()));
    std::copy(path.begin(), path.end(), value.begin() + 2);
    store_u32(value.data() + 2 + path.size(), static_cast<uint32_t>(text.size()));
    std::copy(text.begin(), text.end(), value.begin() + 6 + static_cast<std::ptrdiff_t>(path.size()));
    return value;
}

}  // namespace

bool KnowledgeIndex::save_to_database(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto created = DocumentStore::create(path);
    std::unique_ptr<DocumentStore> store;
    if (created) {
        store = std::move(*created);
    } else {
        auto opened = DocumentStore::open(path);
        if (!opened) return false;
        store = std::move(*opened);
    }
    const size_t paired = std::min(chunks_.size(), embeddings_.size());
    if (paired > 0) {
        std::vector<std::pair<uint64_t, std::vector<float>>> rows;
        rows.reserve(paired);
        for (size_t i = 0; i < paired; ++i) rows.emplace_back(i, embeddings_[i]);
        if (!store->put_embeddings(rows)) return false;
    }
    BTree* tree = store->database().content_tree();
    for (size_t i = 0; i < chunks_.size(); ++i) {
        const TextChunk& c = chunks_[i];
        if (c.path.size() > kMaxDatabasePath) return false;
        const std::vector<uint8_t> key = chunk_key(i);
        const std::vector<uint8_t> value = chunk_value(c.path, c.text);
        const Status written = tree->get(ByteSpan(key)) ? tree->update(ByteSpan(key), ByteSpan(value))
                                                        : tree->insert(ByteSpan(key), ByteSpan(value));
        if (!written) return false;
    }
    return static_cast<bool>(store->commit());
}

bool KnowledgeIndex::load_from_database(const std::string& path) {
    std::lock_guard control(control_mutex_);
    stop_worker();

    auto opened = DocumentStore::open(path);
    if (!opened) return false;
    std::unique_ptr<DocumentStore> store = std::move(*opened);
    auto stored_rows = store->load_embeddings();
    if (!stored_rows) return false;
    std::vector<uint8_t> low = chunk_key(0), high(kChunkPrefix, kChunkPrefix + 4);
    high.resize(12, 0xFF);
    auto records = store->database().content_tree()->range(ByteSpan(low), ByteSpan(high));
    if (!records) return false;

    std::vector<TextChunk> chunks;
    for (const KeyValue& kv : *records) {
        const std::vector<uint8_t>& v = kv.value;
        if (v.size() < 6) continue;
        const size_t path_length = load_u16(v.data());
        if (2 + path_length + 4 > v.size()) continue;
        const size_t text_length = load_u32(v.data() + 2 + path_length);
        if (text_length > v.size() - 6 - path_length) continue;
        TextChunk c;
        c.id = chunks.size();
        const auto* p = reinterpret_cast<const char*>(v.data());
        std::string chunk_path(p + 2, path_length);
        c.path = (!chunks.empty() && chunks.back().path == chunk_path) ? chunks.back().path
                                                                       : SharedString(std::move(chunk_path));
        c.text.assign(p + 6 + path_length, text_length);
        chunks.push_back(std::move(c));
    }
    // Row i must belong to chunk i: rows are taken while their ids run 0, 1, 2
    // ... and never past the number of chunks (a database can hold stale rows of
    // an earlier, longer index).
    std::vector<EmbeddingRow> rows;
    for (auto& [id, row] : *stored_rows) {
        if (id != rows.size() || rows.size() >= chunks.size()) break;
        for (auto& v : row) {
            if (!std::isfinite(v)) v = 0.0f;
        }
        rows.push_back(std::move(row));
    }

    std::lock_guard lock(mutex_);
    chunks_ = std::move(chunks);
    embeddings_ = std::move(rows);
    TIVRA_DCHECK(rows_match_chunks());
    row_squared_norms_.clear();
    stats_.total_chunks = chunks_.size();
    entity_graph_.clear();
    entity_chunks_.clear();
    return true;
}

}  // namespace tivra
