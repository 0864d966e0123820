// The indexing and search exports, all acting on the one process-wide knowledge index.
#include "exports/library_state.h"
#include "exports/library_text.h"
#include "exports/tivra.h"

using namespace tivra;
using namespace tivra::library;

namespace {

// Handed to build_graph by the first graph search only.
constexpr int32_t kGraphChunkLimit = 50000;
// Passed to search_hybrid on every hybrid search. Callers cannot choose it.
constexpr float kHybridAlpha = 0.6f;

// The default configuration with one root and the library's own exclusion list.
IndexConfig config_for(std::string root, std::optional<std::string> embedding_url) {
    // Starts from IndexConfig's defaults, so only the root, the exclusions and a given embedding
    // URL differ. Without a URL, the default embedding_url stays.
    IndexConfig config;
    config.paths = {std::move(root)};
    if (embedding_url) config.embedding_url = std::move(*embedding_url);
    config.excludes = {"$RECYCLE.BIN", ".git", "node_modules", "build_msvc", "__pycache__"};
    return config;
}

// Saves or loads the index file named by a UTF-16 path: 0 on success, -1 otherwise.
template <typename Operation>
int with_index_file(const tivra_char16* path, Operation&& operation) {
    // A bad path, a false result or an exception all give -1. The index mutex is held for the
    // whole save or load, so neither overlaps start, stop, clear or the graph build.
    return guarded(-1, [&] {
        const auto utf8 = utf16_argument(path);
        if (!utf8 || utf8->empty()) return -1;
        std::lock_guard lock(g_index_mutex);
        return operation(*utf8) ? 0 : -1;
    });
}

// Shared body of the three searches. A null query gives "[]", an exception gives null, and the
// search itself runs without taking g_index_mutex here.
template <typename Search>
char* search_export(const char* query, Search&& search) {
    return guarded<char*>(nullptr, [&] {
        if (query == nullptr) return copy_to_c_string("[]");
        return copy_to_c_string(results_to_json(search(std::string(query))));
    });
}

}  // namespace

// Always returns 0, even when a path fails to convert or start throws. A null embedding_url keeps
// the default, but a non-null one that fails to convert cancels the start.
int tivra_index_start(const tivra_char16* root, const tivra_char16* embedding_url) {
    guarded_void([&] {
        auto root_utf8 = utf16_argument(root);
        if (!root_utf8) return;
        std::optional<std::string> url;
        if (embedding_url != nullptr) {
            url = utf16_argument(embedding_url);
            if (!url) return;
        }
        std::lock_guard lock(g_index_mutex);
        // The progress callback does nothing; callers poll tivra_index_progress instead.
        g_knowledge_index.start(config_for(std::move(*root_utf8), std::move(url)), [](const IndexProgress&) {});
    });
    return 0;
}

void tivra_index_stop(void) {
    guarded_void([] {
        std::lock_guard lock(g_index_mutex);
        g_knowledge_index.stop();
    });
}

void tivra_index_clear(void) {
    guarded_void([] {
        std::lock_guard lock(g_index_mutex);
        g_knowledge_index.clear();
    });
}

// Runs without the index lock and without guarded.
int tivra_index_running(void) {
    return g_knowledge_index.is_running() ? 1 : 0;
}

void tivra_index_progress(int* phase, float* percent, uint64_t* files_done, uint64_t* chunks) {
    guarded_void([&] {
        const IndexProgress progress = g_knowledge_index.get_progress();
        // Each output pointer may be null and is then skipped, so a caller can ask for only the
        // fields it wants.
        if (phase != nullptr) *phase = progress.phase;
        if (percent != nullptr) *percent = progress.percent;
        if (files_done != nullptr) *files_done = progress.files_done;
        if (chunks != nullptr) *chunks = progress.chunks;
    });
}

int tivra_index_save(const tivra_char16* path) {
    return with_index_file(path, [](const std::string& file) { return g_knowledge_index.save_index(file); });
}

int tivra_index_load(const tivra_char16* path) {
    return with_index_file(path, [](const std::string& file) {
        // The load result is reduced to a bool, so with_index_file maps success to 0.
        return static_cast<bool>(g_knowledge_index.load_index(file));
    });
}

char* tivra_index_stats(void) {
    return guarded<char*>(nullptr, [] { return copy_to_c_string(stats_to_json(g_knowledge_index.get_stats())); });
}

char* tivra_search_bm25(const char* query, int top_k) {
    return search_export(query, [&](const std::string& q) { return g_knowledge_index.search_bm25(q, top_k); });
}

char* tivra_search_hybrid(const char* query, int top_k) {
    return search_export(
        query, [&](const std::string& q) { return g_knowledge_index.search_hybrid(q, top_k, kHybridAlpha); });
}

char* tivra_search_graph(const char* query, int top_k) {
    return search_export(query, [&](const std::string& q) {
        {
            // The graph is built once, by the first graph search, and then kept.
            std::lock_guard lock(g_index_mutex);
            // Checking and building under one lock keeps two concurrent first graph searches from
            // both building. The search then runs after the lock is released.
            if (!g_knowledge_index.has_graph()) g_knowledge_index.build_graph(kGraphChunkLimit);
        }
        return g_knowledge_index.search_graph(q, top_k);
    });
}
