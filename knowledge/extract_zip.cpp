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
#include <limits>
#include <optional>

#include "core/bytes.h"
#include "core/text.h"
#include "knowledge/extract.h"
#include "knowledge/inflate.h"
#include "knowledge/markup_stripper.h"
#include "knowledge/work_budget.h"
#include "platform/file_read.h"

namespace tivra {
namespace {

constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kMaxArchiveComment = 65535;
constexpr uint16_t kFlagDataDescriptor = 8;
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

// Whether a part's text is kept: not empty, and at most 5 NULs among its first 512 bytes
// (more are taken for binary or UTF-16 data).
constexpr size_t kTextHead = 512;
bool is_text_head(std::string_view text) {
    const std::string_view head = text.substr(0, kTextHead);
    return !text.empty() && std::count(head.begin(), head.end(), '\0') <= 5;
}

// One part's text, appended to the walk's output while the part is decoded: its markup
// stripped when it is XML, at most `limit` bytes of it. It asks for no more bytes once
// the text has reached the limit, or once the text's head shows that the part is not
// text, so such a part costs its head and not the rest. Until the head has shown that
// the part is text, pieces are taken kHeadStep bytes at a time, so that a part that is
// not text adds little to the output before it is dropped.
class PartText final : public InflateSink {
public:
    // `xml`: the format of the part's markup, or none when the part is not XML.
    PartText(std::string& out, size_t limit, std::optional<MarkupFormat> xml)
        : out_(out),
          start_(out.size()),
          limit_(limit),
          xml_(xml.has_value()),
          stripper_(out, xml.value_or(MarkupFormat::kAny)) {}

    bool write(const uint8_t* data, size_t size) override {
        while (size > 0) {
            const size_t n = head_is_text_ ? size : std::min(size, kHeadStep);
            const std::string_view piece(reinterpret_cast<const char*>(data), n);
            if (xml_) {
                stripper_.feed(piece);
            } else {
                out_.append(piece.substr(0, limit_ - text().size()));
            }
            data += n;
            size -= n;
            if (text().size() >= limit_) {
                out_.resize(start_ + limit_);
                return false;
            }
            if (!head_is_text_ && text().size() >= kTextHead) {
                if (!is_text_head(text())) return false;
                head_is_text_ = true;
            }
        }
        return true;
    }

    // After the part's last byte: whether its text is kept.
    bool finish() {
        stripper_.finish();
        if (text().size() > limit_) out_.resize(start_ + limit_);
        return is_text_head(text());
    }

private:
    static constexpr size_t kHeadStep = 4096;

    std::string_view text() const { return std::string_view(out_).substr(start_); }

    std::string& out_;
    const size_t start_;
    const size_t limit_;
    const bool xml_;
    MarkupStripper stripper_;
    bool head_is_text_ = false;
};

// The format of a part's markup, told by its name in any case; none when it is not XML.
std::optional<MarkupFormat> part_markup(const std::string& name) {
    if (ascii_lowercase(name).find(".xml") == std::string::npos) return std::nullopt;
    return markup_format_of_part(name);
}

size_t saturating_mul(size_t a, size_t b) {
    return b != 0 && a > std::numeric_limits<size_t>::max() / b ? std::numeric_limits<size_t>::max() : a * b;
}

// A stored part's bytes are handed on in pieces of this size, each paid before it is.
constexpr size_t kStoredPiece = 64 << 10;

// Reads the parts of one archive within one budget of work: kBudgetPerLimit times the
// limit, or kBudgetPerArchiveByte times the archive's size when that is more. A byte
// copied out of the archive costs one unit; a compressed part costs what its decode
// costs (every byte it produces and every block, as the decoder counts them). Stripping
// costs the same per byte whatever the markup, so the budget alone bounds the walk's
// time. Text earns nothing.
//
// A part is read until its text reaches the limit, its stream ends, its head shows it is
// not text, or the budget is spent; it never holds more than its text and the decoder's
// window. What this leaves out: a document whose parts decode to more than the budget
// (documents styled letter by letter reach about 100 decoded bytes per byte of their
// archive) keeps the text of its parts up to the one the budget cuts, that one's text as
// far as it was decoded, and nothing after it.
class PartReader {
public:
    PartReader(size_t archive_size, size_t limit)
        : limit_(limit),
          budget_(std::max(saturating_mul(limit, kBudgetPerLimit),
                           saturating_mul(archive_size, kBudgetPerArchiveByte))) {}

    // Appends the block of the part described by `entry` ("--- name ---\n", its text and a
    // line feed) to `out` when its text is kept. The part's data starts at `data_start`
    // and lies within `data`; its method is stored or deflate. True when the budget ran
    // out within the part.
    bool read(std::string_view data, const ZipLocalEntry& entry, size_t data_start, std::string& out);

    size_t spent() const { return budget_.spent(); }

private:
    // False when the budget ran out before the sink had all of `bytes` or asked to stop.
    bool copy(std::string_view bytes, InflateSink& sink);

    size_t limit_;
    WorkBudget budget_;
};

bool PartReader::read(std::string_view data, const ZipLocalEntry& entry, size_t data_start,
                      std::string& out) {
    const size_t mark = out.size();
    out += "--- ";
    out += entry.name;
    out += " ---\n";
    const std::optional<MarkupFormat> xml = part_markup(entry.name);
    bool cut = false;
    bool kept = false;
    if (entry.method == 0) {
        // A stored part's data is its compressed size, the span the walk steps over. The
        // two sizes agree in a sound archive; when they do not, the smaller is taken, so
        // the copy never reaches into the parts after it. Its text is cut at the limit as
        // a compressed part's is: a file is read up to the limit, but a buffer given to
        // the walk may be longer.
        const std::string_view bytes = data.substr(data_start, std::min(entry.comp_size, entry.uncomp_size));
        PartText text(out, limit_, xml);
        cut = !copy(bytes, text);
        kept = text.finish();
    } else {
        // A compressed part's declared size comes from its header alone: the bytes past
        // it are dropped, but still decoded and paid for.
        PartText text(out, limit_, xml);
        const int status =
            inflate_stream(bytes_at(data, data_start), entry.comp_size, entry.uncomp_size, text, &budget_);
        cut = status == kInflateBudgetSpent;
        kept = status >= 0 && text.finish();
    }
    if (kept) {
        out += '\n';
    } else {
        out.resize(mark);
    }
    return cut;
}

bool PartReader::copy(std::string_view bytes, InflateSink& sink) {
    for (size_t at = 0; at < bytes.size();) {
        const size_t n = budget_.take(std::min(kStoredPiece, bytes.size() - at));
        if (n == 0) return false;
        if (!sink.write(bytes_at(bytes, at), n)) return true;
        at += n;
    }
    return true;
}

}  // namespace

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
            cut = reader.read(data, entry, data_start, out);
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
