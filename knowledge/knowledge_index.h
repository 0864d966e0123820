// The knowledge index: the local retrieval engine.
//
// A KnowledgeIndex indexes the files under a set of folders on one background worker
// thread, in three phases (scan the folders, extract and chunk each file's text, have the
// chunks embedded by the local embedding service), and answers keyword (BM25), vector,
// hybrid and entity-graph queries over the chunks it holds. It also saves itself to and
// loads itself from an index file and a document database.
//
// Invariants:
// - Row i of `embeddings` belongs to chunk i; there are never more rows than chunks.
// - `chunks[i].id == i`.
// - `mutex_` guards every member below it except the callback; the worker holds it only
//   for single appends and progress writes. While a run is active the worker reads
//   `config_`, `files_` and `chunks_` without it, so `clear`, `load_index` and
//   `load_from_database` stop the worker before they replace the lists.
// - The progress callback is called with the mutex held (except the final "Complete"
//   report) and must not call back into the index.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "platform/file_system.h"

namespace tivra {

// An immutable string shared by every chunk of one file, so a file cut into hundreds of
// chunks keeps one copy of its path. Reads like a const std::string.
class SharedString {
public:
    SharedString() : value_(empty_value()) {}
    SharedString(std::string s) : value_(std::make_shared<const std::string>(std::move(s))) {}
    SharedString(const char* s) : SharedString(std::string(s)) {}

    const std::string& str() const { return *value_; }
    operator const std::string&() const { return *value_; }
    size_t size() const { return value_->size(); }
    bool empty() const { return value_->empty(); }

    friend bool operator==(const SharedString& a, const SharedString& b) { return a.str() == b.str(); }
    friend bool operator==(const SharedString& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const SharedString& a, const char* b) { return a.str() == b; }
    friend std::ostream& operator<<(std::ostream& os, const SharedString& s) { return os << s.str(); }

private:
    static const std::shared_ptr<const std::string>& empty_value();
    std::shared_ptr<const std::string> value_;
};

// What one indexing run does; `start` copies it into the index.
struct IndexConfig {
    std::vector<std::string> paths;     // root folders, UTF-8
    std::vector<std::string> excludes;  // a path containing any of these (byte-wise) is skipped
    std::vector<std::string> text_extensions;
    std::vector<std::string> document_extensions;
    uint64_t max_file_size = 52428800;
    uint64_t chunk_size = 512;
    uint64_t chunk_overlap = 64;
    std::string embedding_url = "http://127.0.0.1:8765";
    int32_t batch_size = 64;
    bool skip_embedding = false;

    IndexConfig();
};

// The snapshot the worker keeps current and callers poll.
struct IndexProgress {
    int32_t phase = 0;  // 0 never run, 1 scan, 2 extract and chunk, 3 embed, 4 complete
    std::string phase_name;
    uint64_t files_total = 0;
    uint64_t files_done = 0;
    uint64_t chunks = 0;
    uint64_t embedded = 0;
    float percent = 0.0f;  // -1 while the scan is under way
    std::string current_file;
    double elapsed_s = 0.0;
    double eta_s = 0.0;
};

struct IndexStats {
    uint64_t total_files = 0;
    uint64_t text_files = 0;  // files with is_text or is_document
    uint64_t total_chunks = 0;
    uint64_t total_bytes = 0;  // scan-time sizes of the listed files, summed over runs
    double index_time = 0.0;   // seconds of the last completed run
    // The last run's folders that it passed over because the user may not read them, one line
    // each: the folder and the reason. Nothing below them is in the index. A folder whose every
    // file the excludes would leave out anyway is not named.
    std::vector<std::string> unreadable_folders;
    // The last run's folders that could not be scanned whole, one line each: the folder, the
    // reason and, when the scan had begun, the last path it reached. Files after that point
    // are not in the index.
    std::vector<std::string> scan_errors;
};

struct FileEntry {
    std::string path;
    std::string filename;
    std::string extension;  // lower-cased, with its dot; empty when the name has none
    uint64_t size = 0;
    std::string preview;  // first 200 bytes of the accepted text; memory only
    bool is_text = false;
    bool is_document = false;
    // Listed by the running scan and not extracted yet; memory only. Such an entry is not yet
    // part of the index: it is not saved, and a run that ends before extracting it takes it back.
    bool unfinished = false;
};

struct TextChunk {
    uint64_t id = 0;  // position in the index's chunk list
    SharedString path;
    std::string text;
    uint64_t offset = 0;  // 0 for chunks read from an index file or database
    uint64_t length = 0;
};

struct KnowledgeHit {
    std::string path;
    std::string text;
    float score = 0.0f;
};

using ProgressCallback = std::function<void(const IndexProgress&)>;
using EmbeddingRow = std::vector<float>;

// The 82 extensions the scan never indexes.
const std::vector<std::string>& binary_extensions();

// True when `list` holds an entry byte-for-byte equal to `extension`.
bool extension_in_list(const std::string& extension, const std::vector<std::string>& list);

// Cuts text into overlapping windows of about chunk_size bytes, preferring to end a window
// just after a space or line feed in its second half. Sets path, text, offset and length;
// the caller sets id. Sizes outside the limits (chunk_size >= 2, overlap < chunk_size / 2)
// still terminate: every window advances by at least one byte.
std::vector<TextChunk> chunk_text(const std::string& text, const SharedString& path, uint64_t chunk_size,
                                  uint64_t overlap);

class KnowledgeIndex {
public:
    // A run lists the folders it scans through `fs`, and clear_with_file removes its file
    // through it; `fs` must outlive the index (tests pass a file layer that refuses a folder).
    explicit KnowledgeIndex(FileSystem& fs = posix_file_system());
    ~KnowledgeIndex();
    KnowledgeIndex(const KnowledgeIndex&) = delete;
    KnowledgeIndex& operator=(const KnowledgeIndex&) = delete;

    // Begins a run on a new worker thread; ignored while a run is active. A run extracts only
    // files under its own folders: those its scan lists (each once, however many of its
    // folders lead to it) and earlier entries still without chunks (a file that gave no text,
    // or one read from an index file). It embeds only chunks of files under its folders.
    void start(const IndexConfig& config, ProgressCallback callback);
    // Sets the stop flag, aborts an embedding request under way and waits for the worker. The
    // files the run listed but did not extract are taken back with the bytes its scan counted
    // for them; a later run over the same folders lists and extracts them, and embeds the
    // chunks the stopped run did not. A stopped run never reports itself complete.
    void stop();
    bool is_running() const { return running_.load(); }
    IndexProgress get_progress() const;
    IndexStats get_stats() const;
    bool has_index() const;
    // Stops a running worker, then empties the index and zeroes the statistics.
    void clear();
    // As clear, and removes the file at `saved_path` that the caller saves the index to, so
    // that nothing cleared is loaded from it again. The file goes while the index's lock is
    // held: a save under way has ended before, and a later one holds nothing cleared. A
    // missing file counts as removed; otherwise the error gives the reason (the caller names
    // the file). The index is emptied either way.
    Status clear_with_file(const std::string& saved_path);

    std::vector<KnowledgeHit> search_bm25(const std::string& query, int32_t top_k) const;
    std::vector<KnowledgeHit> search_vector(const std::string& query, int32_t top_k) const;
    std::vector<KnowledgeHit> search_hybrid(const std::string& query, int32_t top_k, float alpha) const;

    void build_graph(int32_t max_chunks);
    bool has_graph() const;
    std::vector<KnowledgeHit> search_graph(const std::string& query, int32_t top_k) const;

    bool save_index(const std::string& path) const;
    // Replaces the index with the file's content. On failure the index stays as it was, and
    // the error says why: NotFound when there is no file, IoError when it cannot be opened or
    // read (or is no regular file), Corrupted when it is not an index file of this version or
    // is damaged or cut short.
    Status load_index(const std::string& path);

    bool save_to_database(const std::string& path) const;
    bool load_from_database(const std::string& path);

    // The embedding service that searches ask (and that a run uses until `start` brings its
    // own configuration). Ignored while a run is active: the worker then reads the
    // configuration without the lock.
    void set_embedding_url(const std::string& url);

    // Milliseconds the health probe and an embedding request may take (3000 and 30000).
    // Tests shorten them.
    void set_request_timeouts(uint32_t health_ms, uint32_t embed_ms);

private:
    friend struct KnowledgeIndexTestAccess;  // lets tests stop a run at a chosen point

    // True when `path` lies below one of the run's folders and its excludes keep it: the files
    // the run may extract and the chunks it may embed. A folder is matched as given, as the
    // scan joins names to it.
    static bool in_run_folders(const IndexConfig& config, const std::string& path);

    void run();
    void set_phase(int32_t phase, const std::string& name);
    void report_locked();
    void scan_files();
    void extract_and_chunk();
    void generate_embeddings();
    // Moves the chunks without rows that lie under the run's folders to the front of all the
    // chunks without rows, each group in its order, and renumbers them (and the graph's lists
    // of them), so the rows the run adds stay row i for chunk i. Returns how many there are.
    // mutex_ held.
    uint64_t own_chunks_first_locked();
    // Ends a run: drops the entries it left unfinished and recounts the statistics.
    void take_back_unfinished();
    // Sets the file and chunk counts of the statistics from the lists; mutex_ held.
    void count_files_locked();
    // One row per text. With an abort flag, a request is abandoned when the flag turns true
    // and *aborted tells so; searches pass none, so stopping a run never fails them.
    std::vector<EmbeddingRow> get_embeddings(const std::vector<std::string>& texts,
                                             const std::atomic<bool>* abort_flag = nullptr,
                                             bool* aborted = nullptr) const;
    void stop_worker();
    // Empties the lists, the graph and the statistics; mutex_ held, no worker running.
    void empty_locked();
    // The invariants above on the chunks and rows; called with mutex_ held, in TIVRA_DCHECK.
    bool rows_match_chunks() const;

    FileSystem& fs_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    // Serialises start, stop, clear and the loads, so the worker is joined by one thread.
    std::mutex control_mutex_;
    std::thread worker_;

    mutable std::mutex mutex_;
    IndexConfig config_;
    IndexProgress progress_;
    ProgressCallback progress_callback_;
    std::vector<FileEntry> files_;
    std::vector<TextChunk> chunks_;
    std::vector<EmbeddingRow> embeddings_;
    // Squared lengths of the first rows, filled in by the vector search as rows are added, so
    // a query computes only dot products. Emptied wherever the rows are replaced.
    mutable std::vector<float> row_squared_norms_;
    IndexStats stats_;
    std::map<std::string, std::map<std::string, float>> entity_graph_;
    std::map<std::string, std::vector<uint64_t>> entity_chunks_;

    std::atomic<uint32_t> health_timeout_ms_{3000};
    std::atomic<uint32_t> embed_timeout_ms_{30000};
};

}  // namespace tivra
