// The markup stripper: the separator tables that keep words apart, one per format,
// entities, and the walk over a part's markup one byte at a time.
#include "knowledge/markup_stripper.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <span>

#include "core/text.h"
#include "knowledge/extract.h"

namespace tivra {
namespace {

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

// What an element adds where its start tag stands and where its end tag stands, by its
// local name: a line feed before paragraphs and line breaks, a tab or a space for tabs,
// spaces and cells, so that words the document keeps apart stay apart. An element whose
// text is not part of the words around it (a text box, a note, a comment, a formula, a
// field's code, a phonetic reading) is set apart at both ends, as it may sit inside a
// paragraph. Elements inside a word (runs, spans, links, bookmarks, spell-check marks,
// soft hyphens, insertions and deletions, content controls, soft page breaks) are in no
// table, and neither is a name that only begins like one there (pPr, prstClr,
// page-number): they add nothing.
struct Separator {
    std::string_view name;  // an element's local name
    char at_start;          // what its start tag adds, or 0
    char at_end;            // what its end tag adds, or 0
};

// clang-format off
constexpr Separator kWordprocessing[] = {
    {"p", '\n', 0}, {"br", '\n', 0}, {"cr", '\n', 0}, {"tab", '\t', 0}, {"ptab", '\t', 0},
    {"txbxContent", '\n', '\n'},                             // a text box
    // The marks of a note or a comment whose text is in a part of its own.
    {"footnoteReference", ' ', 0}, {"endnoteReference", ' ', 0}, {"commentReference", ' ', 0},
    {"instrText", ' ', ' '}, {"delInstrText", ' ', ' '},     // a field's code, before its result
    {"rt", ' ', ' '},                                        // a phonetic reading
};
constexpr Separator kSpreadsheet[] = {
    {"si", '\n', 0}, {"row", '\n', 0}, {"c", '\t', 0},
    {"f", ' ', ' '},                                         // a cell's formula, before its value
    {"rPh", ' ', ' '},                                       // a phonetic reading
    {"oddHeader", '\n', 0}, {"oddFooter", '\n', 0}, {"evenHeader", '\n', 0}, {"evenFooter", '\n', 0},
    {"firstHeader", '\n', 0}, {"firstFooter", '\n', 0},
    {"author", '\n', 0}, {"comment", '\n', 0}, {"threadedComment", '\n', 0},
    {"definedName", '\n', 0},
    // Where a comment's box is anchored, after its text: cells and offsets.
    {"from", '\n', 0}, {"to", '\n', 0}, {"col", ' ', 0}, {"colOff", ' ', 0}, {"rowOff", ' ', 0},
};
constexpr Separator kDrawing[] = {
    {"p", '\n', 0}, {"br", '\n', 0},
    // A chart's references, number formats and values, each on a line.
    {"f", '\n', 0}, {"formatCode", '\n', 0}, {"v", '\n', 0}, {"pt", '\n', 0},
    {"text", '\n', 0},                                       // a comment on a slide
    // Where a drawing on a sheet is anchored, between the texts of two shapes.
    {"from", '\n', 0}, {"to", '\n', 0}, {"col", ' ', 0}, {"colOff", ' ', 0}, {"row", ' ', 0},
    {"rowOff", ' ', 0},
};
constexpr Separator kOpenDocument[] = {
    {"p", '\n', 0}, {"h", '\n', 0}, {"line-break", '\n', 0}, {"tab", '\t', 0}, {"s", ' ', 0},
    {"note", ' ', ' '},                                      // a note: its citation and body
    {"annotation", ' ', ' '},                                // a comment
    {"creator", ' ', ' '}, {"date", ' ', ' '},               // a comment's or a change's author, date
    {"frame", '\n', '\n'}, {"text-box", '\n', '\n'},
    {"ruby-text", ' ', ' '},                                 // a phonetic reading
};
// clang-format on

constexpr std::span<const Separator> kBodyTables[] = {kWordprocessing, kSpreadsheet, kDrawing, kOpenDocument};

constexpr size_t kLongestName = [] {
    size_t longest = 0;
    for (const std::span<const Separator> table : kBodyTables) {
        for (const Separator& s : table) longest = std::max(longest, s.name.size());
    }
    return longest;
}();
static_assert(kLongestName < 32, "a name's size is a bit of a 32-bit mask");
constexpr size_t kMostSeparators = [] {
    size_t all = 0;
    for (const std::span<const Separator> table : kBodyTables) all += table.size();
    return all;
}();

}  // namespace

// A table sorted by the size of its names, where each size starts, and which sizes of
// name that add something at a start tag, or at an end tag, end in each byte: a name is
// compared only with those of its own size, and only when some of them end in its last
// byte and add something at its kind of tag, so that a tag costs little whatever its
// name. A part of properties separates at every tag instead.
struct SeparatorIndex {
    std::array<Separator, kMostSeparators> sorted;
    size_t size;
    std::array<size_t, kLongestName + 2> first;  // sorted[first[n], first[n + 1]) have size n
    // [0] for start tags, [1] for end tags; bit n: a name of size n ends in this byte.
    std::array<std::array<uint32_t, 256>, 2> sizes_ending_in;
    bool every_tag;

    // What the tag of `name`, an end tag or not, adds.
    char separator_for(std::string_view name, bool end_tag) const;
};

namespace {

// The index of the given tables; a name in more than one takes its first entry.
constexpr SeparatorIndex make_index(std::initializer_list<std::span<const Separator>> tables,
                                    bool every_tag = false) {
    SeparatorIndex index{};
    index.every_tag = every_tag;
    for (const std::span<const Separator> table : tables) {
        for (const Separator& s : table) {
            const auto known = index.sorted.begin() + static_cast<ptrdiff_t>(index.size);
            if (std::find_if(index.sorted.begin(), known,
                             [&](const Separator& k) { return k.name == s.name; }) == known) {
                index.sorted[index.size++] = s;
            }
        }
    }
    const auto used = index.sorted.begin() + static_cast<ptrdiff_t>(index.size);
    std::sort(index.sorted.begin(), used,
              [](const Separator& a, const Separator& b) { return a.name.size() < b.name.size(); });
    for (size_t n = 0, i = 0; n < index.first.size(); ++n) {
        while (i < index.size && index.sorted[i].name.size() < n) ++i;
        index.first[n] = i;
    }
    for (size_t i = 0; i < index.size; ++i) {
        const Separator& s = index.sorted[i];
        const uint8_t last = static_cast<uint8_t>(s.name.back());
        if (s.at_start != 0) index.sizes_ending_in[0][last] |= 1u << s.name.size();
        if (s.at_end != 0) index.sizes_ending_in[1][last] |= 1u << s.name.size();
    }
    return index;
}

// One index per MarkupFormat, in its order.
constexpr SeparatorIndex kIndexes[] = {
    make_index({kWordprocessing}), make_index({kSpreadsheet}),
    make_index({kDrawing}),        make_index({kOpenDocument}),
    make_index({}, true),          make_index({kWordprocessing, kOpenDocument, kSpreadsheet}),
};
static_assert(std::size(kIndexes) == static_cast<size_t>(MarkupFormat::kAny) + 1,
              "one index per MarkupFormat");

// The bytes that end a run of text: a tag's start, a stray tag end and an entity.
constexpr std::array<bool, 256> kTextStop = [] {
    std::array<bool, 256> stop{};
    stop['<'] = stop['>'] = stop['&'] = true;
    return stop;
}();

// What a byte of an element's name is: a part of it, its end (white space, '/' or '>'),
// or the end of its prefix (':').
enum NameByte : uint8_t { kInName, kNameEnd, kPrefixEnd };
constexpr std::array<uint8_t, 256> kNameBytes = [] {
    std::array<uint8_t, 256> kinds{};
    kinds[' '] = kinds['\t'] = kinds['\r'] = kinds['\n'] = kinds['/'] = kinds['>'] = kNameEnd;
    kinds[':'] = kPrefixEnd;
    return kinds;
}();

// Only a ';' among the 9 bytes after an '&' ends an entity.
constexpr size_t kEntityReach = 9;

// The first '>' from p, or null. Most tags are short, so their first bytes are looked
// at in place.
inline const char* tag_end(const char* p, const char* end) {
    for (const char* near = p + std::min<ptrdiff_t>(end - p, 16); p < near; ++p) {
        if (*p == '>') return p;
    }
    return static_cast<const char*>(std::memchr(p, '>', static_cast<size_t>(end - p)));
}

}  // namespace

inline char SeparatorIndex::separator_for(std::string_view name, bool end_tag) const {
    if (every_tag) return '\n';
    if (name.empty() || name.size() > kLongestName ||
        (sizes_ending_in[end_tag][static_cast<uint8_t>(name.back())] & (1u << name.size())) == 0) {
        return 0;
    }
    for (size_t i = first[name.size()]; i < first[name.size() + 1]; ++i) {
        // Compared in place from the last byte, the one the names of a size differ in most.
        const Separator& known = sorted[i];
        if (std::equal(known.name.rbegin(), known.name.rend(), name.rbegin())) {
            return end_tag ? known.at_end : known.at_start;
        }
    }
    return 0;
}

MarkupFormat markup_format_of_part(std::string_view path) {
    const std::string lower = ascii_lowercase(path);
    const std::string_view name = std::string_view(lower).substr(lower.rfind('/') + 1);
    auto starts = [&](std::string_view s) { return lower.starts_with(s); };
    auto holds = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
    if (starts("docprops/") || starts("customxml/") || lower.ends_with(".rels") || name == "meta.xml" ||
        name == "settings.xml" || name == "websettings.xml" || name == "manifest.xml" ||
        name == "[content_types].xml") {
        return MarkupFormat::kProperties;
    }
    if (holds("/charts/") || holds("/drawings/") || holds("/diagrams/") || starts("ppt/")) {
        return MarkupFormat::kDrawing;
    }
    if (starts("word/")) return MarkupFormat::kWordprocessing;
    if (starts("xl/")) return MarkupFormat::kSpreadsheet;
    if (name == "content.xml" || name == "styles.xml") return MarkupFormat::kOpenDocument;
    return MarkupFormat::kAny;
}

MarkupStripper::MarkupStripper(std::string& out, MarkupFormat format)
    : out_(out), start_(out.size()), separators_(kIndexes[static_cast<size_t>(format)]) {}

// A line feed is added unless the text is empty or ends with one; a tab or a space
// unless the text is empty or ends with white space.
[[gnu::always_inline]] inline void MarkupStripper::separate(char separator) {
    if (separator == 0 || out_.size() == start_) return;
    const char last = out_.back();
    if (last == '\n' || (separator != '\n' && (last == '\t' || last == ' '))) return;
    out_ += separator;
}

// Reads a tag from the byte after its '<': an end tag's '/', then its name; a comment,
// CDATA section or processing instruction ('!', '?') is skipped to its end. Gives where
// the text goes on, or the end of the piece when it comes first, and then state_ tells
// what is left to read.
[[gnu::always_inline]] inline const char* MarkupStripper::open_tag(const char* p, const char* end) {
    if (p == end) {
        state_ = State::kTagOpen;
        return end;
    }
    if (*p == '!' || *p == '?') {
        const char* close = tag_end(p, end);
        state_ = close == nullptr ? State::kTag : State::kText;
        return close == nullptr ? end : close + 1;
    }
    end_tag_ = *p == '/';
    return read_name(end_tag_ ? p + 1 : p, end);
}

// Reads a tag's name, or what is left of it when an earlier piece held its start, and
// the rest of the tag. Only the local name, after the last ':', is kept and looked up.
[[gnu::always_inline]] inline const char* MarkupStripper::read_name(const char* p, const char* end) {
    const char* local = p;
    const char* q = p;
    for (; q < end; ++q) {
        const uint8_t kind = kNameBytes[static_cast<uint8_t>(*q)];
        if (kind == kNameEnd) break;
        if (kind == kPrefixEnd) local = q + 1;
    }
    if (local != p) held_size_ = 0;  // what was held was a prefix
    if (q == end) {
        hold(local, q);
        state_ = State::kName;
        return end;
    }
    const std::string_view name =
        held_size_ == 0 ? std::string_view(local, static_cast<size_t>(q - local)) : hold(local, q);
    separate(separators_.separator_for(name, end_tag_));
    state_ = State::kText;
    if (*q == '>') return q + 1;
    const char* close = tag_end(q + 1, end);
    if (close != nullptr) return close + 1;
    state_ = State::kTag;
    return end;
}

// Everything this calls is compiled into it, so that a tag costs no call: markup of
// short tags is mostly tags.
[[gnu::flatten]] void MarkupStripper::feed(std::string_view piece) {
    static_assert(kLongestName + 1 <= kHeldBytes && kEntityReach <= kHeldBytes);
    const char* p = piece.data();
    const char* const end = p + piece.size();
    while (p < end) {
        if (state_ != State::kText) {
            p = read_markup(p, end);
            continue;
        }
        const char* q = p;
        while (q < end && !kTextStop[static_cast<uint8_t>(*q)]) ++q;
        if (q != p) out_.append(p, static_cast<size_t>(q - p));
        if (q == end) return;
        p = q + 1;
        held_size_ = 0;
        if (*q == '<') {
            p = open_tag(p, end);
        } else if (*q == '&') {
            state_ = State::kEntity;
        }  // a stray '>' is dropped
    }
}

// Reads on in a tag or the bytes after an '&' that an earlier piece cut, from p; gives
// where the text goes on, or the end of the piece when it comes first.
const char* MarkupStripper::read_markup(const char* p, const char* end) {
    switch (state_) {
        case State::kText:
            return p;
        case State::kTagOpen:
            return open_tag(p, end);
        case State::kName:
            return read_name(p, end);
        case State::kTag: {
            const char* close = tag_end(p, end);
            if (close == nullptr) return end;
            state_ = State::kText;
            return close + 1;
        }
        case State::kEntity: {
            // The ';' must be among the kEntityReach bytes after the '&', of which the
            // pieces before this one held held_size_.
            const size_t reach = std::min(static_cast<size_t>(end - p), kEntityReach - held_size_);
            const char* semi = static_cast<const char*>(std::memchr(p, ';', reach));
            if (semi != nullptr) {
                add_entity(held_size_ == 0 ? std::string_view(p, static_cast<size_t>(semi - p))
                                           : hold(p, semi));
                state_ = State::kText;
                return semi + 1;
            }
            if (held_size_ + reach < kEntityReach) {
                hold(p, end);
                return end;
            }
            no_entity();
            return p;  // read next, as text
        }
    }
    return p;
}

void MarkupStripper::add_entity(std::string_view name) {
    if (name == "amp") {
        out_ += '&';
    } else if (name == "lt") {
        out_ += '<';
    } else if (name == "gt") {
        out_ += '>';
    } else if (name == "quot") {
        out_ += '"';
    } else if (name == "apos") {
        out_ += '\'';
    } else if (!name.empty() && name[0] == '#') {
        utf8_encode(numeric_reference(name.substr(1)), out_);
    } else {
        out_ += '?';
    }
}

// An '&' without an entity after it: the '&' is copied, and the bytes after it that
// earlier pieces held are read again, as text. They hold no ';', so an '&' among them
// cannot fail within them: this goes one level deep at most.
void MarkupStripper::no_entity() {
    char held[kEntityReach];
    const size_t size = held_size_;
    std::memcpy(held, held_, size);
    held_size_ = 0;
    out_ += '&';
    state_ = State::kText;
    feed(std::string_view(held, size));
}

std::string strip_xml_tags(std::string_view xml, MarkupFormat format) {
    std::string out;
    out.reserve(xml.size());
    MarkupStripper stripper(out, format);
    stripper.feed(xml);
    stripper.finish();
    return out;
}

}  // namespace tivra
