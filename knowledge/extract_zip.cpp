// ZIP-based documents (DOCX, XLSX, PPTX, ODT, JAR, the ZIP form of HWP): a walk over
// the local file headers from the start of the file. No CRC is checked; the walk ends at
// the first position without a local header (normally the central directory).
//
// An entry written with a trailing data descriptor (flag bit 3) may leave its sizes 0 in
// its local header, as office suites writing to a stream do for every entry. Such an
// entry takes its sizes from the central directory record that points at its local
// header, and the walk goes on after the descriptor. The central directory is read for
// nothing else, and only once an archive has such an entry.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "core/bytes.h"
#include "core/text.h"
#include "knowledge/extract.h"
#include "knowledge/inflate.h"
#include "platform/file_read.h"

namespace tivra {
namespace {

constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kMaxArchiveComment = 65535;
constexpr uint16_t kFlagDataDescriptor = 8;
// How much of a large compressed part is decoded first to see whether it is text.
constexpr size_t kHeadProbe = 64 << 10;
// What a walk may decode or copy out of the archive in all: kBudgetPerLimit times the
// limit, or kBudgetPerArchiveByte times the archive's size when that is more.
constexpr size_t kBudgetPerLimit = 8;
constexpr size_t kBudgetPerArchiveByte = 16;

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const uint8_t* bytes_at(std::string_view data, size_t pos) {
    return reinterpret_cast<const uint8_t*>(data.data()) + pos;
}

// The code point of a numeric character reference without its "&#" and ";": decimal
// digits, or 'x' and hexadecimal digits. U+FFFD for anything malformed and for zero,
// surrogates and values beyond U+10FFFF, which name no character.
char32_t numeric_reference(std::string_view digits) {
    constexpr char32_t kReplacement = 0xFFFD;
    uint32_t base = 10;
    if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
        base = 16;
        digits.remove_prefix(1);
    }
    if (digits.empty()) return kReplacement;
    uint32_t value = 0;
    for (const char c : digits) {
        uint32_t d = 0;
        if (c >= '0' && c <= '9') {
            d = static_cast<uint32_t>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = static_cast<uint32_t>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return kReplacement;
        }
        value = value * base + d;
        if (value > 0x10FFFF) return kReplacement;  // also keeps the product from overflowing
    }
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return kReplacement;
    return value;
}

bool has_signature(std::string_view data, size_t pos, uint8_t third, uint8_t fourth) {
    return pos <= data.size() && data.size() - pos >= 4 && data[pos] == 'P' && data[pos + 1] == 'K' &&
           static_cast<uint8_t>(data[pos + 2]) == third && static_cast<uint8_t>(data[pos + 3]) == fourth;
}

// One record of the central directory: where its local header is, its sizes and name.
struct CentralRecord {
    uint32_t local_offset = 0;
    uint32_t comp_size = 0;
    uint32_t uncomp_size = 0;
    std::string_view name;  // points into the archive's bytes
};

// The end-of-central-directory record nearest the end of the data (it is followed by
// at most a 64 KiB comment) whose directory lies wholly before it; npos when none.
size_t find_end_record(std::string_view data) {
    if (data.size() < kEndRecordSize) return std::string_view::npos;
    const size_t last = data.size() - kEndRecordSize;
    for (size_t end = last + 1; end-- > last - std::min(last, kMaxArchiveComment);) {
        if (!has_signature(data, end, 5, 6)) continue;
        const size_t dir_size = read_le32(bytes_at(data, end + 12));
        const size_t dir_offset = read_le32(bytes_at(data, end + 16));
        if (dir_offset <= end && end - dir_offset >= dir_size) return end;
    }
    return std::string_view::npos;
}

// The records of the archive's central directory, sorted by local header offset; none
// without an end record. The records stop at the first one that is malformed or runs
// past the directory.
std::vector<CentralRecord> read_central_directory(std::string_view data) {
    std::vector<CentralRecord> records;
    const size_t end = find_end_record(data);
    if (end == std::string_view::npos) return records;
    const size_t count = read_le16(bytes_at(data, end + 10));
    const size_t dir_offset = read_le32(bytes_at(data, end + 16));
    const size_t dir_end = dir_offset + read_le32(bytes_at(data, end + 12));
    size_t pos = dir_offset;
    while (records.size() < count && dir_end - pos >= kCentralHeaderSize && has_signature(data, pos, 1, 2)) {
        const uint8_t* h = bytes_at(data, pos);
        const size_t name_len = read_le16(h + 28);
        const size_t record_size = kCentralHeaderSize + name_len + read_le16(h + 30) + read_le16(h + 32);
        if (dir_end - pos < record_size) break;
        records.push_back({read_le32(h + 42), read_le32(h + 20), read_le32(h + 24),
                           data.substr(pos + kCentralHeaderSize, name_len)});
        pos += record_size;
    }
    std::stable_sort(records.begin(), records.end(), [](const CentralRecord& a, const CentralRecord& b) {
        return a.local_offset < b.local_offset;
    });
    return records;
}

// The record that points at the local header at `offset` and names the same entry, or
// null (the directory is damaged or belongs to other data).
const CentralRecord* find_central_record(const std::vector<CentralRecord>& records, size_t offset,
                                         const std::string& name) {
    const auto it = std::lower_bound(records.begin(), records.end(), offset,
                                     [](const CentralRecord& r, size_t off) { return r.local_offset < off; });
    if (it == records.end() || it->local_offset != offset || it->name != name) return nullptr;
    return &*it;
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
    e.flags = read_le16(h + 6);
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

namespace {

// Whether the element whose '<' is at `tag`, with `avail` bytes from there to the end of
// the markup, starts a paragraph or a line break: "<w:p " or "<w:p>" and "<w:br" in
// WordprocessingML, "<text:p" in ODF (so "<text:page" as well) and "<a:p" in DrawingML
// (so "<a:pPr" as well). Decided by the name's first bytes, whatever follows.
bool starts_paragraph(const char* tag, size_t avail) {
    if (avail < 4) return false;
    switch (tag[1]) {
        case 'w':
            return avail >= 5 && tag[2] == ':' &&
                   ((tag[3] == 'p' && (tag[4] == ' ' || tag[4] == '>')) || (tag[3] == 'b' && tag[4] == 'r'));
        case 'a':
            return tag[2] == ':' && tag[3] == 'p';
        case 't':
            return avail >= 7 && std::memcmp(tag + 2, "ext:p", 5) == 0;
        default:
            return false;
    }
}

// The bytes that end a run of text: a tag's start, a stray tag end and an entity.
constexpr std::array<bool, 256> kTextStop = [] {
    std::array<bool, 256> stop{};
    stop['<'] = stop['>'] = stop['&'] = true;
    return stop;
}();

// Appends the text of `xml` to `out`. Every byte is looked at once and a tag costs the
// same whatever it holds: a tag runs from its '<' to the next '>' (a '<' inside it
// starts nothing), and whether it breaks the line is decided by its first bytes.
void strip_markup(std::string_view xml, std::string& out) {
    const char* p = xml.data();
    const char* const end = p + xml.size();
    while (p < end) {
        const char* q = p;
        while (q < end && !kTextStop[static_cast<uint8_t>(*q)]) ++q;
        if (q != p) out.append(p, q);
        if (q == end) break;
        if (*q == '<') {
            if (!out.empty() && out.back() != '\n' && starts_paragraph(q, static_cast<size_t>(end - q))) {
                out += '\n';
            }
            ++q;
            while (q < end && *q != '>') ++q;
            if (q == end) break;  // the rest is inside the tag
            p = q + 1;
            continue;
        }
        p = q + 1;
        if (*q == '>') continue;  // a stray '>' is dropped
        // Only a ';' fewer than 10 bytes after the '&' ends an entity, so the search looks
        // no further (a long run of bare '&' stays linear).
        const std::string_view after(p, std::min<size_t>(static_cast<size_t>(end - p), 9));
        const size_t semi = after.find(';');
        if (semi == std::string_view::npos) {
            out += '&';
            continue;
        }
        const std::string_view name = after.substr(0, semi);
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
        } else if (!name.empty() && name[0] == '#') {
            utf8_encode(numeric_reference(name.substr(1)), out);
        } else {
            out += '?';
        }
        p += semi + 1;
    }
}

// Whether a part's text is kept: not empty, and at most 5 NULs among its first 512 bytes
// (more are taken for binary or UTF-16 data).
constexpr size_t kTextHead = 512;
bool is_text_head(std::string_view text) {
    const std::string_view head = text.substr(0, kTextHead);
    return !text.empty() && std::count(head.begin(), head.end(), '\0') <= 5;
}

std::string_view as_chars(const std::vector<uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

size_t saturating_mul(size_t a, size_t b) {
    return b != 0 && a > std::numeric_limits<size_t>::max() / b ? std::numeric_limits<size_t>::max() : a * b;
}

// Reads the parts of one archive within one budget: every byte a part yields, decoded or
// copied out of the archive, is paid once, and the walk may pay kBudgetPerLimit times the
// limit, or kBudgetPerArchiveByte times the archive's size when that is more. Text earns
// nothing and markup costs nothing extra: since stripping costs the same per byte
// whatever the markup, the budget alone bounds the walk's time.
//
// A part that is not text pays for what it cost (a large one, its head) and earns
// nothing. What this leaves out: a document whose parts decode to more than the budget
// (documents styled letter by letter reach about 100 decoded bytes per byte of their
// archive) keeps the text of its parts up to the one the budget cuts, that one's text as
// far as it was decoded, and nothing after it.
class PartReader {
public:
    PartReader(size_t archive_size, size_t limit)
        : limit_(limit),
          budget_(std::max(saturating_mul(limit, kBudgetPerLimit),
                           saturating_mul(archive_size, kBudgetPerArchiveByte))) {}

    struct Part {
        std::string_view text;  // empty when the part is not text; valid until the next read
        bool cut = false;       // the budget ran out before the part's end
    };

    // The part described by `entry`, whose data starts at `data_start` and lies within
    // `data`; its method is stored or deflate. A part yields at most the bytes it spans
    // (stored) or the limit (deflate), and at most what is left of the budget.
    Part read(std::string_view data, const ZipLocalEntry& entry, size_t data_start);

    size_t spent() const { return spent_; }

private:
    // The part's bytes, or nothing when it is found not to be text first.
    std::string_view decode(std::string_view data, const ZipLocalEntry& entry, size_t data_start,
                            size_t cap, bool xml);

    size_t limit_;
    size_t budget_;
    size_t spent_ = 0;
    // Kept from part to part, so that a walk over many parts takes its memory from the
    // system once, not once per part.
    std::vector<uint8_t> inflated_;
    std::string stripped_;
};

PartReader::Part PartReader::read(std::string_view data, const ZipLocalEntry& entry, size_t data_start) {
    const bool xml = entry.name.find(".xml") != std::string::npos;
    // A stored part's data is its compressed size, the span the walk steps over. The two
    // sizes agree in a sound archive; when they do not, the smaller is taken, so the copy
    // never reaches into the parts after it. A compressed part's declared size comes from
    // its header alone; the decoder keeps at most the limit of it.
    const size_t wanted = entry.method == 0 ? std::min(entry.comp_size, entry.uncomp_size)
                                            : std::min<size_t>(entry.uncomp_size, limit_);
    const size_t cap = std::min(wanted, budget_ - spent_);
    Part part;
    if (cap == 0) {
        part.cut = wanted > 0;
        return part;
    }
    std::string_view bytes = decode(data, entry, data_start, cap, xml);
    part.cut = cap < wanted && bytes.size() == cap;
    if (xml) {
        // The text is never longer than its markup, so it takes its room once.
        stripped_.clear();
        stripped_.reserve(bytes.size());
        strip_markup(bytes, stripped_);
        bytes = stripped_;
    }
    if (is_text_head(bytes)) part.text = bytes;
    return part;
}

std::string_view PartReader::decode(std::string_view data, const ZipLocalEntry& entry, size_t data_start,
                                    size_t cap, bool xml) {
    if (entry.method == 0) {
        spent_ += cap;
        return data.substr(data_start, cap);
    }
    const uint8_t* src = bytes_at(data, data_start);
    if (cap > kHeadProbe) {
        // A part whose head is not text is dropped whatever follows it, so a large part's
        // head is decoded (and stripped) first: a part of NULs or other binary bytes then
        // costs its head, not the limit.
        const int status = inflate_stream(src, entry.comp_size, kHeadProbe, inflated_, true);
        if (status != kInflateCapReached) {
            // The stream failed, or ended within the head and gave the whole part.
            spent_ += inflated_.size();  // on a failure, the bytes written before it
            return status == 0 ? as_chars(inflated_) : std::string_view();
        }
        std::string_view head = as_chars(inflated_);
        if (xml) {
            stripped_.clear();
            strip_markup(head, stripped_);
            head = stripped_;
        }
        if (head.size() >= kTextHead && !is_text_head(head)) {
            spent_ += inflated_.size();
            return {};
        }
        // Otherwise the part is decoded from its start again; its head is paid with the rest.
    }
    const int status = inflate_stream(src, entry.comp_size, cap, inflated_);
    spent_ += inflated_.size();  // on a failure, the bytes written before it
    return status == 0 ? as_chars(inflated_) : std::string_view();
}

}  // namespace

std::string strip_xml_tags(std::string_view xml) {
    std::string out;
    out.reserve(xml.size());
    strip_markup(xml, out);
    return out;
}

std::string extract_zip_text_from_buffer(std::string_view data, size_t limit, size_t* bytes_processed) {
    if (bytes_processed != nullptr) *bytes_processed = 0;
    if (data.size() < 4 || data[0] != 'P' || data[1] != 'K') return "";
    std::string out;
    std::vector<CentralRecord> central;
    bool central_read = false;
    PartReader reader(data.size(), limit);
    size_t pos = 0;
    while (pos + kLocalHeaderSize < data.size()) {
        ZipLocalEntry entry = parse_zip_local_header(data, pos);
        if (!entry.valid) break;
        const bool has_descriptor = (entry.flags & kFlagDataDescriptor) != 0;
        if (has_descriptor && entry.comp_size == 0 && entry.uncomp_size == 0) {
            if (!central_read) {
                central = read_central_directory(data);
                central_read = true;
            }
            const CentralRecord* record = find_central_record(central, pos, entry.name);
            if (record == nullptr) break;
            entry.comp_size = record->comp_size;
            entry.uncomp_size = record->uncomp_size;
        }
        const uint8_t* h = bytes_at(data, pos);
        const size_t data_start = pos + kLocalHeaderSize + read_le16(h + 26) + read_le16(h + 28);
        const bool fits = data_start <= data.size() && data.size() - data_start >= entry.comp_size;
        bool cut = false;
        if ((entry.method == 0 || entry.method == 8) && entry.uncomp_size != 0 && fits &&
            is_text_zip_entry(entry.name)) {
            const PartReader::Part part = reader.read(data, entry, data_start);
            if (!part.text.empty()) {
                out += "--- ";
                out += entry.name;
                out += " ---\n";
                out += part.text;
                out += '\n';
            }
            cut = part.cut;
        }
        pos = data_start + entry.comp_size;
        if (has_descriptor) {
            // CRC and both sizes, after an optional signature. (The ZIP64 form, with
            // 8-byte sizes, belongs to archives far beyond the read limits.)
            pos += has_signature(data, pos, 7, 8) ? 16 : 12;
        }
        if (out.size() > limit || cut) break;
    }
    if (bytes_processed != nullptr) *bytes_processed = reader.spent();
    return out;
}

std::string extract_zip_text(const std::string& path, size_t limit) {
    std::string data;
    if (!read_regular_file(path, limit, data)) return "";
    return extract_zip_text_from_buffer(data, limit);
}

}  // namespace tivra
