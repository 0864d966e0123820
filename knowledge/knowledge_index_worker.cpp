// The indexing worker: start, the run's phase order, and phases 1 (scan) and 2 (extract
// and chunk). Phase 3 is in knowledge_index_embed.cpp.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "core/text.h"
#include "knowledge/extract.h"
#include "knowledge/knowledge_index.h"

namespace tivra {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kScanReportEvery = 1000;
constexpr uint64_t kExtractReportEvery = 100;
constexpr size_t kPrintableWindow = 2000;
constexpr size_t kMaxContentBytes = 100000;
constexpr size_t kPreviewBytes = 200;
constexpr int kSummaryExtensions = 5;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// At least half of the first 2000 bytes are printable ASCII, tab, line feed, carriage
// return or bytes of 0x80 and above (so UTF-8 text of any script passes).
bool looks_printable(const std::string& content) {
    const size_t n = std::min(content.size(), kPrintableWindow);
    size_t printable = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(content[i]);
        if ((c >= 0x20 && c <= 0x7E) || c == 0x09 || c == 0x0A || c == 0x0D || c >= 0x80) ++printable;
    }
    return printable * 2 >= n;
}

// Cuts content longer than 100000 bytes back to a character boundary at or before it.
void cap_content(std::string& content) {
    if (content.size() <= kMaxContentBytes) return;
    content.resize(utf8_floor_boundary(content, kMaxContentBytes));
}

// True when the run's excludes leave `path` out.
bool excluded(const IndexConfig& config, const std::string& path) {
    for (const auto& ex : config.excludes) {
        if (path.find(ex) != std::string::npos) return true;
    }
    return false;
}

// The names under which the scan walks the run's folders, in their order. A folder that is
// another of them, or lies inside another, under a name of its own (through a symbolic link,
// or with "." in its path) is walked under the name that the other folder's walk gives it, so
// that the files in it get the same names from both walks and are listed once. The outermost
// such folder lends its name, and of folders that are the same the first named. A folder whose
// real path cannot be found keeps its name; its walk then tells why it fails. So does one that
// the excludes would leave out under the other's name only: the other's walk lists none of it.
std::vector<std::string> scan_names(const IndexConfig& config) {
    const std::vector<std::string>& folders = config.paths;
    std::vector<fs::path> real(folders.size());
    for (size_t i = 0; i < folders.size(); ++i) {
        std::error_code ec;
        real[i] = fs::canonical(folders[i], ec);
        if (ec) real[i].clear();
    }
    std::vector<std::string> names = folders;
    for (size_t i = 0; i < folders.size(); ++i) {
        if (real[i].empty()) continue;
        size_t outer = i;
        fs::path below;
        for (size_t j = 0; j < folders.size(); ++j) {
            if (real[j].empty()) continue;
            const fs::path relative = real[i].lexically_relative(real[j]);
            if (relative.empty() || *relative.begin() == "..") continue;
            const size_t length = real[j].native().size();
            const size_t outer_length = real[outer].native().size();
            if (length < outer_length || (length == outer_length && j < outer)) {
                outer = j;
                below = relative;
            }
        }
        if (outer == i) continue;
        std::string name = below == "." ? folders[outer] : (fs::path(folders[outer]) / below).string();
        if (excluded(config, name + "/") && !excluded(config, folders[i] + "/")) continue;
        names[i] = std::move(name);
    }
    return names;
}

// What a folder walk tells its caller.
struct FolderWalk {
    // An entry whose size can be read (a file, or a link to one), with that size.
    std::function<void(const fs::path& path, uint64_t size)> file;
    // A folder the user may not list or search: its entries are passed over.
    std::function<void(const std::string& folder, int error)> unreadable;
    // A folder that cannot be listed for another reason: the walk ends there. `reached` is that
    // folder, or empty when it is the root.
    std::function<void(int error, const std::string& reached)> failed;
};

// Walks the folder tree under `root` depth first and in listing order: a folder's entries come
// right after the folder. Links to folders are not followed, so no walk can loop. A FIFO,
// socket, device or link to a folder is not reported, nor an entry that went away since its
// folder was listed. Returns false when `stop` turned true, which ends the walk at once.
bool walk_folder(FileSystem& fs, const std::string& root, const std::atomic<bool>& stop,
                 const FolderWalk& report) {
    // A listed folder whose entries the walk has yet to visit.
    struct Folder {
        fs::path path;
        std::vector<std::string> names;
        size_t next = 0;
    };
    std::vector<Folder> open;
    std::vector<std::string> names;
    if (const int error = fs.list_dir(root, names); error != 0) {
        if (error == EACCES) {
            report.unreadable(root, error);
        } else {
            report.failed(error, "");
        }
        return true;
    }
    open.push_back({fs::path(root), std::move(names)});
    while (!open.empty()) {
        if (stop.load()) return false;
        Folder& folder = open.back();
        if (folder.next == folder.names.size()) {
            open.pop_back();
            continue;
        }
        const fs::path entry_path = folder.path / folder.names[folder.next++];
        // The size's look-up follows a link and succeeds for a regular file only, so a file
        // costs one call; anything else is looked at again, this time without following a link.
        std::error_code ec;
        const uint64_t size = fs::file_size(entry_path, ec);
        if (!ec) {
            report.file(entry_path, size);
            continue;
        }
        const fs::file_status own = fs::symlink_status(entry_path, ec);
        if (ec == std::errc::permission_denied) {
            // Without search permission on the folder none of its entries can be looked at.
            report.unreadable(folder.path.string(), EACCES);
            folder.next = folder.names.size();
        } else if (!ec && fs::is_directory(own)) {
            const std::string path = entry_path.string();
            const int error = fs.list_dir(path, names);
            if (error == 0) {
                open.push_back({entry_path, std::move(names)});
            } else if (error == EACCES) {
                report.unreadable(path, error);
            } else if (error != ENOENT) {
                report.failed(error, path);
                return true;
            }
        }
    }
    return true;
}

}  // namespace

bool KnowledgeIndex::in_run_folders(const IndexConfig& config, const std::string& path) {
    if (excluded(config, path)) return false;
    for (const auto& root : config.paths) {
        if (root.empty() || path.size() <= root.size() || !path.starts_with(root)) continue;
        if (root.back() == '/' || path[root.size()] == '/') return true;
    }
    return false;
}

void KnowledgeIndex::start(const IndexConfig& config, ProgressCallback callback) {
    std::lock_guard control(control_mutex_);
    if (running_.load()) return;
    if (worker_.joinable()) {
        stop_requested_.store(true);
        worker_.join();
    }
    progress_callback_ = std::move(callback);
    stop_requested_.store(false);
    running_.store(true);
    {
        std::lock_guard lock(mutex_);
        config_ = config;
        // Sizes outside the limits would make chunking crawl or a batch empty.
        config_.batch_size = std::max(config_.batch_size, 1);
        config_.chunk_size = std::max<uint64_t>(config_.chunk_size, 2);
        config_.chunk_overlap = std::min(config_.chunk_overlap, config_.chunk_size / 2 - 1);
        progress_ = IndexProgress{};  // nothing of the run before: its files, counts or times
    }
    try {
        worker_ = std::thread([this] {
            try {
                run();
            } catch (...) {
                // Out of memory or a failing library: the run ends, the index stays usable.
            }
            take_back_unfinished();
            running_.store(false);
        });
    } catch (...) {
        running_.store(false);
    }
}

void KnowledgeIndex::run() {
    const auto began = Clock::now();
    scan_files();
    if (stop_requested_.load()) return;
    extract_and_chunk();
    if (stop_requested_.load()) return;
    generate_embeddings();
    if (stop_requested_.load()) return;
    const double seconds = seconds_since(began);
    IndexProgress final_progress;
    {
        std::lock_guard lock(mutex_);
        count_files_locked();
        stats_.index_time = seconds;
        progress_.phase = 4;
        progress_.phase_name = "Complete";
        progress_.percent = 100.0f;
        progress_.eta_s = 0.0;
        progress_.elapsed_s = seconds;
        final_progress = progress_;
    }
    if (progress_callback_) progress_callback_(final_progress);
}

void KnowledgeIndex::take_back_unfinished() {
    std::lock_guard lock(mutex_);
    uint64_t bytes = 0;
    for (const auto& f : files_) bytes += f.unfinished ? f.size : 0;
    std::erase_if(files_, [](const FileEntry& f) { return f.unfinished; });
    stats_.total_bytes -= bytes;
    count_files_locked();
}

void KnowledgeIndex::count_files_locked() {
    stats_.total_files = files_.size();
    stats_.text_files = 0;
    for (const auto& f : files_) stats_.text_files += (f.is_text || f.is_document) ? 1 : 0;
    stats_.total_chunks = chunks_.size();
}

void KnowledgeIndex::scan_files() {
    set_phase(1, "Scanning files...");
    const auto began = Clock::now();
    const IndexConfig& config = config_;  // not written while the run is active
    uint64_t accepted = 0;
    // The files in the index and those this scan has listed: a file is listed once, however
    // many of the run's folders lead to it (a folder named twice, or one inside another).
    std::set<std::string> listed_paths;
    {
        std::lock_guard lock(mutex_);
        stats_.scan_errors.clear();
        stats_.unreadable_folders.clear();
        for (const auto& f : files_) listed_paths.insert(f.path);
    }
    // A folder the user may not read is passed over and named in the run's report, so that
    // an incomplete index does not pass for a whole one. Every path below the folder begins
    // with the folder and a slash: when the excludes cover that, nothing there is missed.
    const auto unreadable = [&](const std::string& folder, int error) {
        if (excluded(config, folder.ends_with('/') ? folder : folder + "/")) return;
        std::string line = folder + ": " + std::generic_category().message(error);
        std::lock_guard lock(mutex_);
        stats_.unreadable_folders.push_back(std::move(line));
    };
    // A folder that cannot be scanned whole for any other reason is named in the run's report
    // with the reason, and with the last path the scan reached once it had begun: the scan of
    // that root ends there, and the files it did not reach would otherwise be missing from the
    // index without a word.
    const auto scan_failed = [&](const std::string& root, int error, const std::string& reached) {
        std::string line = root + ": " + std::generic_category().message(error);
        if (!reached.empty()) line += " (after " + reached + ")";
        std::lock_guard lock(mutex_);
        stats_.scan_errors.push_back(std::move(line));
    };
    const auto accept = [&](const fs::path& entry_path, uint64_t size) {
        std::string path = entry_path.string();
        if (excluded(config, path) || listed_paths.count(path) || size > config.max_file_size) return;

        FileEntry file;
        file.filename = entry_path.filename().string();
        file.extension = ascii_lowercase(entry_path.extension().string());
        file.size = size;
        if (extension_in_list(file.extension, binary_extensions())) return;
        file.is_text = extension_in_list(file.extension, config.text_extensions);
        file.is_document = extension_in_list(file.extension, config.document_extensions);
        if (!file.is_text && !file.is_document) return;
        listed_paths.insert(path);
        file.path = std::move(path);
        file.unfinished = true;

        std::lock_guard lock(mutex_);
        files_.push_back(std::move(file));
        stats_.total_bytes += size;
        if (++accepted % kScanReportEvery == 0) {
            progress_.files_total = accepted;
            progress_.current_file = files_.back().path;
            progress_.elapsed_s = seconds_since(began);
            progress_.percent = -1.0f;
            report_locked();
        }
    };
    const std::vector<std::string> names = scan_names(config);
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& root = config.paths[i];
        const FolderWalk walk{
            .file = accept,
            .unreadable = unreadable,
            .failed = [&](int error, const std::string& reached) { scan_failed(root, error, reached); },
        };
        if (stop_requested_.load() || !walk_folder(fs_, names[i], stop_requested_, walk)) return;
    }
    uint64_t listed = 0;
    {
        std::lock_guard lock(mutex_);
        listed = files_.size();
        progress_.files_total = listed;
        progress_.percent = 100.0f;
    }
    set_phase(1, "Scan complete: " + std::to_string(listed) + " files");
}

void KnowledgeIndex::extract_and_chunk() {
    set_phase(2, "Extracting text...");
    const auto began = Clock::now();
    const IndexConfig& config = config_;

    std::vector<size_t> todo;
    {
        std::lock_guard lock(mutex_);
        std::set<std::string_view> chunked;
        for (const auto& c : chunks_) chunked.insert(c.path.str());
        for (size_t i = 0; i < files_.size(); ++i) {
            if (!chunked.count(files_[i].path) && in_run_folders(config, files_[i].path)) todo.push_back(i);
        }
        progress_.files_total = todo.size();
    }

    uint64_t text_count = 0;
    std::map<std::string, uint64_t> per_extension;
    for (size_t i : todo) {
        text_count += files_[i].is_text ? 1 : 0;
        ++per_extension[files_[i].extension];
    }
    std::vector<std::pair<uint64_t, std::string>> ranked;
    for (const auto& [ext, count] : per_extension) ranked.emplace_back(count, ext);
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second > b.second;
    });
    std::string summary = "Extracting text... (" + std::to_string(text_count) + " text files of " +
                          std::to_string(todo.size()) + " total, " + std::to_string(per_extension.size()) +
                          " ext types, config exts: " + std::to_string(config.text_extensions.size()) + ")";
    for (size_t r = 0; r < ranked.size() && r < kSummaryExtensions; ++r) {
        summary += " | " + ranked[r].second + ":" + std::to_string(ranked[r].first);
    }
    set_phase(2, summary);

    const uint64_t total = todo.size();
    uint64_t processed = 0;
    for (size_t i : todo) {
        if (stop_requested_.load()) return;
        const FileEntry& file = files_[i];
        std::string content;
        // An entry may come from an index file: it is read only when the current
        // configuration would have accepted it.
        const fs::path path(file.path);
        const std::string extension = ascii_lowercase(path.extension().string());
        const bool is_text = extension_in_list(extension, config.text_extensions);
        const bool is_document = extension_in_list(extension, config.document_extensions);
        std::error_code ec;
        const bool readable = !extension_in_list(extension, binary_extensions()) &&
                              fs::is_regular_file(path, ec) && !ec &&
                              fs::file_size(path, ec) <= config.max_file_size && !ec;
        if (readable && is_text) {
            // The printable test, the cut and its boundary byte all lie in the first 100001
            // bytes, so reading more would not change the result.
            content =
                read_text_file(file.path, std::min<uint64_t>(config.max_file_size, kMaxContentBytes + 1));
        } else if (readable && is_document) {
            ExtractResult result = extract_text(file.path, config.max_file_size);
            if (result.ok) content = std::move(result.text);
        }
        if (!content.empty() && !looks_printable(content)) content.clear();

        std::vector<TextChunk> made;
        if (!content.empty()) {
            cap_content(content);
            made = chunk_text(content, SharedString(file.path), config.chunk_size, config.chunk_overlap);
        }
        const double elapsed = seconds_since(began);
        std::lock_guard lock(mutex_);
        files_[i].unfinished = false;
        if (!content.empty()) files_[i].preview = content.substr(0, kPreviewBytes);
        for (auto& c : made) {
            c.id = chunks_.size();
            chunks_.push_back(std::move(c));
        }
        ++processed;
        if (processed % kExtractReportEvery == 0 || processed == total) {
            progress_.files_done = processed;
            progress_.chunks = chunks_.size();
            progress_.percent = static_cast<float>(processed * 100) / static_cast<float>(total);
            progress_.elapsed_s = elapsed;
            const double rate = static_cast<double>(processed) / std::max(elapsed, 0.001);
            progress_.eta_s = static_cast<double>(total - processed) / std::max(rate, 0.001);
            progress_.current_file = file.path;
            report_locked();
        }
    }
    uint64_t chunk_count = 0;
    {
        std::lock_guard lock(mutex_);
        chunk_count = chunks_.size();
    }
    set_phase(2, "Extracted " + std::to_string(chunk_count) + " chunks");
}

}  // namespace tivra
