// PDF text without a PDF parser: the string operands of the text objects (BT ... ET)
// that stand uncompressed in the file, with their whitespace collapsed. No font
// encoding is mapped; string bytes are taken as they are.
#include <algorithm>

#include "core/text.h"
#include "knowledge/extract.h"
#include "platform/file_read.h"

namespace tivra {
namespace {

// C-locale whitespace, independent of the process locale.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// Compressed streams hold random-looking bytes in which "BT" and parentheses turn up by
// chance, so scanning them yields binary garbage. The data of every stream whose
// dictionary names a /Filter is therefore cut out before the scan; files without such
// streams are scanned unchanged. Returns false when nothing was cut.
bool cut_filtered_streams(std::string_view d, std::string& out) {
    const size_t n = d.size();
    size_t scan = 0;         // where the search for the next "stream" keyword goes on
    size_t object_from = 0;  // the dictionary of the next stream lies after this
    size_t copied = 0;
    bool changed = false;
    for (;;) {
        const size_t k = d.find("stream", scan);
        if (k == std::string_view::npos) break;
        size_t data = k + 6;
        const bool keyword = (k == 0 || is_space(d[k - 1]) || d[k - 1] == '>') && data < n &&
                             (d[data] == '\r' || d[data] == '\n');
        if (!keyword) {
            scan = k + 6;
            continue;
        }
        if (d[data] == '\r') ++data;
        if (data < n && d[data] == '\n') ++data;

        std::string_view dict = d.substr(object_from, k - object_from);
        const size_t obj = dict.rfind("obj");
        if (obj != std::string_view::npos) dict = dict.substr(obj);

        const size_t end_kw = d.find("endstream", data);
        const size_t end = end_kw == std::string_view::npos ? n : end_kw;
        if (dict.find("/Filter") != std::string_view::npos) {
            if (!changed) out.reserve(n);
            out.append(d.substr(copied, data - copied));
            out += '\n';
            copied = end;
            changed = true;
        }
        if (end_kw == std::string_view::npos) break;
        scan = end_kw + 9;
        object_from = scan;
    }
    if (changed) out.append(d.substr(copied));
    return changed;
}

std::string collapse_whitespace(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    bool in_run = false;
    for (char c : raw) {
        if (c == '\r') continue;  // dropped; it neither starts nor ends a run
        if (is_space(c)) {
            if (!in_run) out += c == '\n' ? '\n' : ' ';
            in_run = true;
        } else {
            out += c;
            in_run = false;
        }
    }
    return out;
}

}  // namespace

std::string parse_pdf_string(std::string_view d, size_t& pos) {
    const size_t n = d.size();
    std::string out;
    if (pos >= n) return out;
    if (d[pos] == '(') {
        ++pos;
        int depth = 1;
        while (pos < n && depth > 0) {
            const char c = d[pos];
            if (c == '\\' && pos + 1 < n) {
                const char e = d[++pos];
                switch (e) {
                    case 'n':
                        out += '\n';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    default:
                        if (is_octal(e)) {
                            int value = e - '0';
                            for (int k = 0; k < 2 && pos + 1 < n && is_octal(d[pos + 1]); ++k) {
                                value = value * 8 + (d[++pos] - '0');
                            }
                            if (value >= 1 && value <= 127) out += static_cast<char>(value);
                        } else {
                            out += e;  // '(', ')', '\\' and any other byte stand for themselves
                        }
                }
                ++pos;
                continue;
            }
            if (c == '(') {
                ++depth;
                out += c;
            } else if (c == ')') {
                if (--depth > 0) out += c;
            } else {
                out += c;
            }
            ++pos;
        }
        return out;
    }
    if (d[pos] == '<') {
        ++pos;
        int high = -1;
        while (pos < n && d[pos] != '>') {
            const int v = hex_digit_value(d[pos++]);
            if (v < 0) continue;
            if (high < 0) {
                high = v;
                continue;
            }
            const int byte = high * 16 + v;
            high = -1;
            if (byte >= 32 && byte <= 126) {
                out += static_cast<char>(byte);
            } else if (byte == 0) {
                out += ' ';
            }
        }
        if (pos < n) ++pos;
        return out;
    }
    return out;
}

std::string extract_pdf_text_from_buffer(std::string_view data, size_t limit) {
    if (data.size() < 5 || data.substr(0, 5) != "%PDF-") return "";
    std::string cleaned;
    const std::string_view d = cut_filtered_streams(data, cleaned) ? std::string_view(cleaned) : data;
    const size_t n = d.size();

    std::string raw;
    size_t pos = 0;
    bool in_text = false;
    while (pos < n) {
        if (!in_text) {
            const size_t p = d.find("BT", pos);
            if (p == std::string_view::npos) break;
            pos = p + 2;
            // An operator stands after whitespace; "BT" inside a longer token is not one.
            if (p == 0 || is_space(d[p - 1])) in_text = true;
            continue;
        }
        while (pos < n && is_space(d[pos])) ++pos;
        if (pos >= n) break;
        const char c = d[pos];
        if (c == 'E' && pos + 1 < n && d[pos + 1] == 'T' && (pos + 2 == n || is_space(d[pos + 2]))) {
            in_text = false;
            pos += 2;
            if (!raw.empty() && raw.back() != '\n') raw += '\n';
        } else if (c == '(' || c == '<') {
            raw += parse_pdf_string(d, pos);
        } else if (c == '[') {
            ++pos;
            while (pos < n && d[pos] != ']') {
                if (d[pos] == '(' || d[pos] == '<') {
                    raw += parse_pdf_string(d, pos);
                } else {
                    ++pos;  // kerning numbers are dropped, no space between the strings
                }
            }
            if (pos < n) ++pos;
        } else {
            ++pos;
            if (raw.size() > limit) break;
        }
    }
    return collapse_whitespace(raw);
}

std::string extract_pdf_text(const std::string& path, size_t limit) {
    std::string data;
    if (!read_regular_file(path, std::min(limit, kPdfReadCap), data)) return "";
    return extract_pdf_text_from_buffer(data, limit);
}

}  // namespace tivra
