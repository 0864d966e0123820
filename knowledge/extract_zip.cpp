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
// How much of a large compressed entry is decoded first to see whether it is text.
constexpr size_t kHeadProbe = 64 << 10;
// Bytes the entries of an archive may yield per byte of the archive, above a floor of
// twice the limit (deflate allows up to 1032).
constexpr size_t kBudgetPerArchiveByte = 32;
// Further bytes the entries may yield for each byte of text they yield.
constexpr size_t kWorkPerTextByte = 16;

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const uint8_t* bytes_at(std::string_view data, size_t pos) {
    return reinterpret_cast<const uint8_t*>(data.data()) + pos;
}

// Paragraph and line-break elements of WordprocessingML, ODF and DrawingML. A prefix
// test, so "<a:pPr" and "<text:page" match as well.
bool starts_paragraph(std::string_view tag) {
    static constexpr std::string_view kParagraphs[] = {"<w:p ", "<w:p>", "<w:br", "<text:p", "<a:p"};
    // Most tags differ from all of them in their second byte.
    if (tag.size() < 4 || (tag[1] != 'w' && tag[1] != 't' && tag[1] != 'a')) return false;
    for (std::string_view p : kParagraphs) {
        if (tag.substr(0, p.size()) == p) return true;
    }
    return false;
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

// The most a step of the stripper looks ahead of its position (the paragraph test).
constexpr size_t kStripLookahead = 20;

// Drops tags from markup that may still be growing. Each run takes the steps at the
// positions before `stop` and remembers where it stopped, so a later run over the grown
// markup goes on from there. A step reads at most kStripLookahead bytes ahead of its
// position, so on a prefix of a longer text the steps before (prefix length -
// kStripLookahead) give exactly what they give on the whole: runs over a growing text
// give what one run over the finished text gives.
class TagStripper {
public:
    void run(std::string_view xml, size_t stop, std::string& out);

private:
    size_t pos_ = 0;
    bool in_tag_ = false;
};

void TagStripper::run(std::string_view xml, size_t stop, std::string& out) {
    const size_t n = xml.size();
    stop = std::min(stop, n);
    // Worked on in locals: the output's writes could otherwise alias the members.
    bool in_tag = in_tag_;
    size_t i = pos_;
    for (; i < stop; ++i) {
        // Runs of bytes that need no decision are dropped (inside a tag) or copied whole.
        const size_t run_start = i;
        if (in_tag) {
            while (i < stop && xml[i] != '<' && xml[i] != '>') ++i;
        } else {
            while (i < stop && xml[i] != '<' && xml[i] != '>' && xml[i] != '&') ++i;
            if (i > run_start) out.append(xml, run_start, i - run_start);
        }
        if (i == stop) break;
        const char c = xml[i];
        if (c == '<') {
            if (!out.empty() && out.back() != '\n' && i + 2 < n && starts_paragraph(xml.substr(i, 20))) {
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
            } else if (!name.empty() && name[0] == '#') {
                utf8_encode(numeric_reference(name.substr(1)), out);
            } else {
                out += '?';
            }
            i += semi + 1;
        } else {
            out += c;
        }
    }
    // An entity may end past `stop`; the next run starts after it.
    pos_ = std::max(i, pos_);
    in_tag_ = in_tag;
}

// Whether an entry's text is kept: not empty, and at most 5 NULs among its first 512
// bytes (more are taken for binary or UTF-16 data).
constexpr size_t kTextHead = 512;
bool is_text_head(std::string_view text) {
    const std::string_view head = text.substr(0, kTextHead);
    return !text.empty() && std::count(head.begin(), head.end(), '\0') <= 5;
}

}  // namespace

std::string strip_xml_tags(std::string_view xml) {
    std::string out;
    out.reserve(xml.size());
    TagStripper().run(xml, xml.size(), out);
    return out;
}

namespace {

size_t saturating_add(size_t a, size_t b) {
    return a > std::numeric_limits<size_t>::max() - b ? std::numeric_limits<size_t>::max() : a + b;
}

size_t saturating_mul(size_t a, size_t b) {
    return b != 0 && a > std::numeric_limits<size_t>::max() / b ? std::numeric_limits<size_t>::max() : a * b;
}

// What a walk may spend on the bytes its entries yield (decoded, or copied out of the
// archive): a floor of twice the limit, or kBudgetPerArchiveByte per byte of the archive
// when that is more, and kWorkPerTextByte more for each byte of text the entries yield,
// counted up to the limit. Text pays for its markup: a workbook's sheets of one formula
// copied down, or a document's heavily formatted runs, earn the work their markup costs
// however well they compress, while entries that expand to markup alone (or to binary
// bytes) earn nothing. Since the text is counted up to the limit, the work stays below
// the floor plus kWorkPerTextByte times the limit.
class WorkBudget {
public:
    WorkBudget(size_t archive_size, size_t limit)
        : floor_(std::max(saturating_mul(limit, 2), saturating_mul(archive_size, kBudgetPerArchiveByte))),
          limit_(limit) {}

    // What may still be spent once the entries have yielded `text` bytes of text in all.
    size_t left(size_t text) const {
        const size_t total = saturating_add(floor_, saturating_mul(std::min(text, limit_), kWorkPerTextByte));
        return total > spent_ ? total - spent_ : 0;
    }
    void pay(size_t bytes) { spent_ = saturating_add(spent_, bytes); }
    size_t spent() const { return spent_; }

private:
    size_t floor_;
    size_t limit_;
    size_t spent_ = 0;
};

}  // namespace

std::string extract_zip_text_from_buffer(std::string_view data, size_t limit, size_t* bytes_processed) {
    if (bytes_processed != nullptr) *bytes_processed = 0;
    if (data.size() < 4 || data[0] != 'P' || data[1] != 'K') return "";
    std::string out;
    std::vector<CentralRecord> central;
    bool central_read = false;
    // No entry yields more than the limit, so one large part (a spreadsheet's sheet, a
    // document's body) always leaves the parts after it their text.
    WorkBudget budget(data.size(), limit);
    size_t text_yielded = 0;  // bytes of text in the blocks of `out`
    // The decoder's output and the stripped text, kept from entry to entry so that a walk
    // over many entries takes its memory from the system once, not once per entry.
    std::vector<uint8_t> inflated;
    std::string stripped;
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
        bool budget_spent = false;
        if ((entry.method == 0 || entry.method == 8) && entry.uncomp_size != 0 && fits &&
            is_text_zip_entry(entry.name)) {
            const bool xml = entry.name.find(".xml") != std::string::npos;
            // A stored entry's data is its compressed size, the span the walk steps over.
            // The two sizes agree in a sound archive; when they do not, the smaller is
            // taken, so the copy never reaches into the entries after it. A compressed
            // entry's declared size comes from its header alone; the decoder keeps at
            // most the limit of it.
            const size_t wanted = entry.method == 0 ? std::min(entry.comp_size, entry.uncomp_size)
                                                    : std::min<size_t>(entry.uncomp_size, limit);
            // How much of the entry the budget allows once its first bytes are known: the
            // text stripped from them so far earns the rest. Markup is stripped as it
            // grows, up to where bytes still to come could change it.
            TagStripper stripper;
            stripped.clear();
            size_t granted = 0;
            auto grant = [&](std::string_view so_far) {
                size_t text = so_far.size();
                if (xml) {
                    stripper.run(so_far, so_far.size() - std::min(so_far.size(), kStripLookahead), stripped);
                    text = stripped.size();
                }
                granted = std::min(wanted, budget.left(saturating_add(text_yielded, text)));
                return granted;
            };
            std::string_view text;
            bool decoded = false;  // by the head probe
            inflated.clear();
            if (entry.method == 0) {
                size_t take = grant({});
                while (take < wanted) {
                    const size_t more = grant(data.substr(data_start, take));
                    if (more <= take) break;
                    take = more;
                }
                budget_spent = take < wanted;
                text = data.substr(data_start, take);
                budget.pay(take);
            } else {
                const uint8_t* src = bytes_at(data, data_start);
                if (std::min(wanted, budget.left(text_yielded)) > kHeadProbe) {
                    // An entry whose head is not text is dropped whatever follows it, so a
                    // large entry's head is decoded (and stripped) first: an entry of NULs
                    // or other binary bytes then costs its head, not the limit.
                    const int status = inflate_stream(src, entry.comp_size, kHeadProbe, inflated, true);
                    const size_t head_bytes = inflated.size();  // on a failure, those written before it
                    std::string_view head(reinterpret_cast<const char*>(inflated.data()), inflated.size());
                    std::string stripped_head;
                    if (status == kInflateCapReached && xml) {
                        TagStripper().run(head, inflated.size() - kStripLookahead, stripped_head);
                        head = stripped_head;
                    }
                    // A stream that fails, fails whatever the cap; one that ends within the
                    // head has given the whole entry.
                    decoded =
                        status != kInflateCapReached || (head.size() >= kTextHead && !is_text_head(head));
                    // An entry decoded on pays for its head below, with the rest of it.
                    if (decoded) budget.pay(head_bytes);
                    if (status != 0) inflated.clear();
                }
                if (!decoded) {
                    const size_t cap = grant({});
                    if (cap > 0) {
                        const InflateGrow grow = [&](std::span<const uint8_t> stored) {
                            return grant(std::string_view(reinterpret_cast<const char*>(stored.data()),
                                                          stored.size()));
                        };
                        const int status =
                            inflate_stream_growing(src, entry.comp_size, cap, wanted, grow, inflated);
                        budget.pay(inflated.size());  // on a failure, the bytes written before it
                        budget_spent = granted < wanted && inflated.size() == granted;
                        if (status != 0) inflated.clear();
                    }
                }
                text = std::string_view(reinterpret_cast<const char*>(inflated.data()), inflated.size());
            }
            if (xml) {
                // The growing strip went on over bytes that are the start of `text`, unless
                // the probe decided the entry or the stream failed; then it starts afresh.
                if (decoded || text.empty()) {
                    stripper = TagStripper();
                    stripped.clear();
                }
                stripper.run(text, text.size(), stripped);
                text = stripped;
            }
            if (is_text_head(text)) {
                out += "--- ";
                out += entry.name;
                out += " ---\n";
                out += text;
                out += '\n';
                text_yielded += text.size();
            }
        }
        pos = data_start + entry.comp_size;
        if (has_descriptor) {
            // CRC and both sizes, after an optional signature. (The ZIP64 form, with
            // 8-byte sizes, belongs to archives far beyond the read limits.)
            pos += has_signature(data, pos, 7, 8) ? 16 : 12;
        }
        if (out.size() > limit || budget_spent || budget.left(text_yielded) == 0) break;
    }
    if (bytes_processed != nullptr) *bytes_processed = budget.spent();
    return out;
}

std::string extract_zip_text(const std::string& path, size_t limit) {
    std::string data;
    if (!read_regular_file(path, limit, data)) return "";
    return extract_zip_text_from_buffer(data, limit);
}

}  // namespace tivra
