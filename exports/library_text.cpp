/*
 * Turns the library's internal values into what C callers receive: malloc'd NUL-terminated copies,
 * UTF-8 decoded from checked UTF-16 arguments, and hand-built JSON texts for search hits, index
 * statistics, providers and errors. Every JSON string goes through append_json_text, which
 * sanitises invalid UTF-8 before escaping, and every number through format_number_g6, so the
 * output is the same under any process locale. The functions keep no state between calls.
 */
#include "exports/library_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/json_text.h"
#include "core/text.h"

namespace tivra::library {

namespace {

constexpr size_t kPreviewBytes = 200;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends the text as a JSON string value (without the quotation marks): invalid UTF-8
// becomes U+FFFD, control bytes are escaped.
void append_json_text(std::string& out, std::string_view text) {
    // Valid text, the usual case, is escaped as it stands; only invalid text goes through
    // utf8_sanitize first.
    if (utf8_is_valid(text)) {
        append_json_escaped(out, text);
    } else {
        append_json_escaped(out, utf8_sanitize(text));
    }
}

std::string preview_of(std::string_view text) {
    std::string preview(text.substr(0, utf8_floor_boundary(text, kPreviewBytes)));
    // CR is removed after the cut, so a preview can be shorter than 200 bytes.
    std::erase(preview, '\r');
    return preview;
}

}  // namespace

char* copy_to_c_string(std::string_view s) noexcept {
    // One byte more than the view for the terminator, so an empty view still gets a one-byte block
    // holding only NUL.
    auto* block = static_cast<char*>(std::malloc(s.size() + 1));
    if (block == nullptr) return nullptr;
    // Skipped for an empty view, whose data pointer may be null.
    if (!s.empty()) std::memcpy(block, s.data(), s.size());
    block[s.size()] = '\0';
    return block;
}

std::optional<std::string> utf16_argument(const char16_t* text) {
    if (text == nullptr) return std::nullopt;
    size_t length = 0;
    while (text[length] != 0) {
        const char16_t unit = text[length];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // When the high surrogate is the last unit, next is the terminating 0, which fails the
            // range test, so the scan never reads past the terminator.
            const char16_t next = text[length + 1];
            if (next < 0xDC00 || next > 0xDFFF) return std::nullopt;
            length += 2;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::nullopt;
        } else {
            ++length;
        }
    }
    // Length now counts only checked units up to the terminator, so the conversion sees no
    // unpaired surrogate.
    return wide_to_utf8(std::u16string_view(text, length));
}

std::string format_number_g6(double value) {
    if (!std::isfinite(value)) return "0";
    char buffer[64];
    // General format with precision 6 gives the %g shape; 64 bytes hold any double written that
    // way.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
}

std::string results_to_json(const std::vector<KnowledgeHit>& hits) {
    std::string out = "[";
    for (size_t i = 0; i < hits.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"score\":";
        out += format_number_g6(hits[i].score);
        out += ",\"path\":\"";
        append_json_text(out, hits[i].path);
        out += "\",\"text\":\"";
        append_json_text(out, preview_of(hits[i].text));
        out += "\"}";
    }
    out += ']';
    return out;
}

std::string stats_to_json(const IndexStats& stats) {
    return "{\"total_files\":" + std::to_string(stats.total_files) +
           ",\"text_files\":" + std::to_string(stats.text_files) +
           ",\"total_chunks\":" + std::to_string(stats.total_chunks) +
           ",\"total_bytes\":" + std::to_string(stats.total_bytes) +
           ",\"index_time\":" + format_number_g6(stats.index_time) + "}";
}

std::string providers_to_json(const std::vector<ProviderConfig>& configs, size_t active) {
    std::string out = "[";
    for (size_t i = 0; i < configs.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"name\":\"";
        append_json_text(out, configs[i].name);
        out += "\",\"model\":\"";
        append_json_text(out, configs[i].model);
        out += "\",\"active\":";
        // An active index outside the list marks no entry active.
        out += i == active ? "true" : "false";
        out += '}';
    }
    out += ']';
    return out;
}

std::string error_json(std::string_view text) {
    std::string out = "{\"error\":\"";
    append_json_text(out, text);
    out += "\"}";
    return out;
}

std::string replace_nul_bytes(std::string text) {
    // The common case with no NUL returns the argument without building a copy.
    if (text.find('\0') == std::string::npos) return text;
    std::string out;
    // Each NUL grows the text by two bytes, so 16 spare bytes cover eight before the string must
    // grow.
    out.reserve(text.size() + 16);
    for (const char c : text) {
        if (c == '\0') {
            out += kReplacement;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace tivra::library
