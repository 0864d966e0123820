// KnowledgeIndex: configuration defaults, state queries, clear and the worker's control.
#include "knowledge/knowledge_index.h"

#include <cerrno>

#include "core/check.h"
#include "core/file.h"
#include "platform/fd_io.h"

namespace tivra {

const std::shared_ptr<const std::string>& SharedString::empty_value() {
    // Never destroyed: chunks may outlive static destruction in a worker thread.
    static const auto* empty = new std::shared_ptr<const std::string>(std::make_shared<const std::string>());
    return *empty;
}

// The defaults hold 29 text extensions and 6 document extensions, each lower-cased with its dot,
// because extension_in_list compares them byte for byte against a file's lower-cased extension.
IndexConfig::IndexConfig()
    : text_extensions{".txt",  ".md",  ".cpp",  ".h",    ".c",   ".py",  ".java", ".cs",  ".js",  ".ts",
                      ".html", ".htm", ".xml",  ".json", ".csv", ".log", ".ini",  ".cfg", ".bat", ".ps1",
                      ".sh",   ".sql", ".yaml", ".yml",  ".rst", ".tex", ".rb",   ".go",  ".rs"},
      document_extensions{".pdf", ".doc", ".docx", ".hwp", ".pptx", ".xlsx"} {}

// The list is built on the first call and never freed, like the empty string above it.
const std::vector<std::string>& binary_extensions() {
    static const auto* list = new std::vector<std::string>{
        ".exe",    ".dll",  ".obj",   ".lib",   ".pdb", ".ilk",   ".exp",  ".res", ".o",    ".a",   ".so",
        ".dylib",  ".sys",  ".drv",   ".ocx",   ".jpg", ".jpeg",  ".png",  ".gif", ".bmp",  ".ico", ".tif",
        ".tiff",   ".webp", ".svg",   ".psd",   ".ai",  ".eps",   ".raw",  ".cr2", ".nef",  ".mp3", ".mp4",
        ".avi",    ".wmv",  ".mkv",   ".flv",   ".mov", ".wav",   ".flac", ".aac", ".ogg",  ".wma", ".m4a",
        ".m4v",    ".webm", ".zip",   ".gz",    ".tar", ".rar",   ".7z",   ".bz2", ".xz",   ".cab", ".lzma",
        ".iso",    ".img",  ".bin",   ".dmg",   ".vhd", ".vmdk",  ".msi",  ".deb", ".rpm",  ".apk", ".ipa",
        ".ttf",    ".otf",  ".woff",  ".woff2", ".eot", ".class", ".pyc",  ".pyo", ".wasm", ".dat", ".db",
        ".sqlite", ".mdb",  ".accdb", ".swf",   ".fla"};
    return *list;
}

// This is a linear, case-sensitive search, so ".TXT" does not match ".txt"; callers must
// lower-case the extension first.
bool extension_in_list(const std::string& extension, const std::vector<std::string>& list) {
    for (const auto& e : list) {
        if (e == extension) return true;
    }
    return false;
}

std::vector<TextChunk> chunk_text(const std::string& text, const SharedString& path, uint64_t chunk_size,
                                  uint64_t overlap) {
    std::vector<TextChunk> out;
    const uint64_t len = text.size();
    // Empty text yields no chunks, so a file with no text adds nothing to the index.
    if (len == 0) return out;
    // A chunk size of 0 becomes 1, so each window still holds at least one byte.
    if (chunk_size == 0) chunk_size = 1;
    uint64_t pos = 0;
    for (;;) {
        uint64_t end = std::min(pos + chunk_size, len);
        // Only a window that stops short of the text's end looks for a break, so text[end] is
        // always a valid index here.
        if (end < len) {
            const uint64_t lowest = pos + chunk_size / 2 + 1;
            // The scan runs from end down to just past the window's midpoint and cuts after the
            // first space or line feed it finds. For example, with pos 0 and chunk_size 512, it
            // looks at bytes 512 down to 257; a space at byte 400 gives end 401. With no break in
            // that range, end stays 512. Because lowest is at least 1, p never wraps below zero.
            for (uint64_t p = end; p >= lowest; --p) {
                if (text[p] == '\n' || text[p] == ' ') {
                    end = p + 1;
                    break;
                }
            }
        }
        TextChunk c;
        c.path = path;
        c.text = text.substr(pos, end - pos);
        c.offset = pos;
        c.length = end - pos;
        out.push_back(std::move(c));
        if (end >= len) break;
        // An overlap at least as large as end gives no step back, so the next window starts at
        // end.
        const uint64_t next = end > overlap ? end - overlap : end;
        // Sizes outside the configuration limits could otherwise step back or stand still.
        pos = next > pos ? next : pos + 1;
    }
    return out;
}

KnowledgeIndex::KnowledgeIndex(FileSystem& fs) : fs_(fs) {}

// The destructor takes control_mutex_ like stop and clear, so only one thread ever joins the
// worker.
KnowledgeIndex::~KnowledgeIndex() {
    std::lock_guard control(control_mutex_);
    stop_worker();
}

// The caller holds control_mutex_. The flag also aborts an embedding request under way, so the
// join waits only for the worker to notice it.
void KnowledgeIndex::stop_worker() {
    stop_requested_.store(true);
    if (worker_.joinable()) worker_.join();
}

void KnowledgeIndex::stop() {
    std::lock_guard control(control_mutex_);
    stop_worker();
}

IndexProgress KnowledgeIndex::get_progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

IndexStats KnowledgeIndex::get_stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

bool KnowledgeIndex::has_index() const {
    std::lock_guard lock(mutex_);
    return !chunks_.empty();
}

void KnowledgeIndex::clear() {
    std::lock_guard control(control_mutex_);
    // The worker is joined before mutex_ is taken. The worker locks mutex_ for its appends, and it
    // reads the lists without the lock, so they may be emptied only after it has ended.
    stop_worker();
    std::lock_guard lock(mutex_);
    empty_locked();
}

Status KnowledgeIndex::clear_with_file(const std::string& saved_path) {
    std::lock_guard control(control_mutex_);
    stop_worker();
    std::lock_guard lock(mutex_);
    empty_locked();
    const int error = fs_.remove(saved_path);
    // A file that is already missing counts as removed. Any other error is returned, and the index
    // stays emptied.
    if (error == ENOENT) return Status();
    if (error != 0) return Failure(Error(ErrorCode::IoError, reason_text(error)));
    // Made durable as a save is, so that no crash brings the file back. A failed sync
    // leaves the file removed, as a save's leaves it written.
    (void)fs_.sync_dir(platform::folder_of(saved_path));
    return Status();
}

// config_ and progress_ are kept. The squared norms are cleared because they are derived from the
// rows.
void KnowledgeIndex::empty_locked() {
    files_.clear();
    chunks_.clear();
    embeddings_.clear();
    row_squared_norms_.clear();
    entity_graph_.clear();
    entity_chunks_.clear();
    stats_ = IndexStats{};
}

void KnowledgeIndex::set_embedding_url(const std::string& url) {
    std::lock_guard control(control_mutex_);
    // Checking running_ under control_mutex_ means no run can start between this check and the
    // write.
    if (running_.load()) return;
    std::lock_guard lock(mutex_);
    config_.embedding_url = url;
}

// These are atomics written without a lock; each new request reads them when it sets its time-out.
void KnowledgeIndex::set_request_timeouts(uint32_t health_ms, uint32_t embed_ms) {
    health_timeout_ms_.store(health_ms);
    embed_timeout_ms_.store(embed_ms);
}

void KnowledgeIndex::set_phase(int32_t phase, const std::string& name) {
    std::lock_guard lock(mutex_);
    progress_.phase = phase;
    progress_.phase_name = name;
    // The callback runs with mutex_ held, so it must not call back into the index.
    report_locked();
}

void KnowledgeIndex::report_locked() {
    if (progress_callback_) progress_callback_(progress_);
}

// This check walks every chunk, so it is called only inside TIVRA_DCHECK.
bool KnowledgeIndex::rows_match_chunks() const {
    if (embeddings_.size() > chunks_.size()) return false;
    for (size_t i = 0; i < chunks_.size(); ++i) {
        if (chunks_[i].id != i) return false;
    }
    return true;
}

}  // namespace tivra
