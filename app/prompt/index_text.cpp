/*
 * Turns an IndexProgress or IndexStats snapshot, or a list of KnowledgeHit values, into the
 * finished text a command prints, building each in one ostringstream. The progress report and the
 * stats use "\n" line ends, while the progress tick and the completion block use "\r\n". Helpers
 * in the unnamed namespace first turn times and percentages into whole numbers, so a non-finite or
 * out-of-range value never reaches an integer conversion.
 */
#include "app/prompt/index_text.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "ai/number_text.h"
#include "core/text.h"

namespace tivra {
namespace {

// Bytes of each hit's text handed to utf8_display_cut for the line under the hit's header.
constexpr size_t kHitTextBytes = 150;
// 1024 * 1024. Sizes are divided by it with integer division, so 1.9 MB of data shows as "1 MB"
// and anything under 1 MB shows as "0 MB".
constexpr uint64_t kBytesPerMegabyte = 1048576;

// Whole seconds of `seconds`; 0 for a negative or non-finite time, capped far beyond any
// real run so that the conversion is always defined.
long long whole_seconds(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return 0;
    return static_cast<long long>(std::min(seconds, 1e15));
}

// Minutes are never folded into hours: 59.9 seconds gives "0m 59s" and 3600 gives "60m 0s".
std::string minutes_seconds(double seconds) {
    const long long s = whole_seconds(seconds);
    return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
}

// False for NaN, infinities and negatives. The report then shows "scanning..." and the block
// leaves the percentage out.
bool has_percent(float percent) {
    return std::isfinite(percent) && percent >= 0;
}

// Only called after has_percent. The cap keeps the conversion within long long, and the fraction
// is dropped, so 99.9 shows as 99.
long long whole_percent(float percent) {
    return static_cast<long long>(std::min(percent, 1e9f));
}

// The name after the last slash or backslash.
std::string base_name(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::string format_index_progress_report(const IndexProgress& p) {
    std::ostringstream out;
    out << "=== Indexing in progress ===\n"
        << "Phase: " << p.phase << " - " << p.phase_name << "\n";
    if (has_percent(p.percent)) {
        out << "Progress: " << whole_percent(p.percent) << "%\n";
    } else {
        out << "Progress: scanning...\n";
    }
    out << "Files: " << p.files_done << " / " << p.files_total << "\n"
        << "Chunks: " << p.chunks << "\n"
        << "Embedded: " << p.embedded << "\n"
        << "Current: " << p.current_file << "\n"
        << "Elapsed: " << minutes_seconds(p.elapsed_s);
    // A zero, negative or NaN ETA fails this test, so no ETA is written.
    if (p.eta_s > 0) out << " | ETA: " << minutes_seconds(p.eta_s);
    out << "\n";
    return out.str();
}

std::string format_index_progress_block(const IndexProgress& p) {
    std::ostringstream out;
    out << "\r\n[Phase " << p.phase << "] " << p.phase_name << "\r\n"
        << "Files: " << p.files_done << "/" << p.files_total;
    if (has_percent(p.percent)) out << " (" << whole_percent(p.percent) << "%)";
    out << " | Chunks: " << p.chunks;
    if (p.embedded != 0) out << " | Embedded: " << p.embedded;
    out << "\r\n";
    // The one-line tick shows only the file's base name, while the report shows the full path.
    if (!p.current_file.empty()) out << "Current: " << base_name(p.current_file);
    out << " | " << minutes_seconds(p.elapsed_s);
    if (p.eta_s > 0) out << " ETA " << minutes_seconds(p.eta_s);
    out << "\r\n";
    return out.str();
}

std::string format_index_complete_block(const IndexStats& s) {
    std::ostringstream out;
    out << "\r\n=== Indexing Complete ===\r\n"
        << "Files: " << s.total_files << " | Text: " << s.text_files << " | Chunks: " << s.total_chunks << "\r\n"
        << "Data: " << s.total_bytes / kBytesPerMegabyte << " MB | Time: " << whole_seconds(s.index_time) << "s\r\n";
    for (const std::string& folder : s.unreadable_folders)
        out << "[!] Skipped (cannot be read): " << folder << "\r\n";
    for (const std::string& error : s.scan_errors) out << "[!] Not scanned whole: " << error << "\r\n";
    out << "Ready! Use 'kb <query>' to search.\r\n";
    return out.str();
}

std::string format_index_stats(const IndexStats& s) {
    std::ostringstream out;
    out << "=== Index Statistics ===\n"
        << "Total files scanned: " << s.total_files << "\n"
        << "Text files found: " << s.text_files << "\n"
        << "Chunks created: " << s.total_chunks << "\n"
        << "Total data: " << s.total_bytes / kBytesPerMegabyte << " MB\n"
        << "Index time: " << whole_seconds(s.index_time) << "s\n";
    // Warns only when files were scanned but none counted as text; a run that scanned nothing gets
    // no warning.
    if (s.text_files == 0 && s.total_files > 0) out << "\n[!] No text files found.\n";
    return out.str();
}

std::string format_knowledge_hits(const std::vector<KnowledgeHit>& hits, HitStyle style) {
    std::ostringstream out;
    int number = 1;
    for (const KnowledgeHit& hit : hits) {
        // Hits are numbered from 1 in the order the vector holds them.
        out << "[" << number++ << "] ";
        if (style == HitStyle::Hybrid) {
            out << "Score: " << format_float_g6(hit.score) << "  File: " << hit.path << "\n";
        } else {
            out << format_float_g6(hit.score) << "  " << hit.path << "\n";
        }
        out << "    " << utf8_display_cut(hit.text, kHitTextBytes) << "\n\n";
    }
    return out.str();
}

}  // namespace tivra
