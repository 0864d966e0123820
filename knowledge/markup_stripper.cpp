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
// field's code, a phonetic reading, an image's title) is set apart at both ends, as it
// may sit inside a paragraph. Elements inside a word (runs, spans, links, bookmarks,
// fields, spell-check marks, soft hyphens, insertions and deletions, content controls,
// soft page breaks) are in no table, and neither is a name that only begins like one
// there (pPr, prstClr, page-number): they add nothing. A name that another vocabulary of
// the same format also uses for something inline names its prefix: a comment's
// dc:date is set apart, a date field (text:date) inside a sentence is not.
struct Separator {
    std::string_view name;         // an element's local name
    char at_start;                 // what its start tag adds, or 0
    char at_end;                   // what its end tag adds, or 0
    std::string_view prefix = {};  // the only prefix it counts with, when not empty
    bool header_codes = false;     // a sheet's header or footer, whose text holds codes
};

// clang-format off
constexpr Separator kWordprocessing[] = {
    {"p", '\n', 0}, {"br", '\n', 0}, {"cr", '\n', 0}, {"tab", '\t', 0}, {"ptab", '\t', 0},
    {"txbxContent", '\n', '\n'},                             // a text box
    {"drawing", '\n', '\n'},                                 // an image or a shape, with its text
    // The marks of a note or a comment whose text is in a part of its own.
    {"footnoteReference", ' ', 0}, {"endnoteReference", ' ', 0}, {"commentReference", ' ', 0},
    {"instrText", ' ', ' '}, {"delInstrText", ' ', ' '},     // a field's code, before its result
    {"rt", ' ', ' '},                                        // a phonetic reading
    {"num", ' ', ' '}, {"den", ' ', ' '},                    // a fraction's numerator, denominator
};
constexpr Separator kSpreadsheet[] = {
    {"si", '\n', 0}, {"row", '\n', 0}, {"c", '\t', 0},
    {"f", ' ', ' '},                                         // a cell's formula, before its value
    {"rPh", ' ', ' '},                                       // a phonetic reading
    {"oddHeader", '\n', 0, {}, true}, {"oddFooter", '\n', 0, {}, true},
    {"evenHeader", '\n', 0, {}, true}, {"evenFooter", '\n', 0, {}, true},
    {"firstHeader", '\n', 0, {}, true}, {"firstFooter", '\n', 0, {}, true},
    {"author", '\n', 0}, {"comment", '\n', 0}, {"threadedComment", '\n', 0},
    {"definedName", '\n', 0},
    // The formulas of a data validation and of a conditional format, after the last cell.
    {"formula", ' ', ' '}, {"formula1", ' ', ' '}, {"formula2", ' ', ' '}, {"sqref", ' ', ' '},
    {"cell", '\t', 0},                                       // a cached cell of a linked workbook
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
    {"num", ' ', ' '}, {"den", ' ', ' '},                    // a fraction's numerator, denominator
};
constexpr Separator kOpenDocument[] = {
    {"p", '\n', 0}, {"h", '\n', 0}, {"line-break", '\n', 0}, {"tab", '\t', 0}, {"s", ' ', 0},
    {"note", ' ', ' '},                                      // a note: its citation and body
    {"annotation", ' ', ' '},                                // a comment
    // A comment's or a change's author and date (text:creator and text:date are fields).
    {"creator", ' ', ' ', "dc"}, {"date", ' ', ' ', "dc"},
    {"frame", '\n', '\n'}, {"text-box", '\n', '\n'},
    {"ruby-text", ' ', ' '},                                 // a phonetic reading
    {"index-title-template", '\n', '\n'},                    // an index's or a table of contents' title
    // An image's title and description, and a chart's cell ranges (text:title is a field).
    {"title", ' ', ' ', "svg"}, {"desc", ' ', ' ', "svg"},
    // A formula's identifiers, numbers, operators and texts.
    {"mi", ' ', ' '}, {"mn", ' ', ' '}, {"mo", ' ', ' '}, {"mtext", ' ', ' '}, {"ms", ' ', ' '},
};
constexpr Separator kHwp[] = {
    {"p", '\n', 0}, {"lineBreak", '\n', 0}, {"tab", '\t', 0},
    {"nbSpace", ' ', 0}, {"fwSpace", ' ', 0},                // a non-breaking and a fixed-width space
};
// clang-format on

constexpr std::span<const Separator> kAllTables[] = {kWordprocessing, kSpreadsheet, kDrawing, kOpenDocument,
                                                     kHwp};

constexpr size_t kLongestName = [] {
    size_t longest = 0;
    for (const std::span<const Separator> table : kAllTables) {
        for (const Separator& s : table) longest = std::max(longest, s.name.size());
    }
    return longest;
}();
static_assert(kLongestName < 32, "a name's size is a bit of a 32-bit mask");
constexpr size_t kLongestPrefix = [] {
    size_t longest = 0;
    for (const std::span<const Separator> table : kAllTables) {
        for (const Separator& s : table) longest = std::max(longest, s.prefix.size());
    }
    return longest;
}();
constexpr size_t kMostSeparators = [] {
    size_t all = 0;
    for (const std::span<const Separator> table : kAllTables) all += table.size();
    return all;
}();

// Names are found by their size and last byte, hashed into one of kBuckets.
constexpr size_t kBuckets = 256;
constexpr size_t bucket_of(size_t size, uint8_t last) {
    return (size * 23 + last) % kBuckets;
}

// Stands for "compare the name with its entry" among the separators of one-letter names.
constexpr char kCompare = 1;
static_assert(
    [] {
        for (const std::span<const Separator> table : kAllTables) {
            for (const Separator& s : table) {
                if (s.at_start == kCompare || s.at_end == kCompare) return false;
            }
        }
        return true;
    }(),
    "no separator is kCompare");

}  // namespace

// The names of a format's tables in buckets by their size and last byte, and which sizes
// of name that add something at a start tag, or at an end tag, end in each byte. A tag
// whose name's size and last byte match no name adds nothing after one look; one that
// does is compared with the names of its bucket only, those of the same size and last
// byte (one, or two such as oddHeader and oddFooter), so that a tag costs the same
// whatever its name and however many names share its size. A one-letter name is told by
// one look, whether or not it is in the tables. A part of properties separates at every
// tag instead.
struct SeparatorIndex {
    std::array<Separator, kMostSeparators> sorted;  // by bucket
    size_t size;
    std::array<uint8_t, kBuckets> bucket_first;  // sorted[bucket_first[b]] is the first in bucket b
    // [0] for start tags, [1] for end tags; bit n: a name of size n ends in this byte.
    std::array<std::array<uint32_t, 256>, 2> sizes_ending_in;
    // What the tags of one-letter names add, by their letter: [0] for start tags, [1] for
    // end tags; kCompare for an entry that asks for a prefix or reads a header's codes.
    std::array<std::array<char, 256>, 2> one_letter;
    bool every_tag;

    // Whether the tag of `name` may add something, after one look; find() tells what.
    bool may_add(std::string_view name, bool end_tag) const {
        return every_tag ||
               (name.size() - 1 < kLongestName &&
                (sizes_ending_in[end_tag][static_cast<uint8_t>(name.back())] & (1u << name.size())) != 0);
    }
    // The entry of `name`, or null.
    const Separator* find(std::string_view name) const;
};

namespace {

// The index of the given tables; a name in more than one takes its first entry.
constexpr SeparatorIndex make_index(std::initializer_list<std::span<const Separator>> tables) {
    SeparatorIndex index{};
    for (const std::span<const Separator> table : tables) {
        for (const Separator& s : table) {
            const auto known = index.sorted.begin() + static_cast<ptrdiff_t>(index.size);
            if (std::find_if(index.sorted.begin(), known,
                             [&](const Separator& k) { return k.name == s.name; }) == known) {
                index.sorted[index.size++] = s;
            }
        }
    }
    const auto bucket = [](const Separator& s) {
        return bucket_of(s.name.size(), static_cast<uint8_t>(s.name.back()));
    };
    const auto used = index.sorted.begin() + static_cast<ptrdiff_t>(index.size);
    std::sort(index.sorted.begin(), used,
              [&](const Separator& a, const Separator& b) { return bucket(a) < bucket(b); });
    for (size_t i = 0; i < index.size; ++i) {
        const Separator& s = index.sorted[i];
        if (i == 0 || bucket(index.sorted[i - 1]) != bucket(s))
            index.bucket_first[bucket(s)] = static_cast<uint8_t>(i);
        const uint8_t last = static_cast<uint8_t>(s.name.back());
        if (s.at_start != 0 || s.header_codes) index.sizes_ending_in[0][last] |= 1u << s.name.size();
        if (s.at_end != 0 || s.header_codes) index.sizes_ending_in[1][last] |= 1u << s.name.size();
        if (s.name.size() == 1) {
            const bool plain = s.prefix.empty() && !s.header_codes;
            index.one_letter[0][last] = plain ? s.at_start : kCompare;
            index.one_letter[1][last] = plain ? s.at_end : kCompare;
        }
    }
    return index;
}

// The index of a part of properties: every tag separates by a line feed.
constexpr SeparatorIndex make_every_tag_index() {
    SeparatorIndex index{};
    index.every_tag = true;
    for (auto& letters : index.one_letter) letters.fill('\n');
    return index;
}

// One index per MarkupFormat, in its order.
constexpr SeparatorIndex kIndexes[] = {
    make_index({kWordprocessing}),
    make_index({kSpreadsheet}),
    make_index({kDrawing}),
    make_index({kOpenDocument}),
    make_every_tag_index(),
    make_index({kWordprocessing, kOpenDocument, kSpreadsheet, kDrawing}),
    make_index({kHwp}),
};
static_assert(std::size(kIndexes) == static_cast<size_t>(MarkupFormat::kHwp) + 1,
              "one index per MarkupFormat");
static_assert(kMostSeparators < 256, "a bucket's start is a byte");
static_assert(
    [] {
        for (const SeparatorIndex& index : kIndexes) {
            for (size_t i = 0; i + 1 < index.size; ++i) {
                const std::string_view a = index.sorted[i].name;
                const std::string_view b = index.sorted[i + 1].name;
                const bool same_bucket = bucket_of(a.size(), static_cast<uint8_t>(a.back())) ==
                                         bucket_of(b.size(), static_cast<uint8_t>(b.back()));
                if (same_bucket && (a.size() != b.size() || a.back() != b.back())) return false;
            }
        }
        return true;
    }(),
    "the names of a bucket share their size and last byte: pick another multiplier in bucket_of");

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

// The names of `name`'s bucket share its size and last byte, and no other names are there.
const Separator* SeparatorIndex::find(std::string_view name) const {
    for (size_t i = bucket_first[bucket_of(name.size(), static_cast<uint8_t>(name.back()))];
         i < size && sorted[i].name.size() == name.size() && sorted[i].name.back() == name.back(); ++i) {
        if (sorted[i].name == name) return &sorted[i];
    }
    return nullptr;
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
    if (starts("contents/")) return MarkupFormat::kHwp;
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
// what is left to read; state_ is stored only then, as most tags end in their piece.
[[gnu::always_inline]] inline const char* MarkupStripper::open_tag(const char* p, const char* end) {
    if (p == end) {
        state_ = State::kTagOpen;
        return end;
    }
    if (*p == '!' || *p == '?') {
        const char* close = tag_end(p, end);
        if (close != nullptr) return close + 1;
        state_ = State::kTag;
        return end;
    }
    // Two calls rather than one whose start depends on the '/': where the name starts is then
    // known before the byte is read, so that reading a tag does not wait for the one before.
    if (*p == '/') return read_name(p + 1, end, true);
    return read_name(p, end, false);
}

// Whether the name or local name at p has one letter: such names are told without the
// loop over the name, whose exit costs most for the shortest names.
[[gnu::always_inline]] inline bool one_letter_name(const char* p, const char* end) {
    return end - p >= 2 && kNameBytes[static_cast<uint8_t>(p[0])] == kInName &&
           kNameBytes[static_cast<uint8_t>(p[1])] == kNameEnd;
}

// The end of the name that starts at p (the first white space, '/' or '>', or the end
// of the piece); `local` is left where its local name starts, after its last ':'.
[[gnu::always_inline]] inline const char* name_end(const char* p, const char* end, const char*& local) {
    local = p;
    for (;;) {
        while (p < end && kNameBytes[static_cast<uint8_t>(*p)] == kInName) ++p;
        if (p == end || kNameBytes[static_cast<uint8_t>(*p)] == kNameEnd) return p;
        local = ++p;
        if (one_letter_name(p, end)) return p + 1;
    }
}

// Reads a tag's name, which starts at p, and the rest of the tag. The local name, after
// the last ':', is looked up; the prefix before it matters to the few entries that name
// one.
[[gnu::always_inline]] inline const char* MarkupStripper::read_name(const char* p, const char* end,
                                                                    bool end_tag) {
    if (one_letter_name(p, end)) {
        tag({}, std::string_view(p, 1), end_tag);
        return read_tag_rest(p + 1, end);
    }
    const char* local = nullptr;
    const char* const q = name_end(p, end, local);
    if (q == end) {
        end_tag_ = end_tag;
        held_size_ = 0;
        prefix_size_ = 0;
        return hold_name(p, local, q);
    }
    tag(std::string_view(p, local == p ? 0 : static_cast<size_t>(local - 1 - p)),
        std::string_view(local, static_cast<size_t>(q - local)), end_tag);
    return read_tag_rest(q, end);
}

// Reads on in a name that an earlier piece cut, and the rest of its tag.
const char* MarkupStripper::read_rest_of_name(const char* p, const char* end) {
    const char* local = nullptr;
    const char* const q = name_end(p, end, local);
    hold_name(p, local, q);
    if (q == end) return end;
    state_ = State::kText;
    tag(std::string_view(prefix_, std::min(prefix_size_, kPrefixBytes)), std::string_view(held_, held_size_),
        end_tag_);
    return read_tag_rest(q, end);
}

// Keeps the bytes [p, q) of a name, whose local name starts at `local`, for the piece
// after this one; gives the end of the piece.
const char* MarkupStripper::hold_name(const char* p, const char* local, const char* q) {
    if (local != p) hold_prefix(std::string_view(p, static_cast<size_t>(local - 1 - p)));
    hold(local, q);
    state_ = State::kName;
    return q;
}

// Reads the rest of a tag from the byte that ended its name.
[[gnu::always_inline]] inline const char* MarkupStripper::read_tag_rest(const char* q, const char* end) {
    if (*q == '>') return q + 1;
    const char* close = tag_end(q + 1, end);
    if (close != nullptr) return close + 1;
    state_ = State::kTag;
    return end;
}

void MarkupStripper::hold_prefix(std::string_view rest) {
    const auto append = [this](std::string_view bytes) {
        if (prefix_size_ < kPrefixBytes) {
            std::memcpy(prefix_ + prefix_size_, bytes.data(), std::min(bytes.size(), kPrefixBytes - prefix_size_));
        }
        prefix_size_ += bytes.size();
    };
    if (prefix_size_ > 0) append(":");
    append({held_, held_size_});
    append(rest);
    held_size_ = 0;
}

// What the tag of an element adds, by its table's entry. A one-letter name is told by
// one look; other names, and the few entries that ask for more, are looked up out of
// line when their size and last byte match a name that adds something.
[[gnu::always_inline]] inline void MarkupStripper::tag(std::string_view prefix, std::string_view name,
                                                       bool end_tag) {
    if (name.size() == 1) {
        const char separator = separators_.one_letter[end_tag][static_cast<uint8_t>(name[0])];
        if (separator != kCompare) {
            separate(separator);
            return;
        }
    }
    if (separators_.may_add(name, end_tag)) look_up_tag(prefix, name, end_tag);
}

// The tag of a name that may add something, by its entry. An entry may count only with
// its prefix; a sheet's header or footer is also read for its codes when it ends.
[[gnu::noinline]] void MarkupStripper::look_up_tag(std::string_view prefix, std::string_view name,
                                                   bool end_tag) {
    if (separators_.every_tag) {
        separate('\n');
        return;
    }
    const Separator* known = separators_.find(name);
    if (known == nullptr || (!known->prefix.empty() && known->prefix != prefix)) return;
    if (known->header_codes) end_header_codes();
    separate(end_tag ? known->at_end : known->at_start);
    if (known->header_codes && !end_tag) header_from_ = out_.size();
}

// Reads text and the tags that end in this piece from p, with state_ kText, until the
// piece ends or the bytes after an '&' are to be read; gives where reading goes on.
[[gnu::always_inline]] inline const char* MarkupStripper::read_text(const char* p, const char* end) {
    for (;;) {
        const char* q = p;
        while (q < end && !kTextStop[static_cast<uint8_t>(*q)]) ++q;
        if (q != p) out_.append(p, static_cast<size_t>(q - p));
        if (q == end) return end;
        p = q + 1;
        if (*q == '<') {
            p = open_tag(p, end);
        } else if (*q == '&') {
            held_size_ = 0;
            state_ = State::kEntity;
            return p;
        }  // a stray '>' is dropped
    }
}

// Everything this calls is compiled into it, so that a tag costs no call: markup of
// short tags is mostly tags. Its start is aligned to a cache line, so that the speed of
// its loops does not change with where it is linked.
[[gnu::flatten, gnu::aligned(64)]] void MarkupStripper::feed(std::string_view piece) {
    static_assert(kLongestName + 1 <= kHeldBytes && kEntityReach <= kHeldBytes);
    static_assert(kLongestPrefix + 1 <= kPrefixBytes);
    const char* p = piece.data();
    const char* const end = p + piece.size();
    while (p < end) p = state_ == State::kText ? read_text(p, end) : read_markup(p, end);
}

// Reads on in a tag or the bytes after an '&' that an earlier piece cut, from p; gives
// where the text goes on, or the end of the piece when it comes first.
const char* MarkupStripper::read_markup(const char* p, const char* end) {
    switch (state_) {
        case State::kText:
            return p;
        case State::kTagOpen:
            state_ = State::kText;
            return open_tag(p, end);
        case State::kName:
            return read_rest_of_name(p, end);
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

// The text of a sheet's header or footer, from header_from_ on, without its codes: the
// sections (&L, &C, &R) are set apart by a tab and "&&" is an '&'. Every other code gives
// nothing: a font ("&\"name,style\""), a size ("&12"), a colour (&K and six characters)
// and the letters of page numbers, dates, times, names, pictures and styles.
void MarkupStripper::end_header_codes() {
    if (header_from_ == kNoHeader) return;
    const size_t from = std::min(header_from_, out_.size());
    header_from_ = kNoHeader;
    const std::string codes = out_.substr(from);
    out_.resize(from);
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto is_colour = [&](char c) {
        return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == 'S' || c == '+' || c == '-';
    };
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] != '&') {
            out_ += codes[i];
            continue;
        }
        if (++i == codes.size()) break;
        const char code = codes[i];
        if (code == '&') {
            out_ += '&';
        } else if (code == 'L' || code == 'C' || code == 'R') {
            separate('\t');
        } else if (code == '"') {
            i = std::min(codes.find('"', i + 1), codes.size());
        } else if (is_digit(code)) {
            while (i + 1 < codes.size() && is_digit(codes[i + 1])) ++i;
        } else if (code == 'K') {
            for (size_t n = 0; n < 6 && i + 1 < codes.size() && is_colour(codes[i + 1]); ++n) ++i;
        } else if (!((code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z'))) {
            out_ += code;  // not a code: only the '&' is dropped
        }
    }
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
