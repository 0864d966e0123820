// ZIP-based documents (DOCX, XLSX, PPTX, ODT, JAR, the ZIP form of HWP): a walk over
// the local file headers from the start of the file. The central directory is never
// read and no CRC is checked; the walk ends at the first position without a local
// header (the central directory, or an entry written with a trailing data descriptor).
#include <algorithm>

#include "core/bytes.h"
#include "core/text.h"
#include "knowledge/extract.h"
#include "knowledge/inflate.h"
#include "platform/file_read.h"

namespace tivra {
namespace {

constexpr size_t kLocalHeaderSize = 30;

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const uint8_t* bytes_at(std::string_view data, size_t pos) {
    return reinterpret_cast<const uint8_t*>(data.data()) + pos;
}

// Paragraph and line-break elements of WordprocessingML, ODF and DrawingML. A prefix
// test, so "<a:pPr" and "<text:page" match as well.
bool starts_paragraph(std::string_view tag) {
    for (std::string_view p : {"<w:p ", "<w:p>", "<w:br", "<text:p", "<a:p"}) {
        if (tag.substr(0, p.size()) == p) return true;
    }
    return false;
}

}  // namespace

uint16_t read_le16(const uint8_t* b) {
    return load_u16(b);
}
uint32_t read_le32(const uint8_t* b) {
    return load_u32(b);
}

ZipLocalEntry parse_zip_local_header(std::string_view data, size_t pos) {
    ZipLocalEntry e;
    if (pos > data.size() || data.size() - pos < kLocalHeaderSize) return e;
    const uint8_t* h = bytes_at(data, pos);
    if (h[0] != 'P' || h[1] != 'K' || h[2] != 3 || h[3] != 4) return e;
    e.method = read_le16(h + 8);
    e.comp_size = read_le32(h + 18);
    e.uncomp_size = read_le32(h + 22);
    const size_t name_len = read_le16(h + 26);
    if (data.size() - pos - kLocalHeaderSize < name_len) return e;
    e.name.assign(data.substr(pos + kLocalHeaderSize, name_len));
    e.valid = true;
    return e;
}

bool is_text_zip_entry(const std::string& name) {
    const std::string lower = ascii_lowercase(name);
    if (lower.empty() || lower.back() == '/') return false;
    auto contains = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
    if (contains("word/document.xml") || contains("xl/sharedstrings.xml") || contains("content.xml")) {
        return true;
    }
    if (contains("ppt/slides/") && contains(".xml")) return true;
    for (std::string_view ext : {".txt", ".md",  ".csv",  ".json", ".xml", ".html", ".htm",  ".py",
                                 ".cpp", ".h",   ".java", ".js",   ".ts",  ".c",    ".yaml", ".yml",
                                 ".ini", ".cfg", ".sh",   ".bat",  ".sql", ".log",  ".rst",  ".tex"}) {
        if (ends_with(lower, ext)) return true;
    }
    return false;
}

std::string strip_xml_tags(std::string_view xml) {
    const size_t n = xml.size();
    std::string out;
    out.reserve(n);
    bool in_tag = false;
    for (size_t i = 0; i < n; ++i) {
        const char c = xml[i];
        if (c == '<') {
            if (i + 2 < n && starts_paragraph(xml.substr(i, 20)) && !out.empty() && out.back() != '\n') {
                out += '\n';
            }
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
        } else if (in_tag) {
            continue;
        } else if (c == '&' && i + 1 < n) {
            // Only a ';' fewer than 10 bytes after the '&' ends an entity, so the search
            // looks no further (a long run of bare '&' stays linear).
            const size_t semi = xml.substr(i + 1, 9).find(';');
            if (semi == std::string_view::npos) {
                out += c;
                continue;
            }
            const std::string_view name = xml.substr(i + 1, semi);
            if (name == "amp") {
                out += '&';
            } else if (name == "lt") {
                out += '<';
            } else if (name == "gt") {
                out += '>';
            } else if (name == "quot") {
                out += '"';
            } else if (name == "apos") {
                out += '\'';
            } else {
                out += '?';
            }
            i += semi + 1;
        } else {
            out += c;
        }
    }
    return out;
}

std::string extract_zip_text_from_buffer(std::string_view data, size_t limit) {
    if (data.size() < 4 || data[0] != 'P' || data[1] != 'K') return "";
    std::string out;
    size_t pos = 0;
    while (pos + kLocalHeaderSize < data.size()) {
        const ZipLocalEntry entry = parse_zip_local_header(data, pos);
        if (!entry.valid) break;
        const uint8_t* h = bytes_at(data, pos);
        const size_t data_start = pos + kLocalHeaderSize + read_le16(h + 26) + read_le16(h + 28);
        const bool fits = data_start <= data.size() && data.size() - data_start >= entry.comp_size;
        if ((entry.method == 0 || entry.method == 8) && entry.uncomp_size != 0 && fits &&
            is_text_zip_entry(entry.name)) {
            std::string text;
            if (entry.method == 0) {
                text.assign(data.substr(data_start, entry.uncomp_size));
            } else {
                // The entry's declared size comes from its header alone; the decoder
                // keeps at most `limit` bytes of it.
                const std::vector<uint8_t> bytes =
                    inflate_raw(bytes_at(data, data_start), entry.comp_size, entry.uncomp_size, limit);
                text.assign(bytes.begin(), bytes.end());
            }
            if (entry.name.find(".xml") != std::string::npos) text = strip_xml_tags(text);
            const size_t head = std::min<size_t>(512, text.size());
            if (!text.empty() &&
                std::count(text.begin(), text.begin() + static_cast<long>(head), '\0') <= 5) {
                out += "--- ";
                out += entry.name;
                out += " ---\n";
                out += text;
                out += '\n';
            }
        }
        pos = data_start + entry.comp_size;
        if (out.size() > limit) break;
    }
    return out;
}

std::string extract_zip_text(const std::string& path, size_t limit) {
    std::string data;
    if (!read_regular_file(path, limit, data)) return "";
    return extract_zip_text_from_buffer(data, limit);
}

}  // namespace tivra
