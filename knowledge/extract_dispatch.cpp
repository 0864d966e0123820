// Dispatch by extension, the plain-text reader and the Markdown stripper.
#include <filesystem>

#include "core/text.h"
#include "knowledge/extract.h"
#include "platform/file_read.h"

namespace tivra {
namespace {

// The last extension of the file name, dot included ("" for ".profile" or "README").
std::string lower_extension(const std::string& path) {
    // Only the last extension counts and is lowercased: "a.tar.PDF" gives ".pdf".
    return ascii_lowercase(std::filesystem::path(path).extension().string());
}

}  // namespace

bool is_binary_document_ext(const std::string& extension) {
    const std::string ext = ascii_lowercase(extension);
    for (const char* known : {".pdf", ".docx", ".xlsx", ".pptx", ".jar", ".odt", ".hwp"}) {
        if (ext == known) return true;
    }
    return false;
}

std::string read_text_file(const std::string& path, size_t max_bytes) {
    std::string data;
    // A file that cannot be read gives empty text, as a binary file does.
    if (!read_regular_file(path, max_bytes, data)) return "";
    size_t nuls = 0;
    // Only the first 1024 bytes are checked; eleven NULs there reject the file, while NULs further
    // on are kept.
    for (size_t i = 0; i < data.size() && i < 1024; ++i) nuls += data[i] == '\0';
    if (nuls > 10) return "";
    return data;
}

ExtractResult extract_text(const std::string& path, size_t limit) {
    ExtractResult result;
    // Allocation failures anywhere in an extractor land in the catch below instead of leaving the
    // function.
    try {
        result.path = path;
        const std::string ext = lower_extension(path);
        if (ext == ".pdf") {
            result.format = "pdf";
            result.text = extract_pdf_text(path, limit);
        } else if (ext == ".hwp") {
            result.format = "hwp";
            result.text = extract_hwp_text(path, limit);
        } else if (ext == ".docx" || ext == ".xlsx" || ext == ".pptx" || ext == ".jar" || ext == ".odt") {
            // The dot is dropped, so ".docx" becomes "docx".
            result.format = ext.substr(1);
            result.text = extract_zip_text(path, limit);
        } else if (ext == ".md" || ext == ".markdown") {
            result.format = "md";
            // The limit applies to the raw Markdown, before its marks are stripped.
            result.text = markdown_to_text(read_text_file(path, limit));
        } else {
            result.format = "text";
            result.text = read_text_file(path, limit);
        }
    } catch (...) {
        // Out of memory on a huge input: nothing extracted.
        result.text.clear();
    }
    // Derived from the text alone, so a file read successfully but holding only stripped marks
    // reports failure.
    result.ok = !result.text.empty();
    return result;
}

// One pass copies text while dropping marks: heading, list and quote markers only at a line's
// start; runs of '*' or '_' anywhere, including inside words; link and image targets, keeping the
// bracketed text.
std::string markdown_to_text(const std::string& md) {
    const size_t n = md.size();
    std::string out;
    out.reserve(n);
    bool line_start = true;
    size_t i = 0;
    while (i < n) {
        const char c = md[i];
        // "## Title" becomes "Title"; line_start is cleared so the rest of the line is copied.
        if (line_start && c == '#') {
            while (i < n && md[i] == '#') ++i;
            if (i < n && md[i] == ' ') ++i;
            line_start = false;
        } else if (c == '*' || c == '_') {
            while (i < n && md[i] == c) ++i;
        } else if (c == '`') {
            ++i;
            // Three backticks start a fenced block; i already stands past the first.
            if (i + 1 < n && md[i] == '`' && md[i + 1] == '`') {
                // Fenced block: the info string's line is dropped, the body copied as it
                // stands, the closing fence's line dropped up to its line feed.
                i += 2;
                while (i < n && md[i] != '\n') ++i;
                if (i < n) ++i;
                while (i < n) {
                    // The closing fence is found wherever "```" appears, even mid-line.
                    if (md.compare(i, 3, "```") == 0) {
                        i += 3;
                        while (i < n && md[i] != '\n') ++i;
                        break;
                    }
                    out += md[i++];
                }
            } else {
                while (i < n && md[i] != '`' && md[i] != '\n') out += md[i++];
                // The closing backtick is dropped; an unclosed span stops at the line feed, which
                // is copied next.
                if (i < n && md[i] == '`') ++i;
            }
        } else if (c == '[') {
            // Link text is kept and its target dropped: "[docs](a.md)" gives "docs".
            const size_t start = ++i;
            while (i < n && md[i] != ']' && md[i] != '\n') ++i;
            const size_t end = i;
            if (i < n && md[i] == ']') ++i;
            if (i < n && md[i] == '(') {
                while (i < n && md[i] != ')' && md[i] != '\n') ++i;
                if (i < n && md[i] == ')') ++i;
            }
            out.append(md, start, end - start);
        } else if (c == '!' && i + 1 < n && md[i + 1] == '[') {
            // An image keeps its alt text; "![logo](x.png)" gives "logo".
            i += 2;
            while (i < n && md[i] != ']' && md[i] != '\n') out += md[i++];
            if (i < n && md[i] == ']') ++i;
            if (i < n && md[i] == '(') {
                while (i < n && md[i] != ')' && md[i] != '\n') ++i;
                if (i < n) ++i;  // the ')' or the line feed that ended the target
            }
        } else if (line_start && (c == '-' || c == '+') && i + 1 < n && md[i + 1] == ' ') {
            // Only "- " and "+ " are handled here; a "* " marker is removed by the emphasis branch
            // instead.
            i += 2;
            line_start = false;
        } else if (line_start && c == '>') {
            ++i;
            if (i < n && md[i] == ' ') ++i;
            line_start = false;
        } else {
            out += c;
            // Only a line feed sets line_start, so markers after other content on a line are kept
            // as text.
            line_start = c == '\n';
            ++i;
        }
    }
    return out;
}

}  // namespace tivra
