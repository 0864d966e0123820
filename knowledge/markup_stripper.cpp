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
// dc:date is set apart, a date field (text:date) inside a sentence is not. A hyphen that
// no line breaks at is written as an element, which gives the hyphen.
struct Separator {
    std::string_view name;         // an element's local name
    char at_start;                 // what its start tag adds (white space or a hyphen), or 0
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
    {"oMath", ' ', ' '}, {"oMathPara", '\n', '\n'},          // a formula in a sentence, or on its own
    {"noBreakHyphen", '-', 0},                               // a hyphen no line breaks at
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
    // The drawing shapes that may hold paragraphs, set apart as a frame is (SVG has shapes
    // of the same names).
    {"rect", '\n', '\n', "draw"}, {"line", '\n', '\n', "draw"}, {"polyline", '\n', '\n', "draw"},
    {"polygon", '\n', '\n', "draw"}, {"regular-polygon", '\n', '\n', "draw"}, {"path", '\n', '\n', "draw"},
    {"circle", '\n', '\n', "draw"}, {"ellipse", '\n', '\n', "draw"}, {"connector", '\n', '\n', "draw"},
    {"caption", '\n', '\n', "draw"}, {"measure", '\n', '\n', "draw"}, {"custom-shape", '\n', '\n', "draw"},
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

// What a byte of text is: a tag's start, a stray tag end or an entity's start, which end
// a run of text; white space; or any other byte.
enum TextByte : uint8_t { kPlain, kStop, kWhite };
constexpr std::array<uint8_t, 256> kTextBytes = [] {
    std::array<uint8_t, 256> kinds{};
    kinds['<'] = kinds['>'] = kinds['&'] = kStop;
    kinds[' '] = kinds['\t'] = kinds['\n'] = kinds['\r'] = kWhite;
    return kinds;
}();

// Whether `c` is white space, or 0 for no separator.
constexpr bool white_or_none(char c) {
    return c == 0 || kTextBytes[static_cast<uint8_t>(c)] == kWhite;
}

// Whether white space `c` may follow `before`, the last byte of the text: a line feed
// follows no other, a tab or a space no white space.
constexpr bool may_follow(char before, char c) {
    return kTextBytes[static_cast<uint8_t>(before)] != kWhite || (before != '\n' && c == '\n');
}

// A local name's key: its last 8 bytes, packed into one number as the name is read. Names
// of up to 8 bytes are told apart by their key and size alone.
constexpr uint64_t add_to_key(uint64_t key, char c) {
    return key << 8 | static_cast<uint8_t>(c);
}
constexpr uint64_t key_of(std::string_view name) {
    uint64_t key = 0;
    for (const char c : name) key = add_to_key(key, c);
    return key;
}

// Where the entry of a name of `key` and `size` is: the top bits of their product with a
// format's multiplier.
constexpr int kSlotBits = 10;
constexpr size_t slot_of(uint64_t key, size_t size, uint64_t multiplier) {
    return static_cast<size_t>(((key ^ uint64_t{size} << 56) * multiplier) >> (64 - kSlotBits));
}

}  // namespace

// A format's names by their keys and sizes, in a table where no two of them share a slot:
// a tag's name is looked up by one multiplication and two loads, and compared with the
// entry of its slot by its key and size, so a tag costs the same whatever its name and
// whether or not it is in a table. Only names longer than a key, names that count with
// one prefix only and a sheet's headers and footers are compared further, out of line. A
// part of properties separates at every tag instead.
struct SeparatorIndex {
    struct Entry {
        uint64_t key = 0;
        uint8_t size = 0;  // the empty entry matches only names of no bytes, and adds nothing
        char at_start = 0;
        char at_end = 0;
        const Separator* checked = nullptr;  // the entry to compare the name with, or null
    };
    uint64_t multiplier = 0;
    std::array<uint8_t, size_t{1} << kSlotBits> slots{};  // where in entries each slot's are
    // [0] is empty; the entries of one key and size (longer names that end alike) are
    // next to each other.
    std::array<Entry, kMostSeparators + 1> entries{};
    size_t count = 0;  // entries[1, count] are names
    bool every_tag = false;
};

namespace {

// Whether no two keys and sizes of `index`'s entries share a slot under `multiplier`.
constexpr bool spreads(const SeparatorIndex& index, uint64_t multiplier) {
    std::array<bool, size_t{1} << kSlotBits> taken{};
    for (size_t i = 1; i <= index.count; ++i) {
        const SeparatorIndex::Entry& e = index.entries[i];
        const SeparatorIndex::Entry& before = index.entries[i - 1];
        if (e.key == before.key && e.size == before.size) continue;
        bool& slot = taken[slot_of(e.key, e.size, multiplier)];
        if (slot) return false;
        slot = true;
    }
    return true;
}

// The index of the given tables; a name in more than one takes its first entry.
constexpr SeparatorIndex make_index(std::initializer_list<std::span<const Separator>> tables) {
    std::array<const Separator*, kMostSeparators> names{};
    size_t count = 0;
    for (const std::span<const Separator> table : tables) {
        for (const Separator& s : table) {
            const auto end = names.begin() + static_cast<ptrdiff_t>(count);
            const auto same = [&](const Separator* n) { return n->name == s.name; };
            if (std::find_if(names.begin(), end, same) == end) names[count++] = &s;
        }
    }
    const auto key_and_size = [](const Separator* s) { return std::pair(key_of(s->name), s->name.size()); };
    std::sort(names.begin(), names.begin() + static_cast<ptrdiff_t>(count),
              [&](const Separator* a, const Separator* b) { return key_and_size(a) < key_and_size(b); });
    SeparatorIndex index;
    index.count = count;
    for (size_t i = 0; i < count; ++i) {
        // A name of up to 8 bytes is its key: only longer ones may end like another. A
        // separator that is not white space (a hyphen) is rare enough to be added out of line.
        const Separator& s = *names[i];
        const bool plain = s.name.size() <= 8 && s.prefix.empty() && !s.header_codes &&
                           white_or_none(s.at_start) && white_or_none(s.at_end);
        index.entries[i + 1] = {key_of(s.name), static_cast<uint8_t>(s.name.size()), s.at_start, s.at_end,
                                plain ? nullptr : &s};
    }
    index.multiplier = 0x9E3779B97F4A7C15u;
    for (int tries = 0; tries < 1000 && !spreads(index, index.multiplier); ++tries)
        index.multiplier = index.multiplier * 6364136223846793005u + 1442695040888963407u;
    for (size_t i = count; i >= 1; --i) {
        const SeparatorIndex::Entry& e = index.entries[i];
        index.slots[slot_of(e.key, e.size, index.multiplier)] = static_cast<uint8_t>(i);
    }
    return index;
}

// The index of a part of properties: every tag separates by a line feed.
constexpr SeparatorIndex make_every_tag_index() {
    SeparatorIndex index;
    index.every_tag = true;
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
static_assert(kMostSeparators < 256, "an entry's place is a byte");
static_assert(std::ranges::all_of(kIndexes, [](const SeparatorIndex& i) { return spreads(i, i.multiplier); }),
              "every name has a slot of its own");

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

// White space is added where it may follow the text's last byte, and not first.
[[gnu::always_inline]] inline void MarkupStripper::add_white(char c) {
    if (out_.size() != start_ && may_follow(out_.back(), c)) out_ += c;
}

// A byte of text, or white space by the rule of add_white.
[[gnu::always_inline]] inline void MarkupStripper::add_char(char c) {
    if (kTextBytes[static_cast<uint8_t>(c)] == kWhite) {
        add_white(c);
    } else {
        out_ += c;
    }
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

// Reads a tag's name, which starts at p, and the rest of the tag. The local name, after
// the last ':', is looked up by its key; the prefix before it matters to the few entries
// that name one.
[[gnu::always_inline]] inline const char* MarkupStripper::read_name(const char* p, const char* end,
                                                                    bool end_tag) {
    const char* const name = p;
    const char* local = p;
    uint64_t key = 0;
    // Names of one or two letters are told without the loop, whose exit costs most for the
    // shortest names.
    if (end - p >= 3 && kNameBytes[static_cast<uint8_t>(p[0])] == kInName) {
        if (kNameBytes[static_cast<uint8_t>(p[1])] == kNameEnd) {
            tag(add_to_key(0, p[0]), {}, std::string_view(p, 1), end_tag);
            return read_tag_rest(p + 1, end);
        }
        if (kNameBytes[static_cast<uint8_t>(p[1])] == kInName &&
            kNameBytes[static_cast<uint8_t>(p[2])] == kNameEnd) {
            tag(add_to_key(add_to_key(0, p[0]), p[1]), {}, std::string_view(p, 2), end_tag);
            return read_tag_rest(p + 2, end);
        }
    }
    for (; p < end; ++p) {
        const uint8_t kind = kNameBytes[static_cast<uint8_t>(*p)];
        if (kind == kNameEnd) break;
        if (kind == kInName) {
            key = add_to_key(key, *p);
        } else {
            key = 0;
            local = p + 1;
        }
    }
    if (p == end) {
        end_tag_ = end_tag;
        name_size_ = prefix_size_ = held_size_ = 0;
        hold_name(name, end);
        state_ = State::kName;
        return end;
    }
    const std::string_view prefix(name, local == name ? 0 : static_cast<size_t>(local - 1 - name));
    tag(key, prefix, std::string_view(local, static_cast<size_t>(p - local)), end_tag);
    return read_tag_rest(p, end);
}

// Reads on in a name that an earlier piece cut, and the rest of its tag.
const char* MarkupStripper::read_rest_of_name(const char* p, const char* end) {
    const char* q = p;
    while (q < end && kNameBytes[static_cast<uint8_t>(*q)] != kNameEnd) ++q;
    hold_name(p, q);
    if (q == end) return end;
    state_ = State::kText;
    const std::string_view local(held_, held_size_);
    const std::string_view prefix(name_head_, std::min(prefix_size_, sizeof name_head_));
    tag(key_of(local), prefix, local, end_tag_);
    return read_tag_rest(q, end);
}

// Keeps the bytes [p, q) of a name that the end of a piece cut: the first bytes of the
// name (room for any prefix an entry asks for, and one byte more, so that a longer one
// matches none), the size of what comes before its last ':', and its local name (as much
// as the longest name in the tables, and one byte more).
void MarkupStripper::hold_name(const char* p, const char* q) {
    for (; p < q; ++p) {
        if (name_size_ < sizeof name_head_) name_head_[name_size_] = *p;
        ++name_size_;
        if (*p == ':') {
            prefix_size_ = name_size_ - 1;
            held_size_ = 0;
        } else {
            hold(p, p + 1);
        }
    }
}

// Reads the rest of a tag from the byte that ended its name.
[[gnu::always_inline]] inline const char* MarkupStripper::read_tag_rest(const char* q, const char* end) {
    if (*q == '>') return q + 1;
    const char* close = tag_end(q + 1, end);
    if (close != nullptr) return close + 1;
    state_ = State::kTag;
    return end;
}

// What the tag of an element adds, by the entry of its local name's key; the few entries
// that ask for more are compared out of line.
[[gnu::always_inline]] inline void MarkupStripper::tag(uint64_t key, std::string_view prefix,
                                                       std::string_view name, bool end_tag) {
    if (separators_.every_tag) {
        add_white('\n');
        return;
    }
    const size_t at = separators_.slots[slot_of(key, name.size(), separators_.multiplier)];
    const SeparatorIndex::Entry& entry = separators_.entries[at];
    if (entry.key != key || entry.size != name.size()) return;
    if (entry.checked != nullptr) {
        checked_tag(at, prefix, name, end_tag);
    } else if (const char s = end_tag ? entry.at_end : entry.at_start) {
        add_white(s);
    }
}

// The tag of a name whose key and size are those of entries[at] and the entries after
// it that share them: it counts when the whole name is one of theirs, with the prefix it
// asks for; a sheet's header or footer is also read for its codes when it ends.
[[gnu::noinline]] void MarkupStripper::checked_tag(size_t at, std::string_view prefix, std::string_view name,
                                                   bool end_tag) {
    const auto& entries = separators_.entries;
    const uint64_t key = entries[at].key;
    for (; at <= separators_.count && entries[at].key == key && entries[at].size == name.size(); ++at) {
        const Separator& known = *entries[at].checked;
        if (known.name != name || (!known.prefix.empty() && known.prefix != prefix)) continue;
        if (known.header_codes) end_header_codes();
        if (const char s = end_tag ? known.at_end : known.at_start) add_char(s);
        if (known.header_codes && !end_tag) header_from_ = out_.size();
        return;
    }
}

// Reads text and the tags that end in this piece from p, with state_ kText, until the
// piece ends or the bytes after an '&' are to be read; gives where reading goes on. White
// space is copied with the text around it where it may follow the byte before it (or
// where it starts the text), and otherwise dropped; a carriage return is a line feed, as
// XML reads line ends.
[[gnu::always_inline]] inline const char* MarkupStripper::read_text(const char* p, const char* end) {
    const char* run = p;  // the text not yet copied
    for (;;) {
        while (p < end && kTextBytes[static_cast<uint8_t>(*p)] == kPlain) ++p;
        if (p < end && kTextBytes[static_cast<uint8_t>(*p)] == kWhite) {
            const char before = p != run ? p[-1] : out_.size() != start_ ? out_.back() : 0;
            if (*p != '\r' && may_follow(before, *p)) {
                ++p;
                continue;
            }
            if (p != run) out_.append(run, static_cast<size_t>(p - run));
            if (*p == '\r' && may_follow(before, '\n')) out_ += '\n';
            run = ++p;
            continue;
        }
        if (p != run) out_.append(run, static_cast<size_t>(p - run));
        if (p == end) return end;
        run = ++p;
        if (p[-1] == '<') {
            p = open_tag(p, end);
            run = p;
        } else if (p[-1] == '&') {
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
        const char32_t c = numeric_reference(name.substr(1));
        if (c < 0x80 && kTextBytes[c] == kWhite) {
            add_white(c == '\r' ? '\n' : static_cast<char>(c));
        } else {
            utf8_encode(c, out_);
        }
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
        return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == 'S' || c == '+' ||
               c == '-';
    };
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] != '&') {
            add_char(codes[i]);
            continue;
        }
        if (++i == codes.size()) break;
        const char code = codes[i];
        if (code == '&') {
            out_ += '&';
        } else if (code == 'L' || code == 'C' || code == 'R') {
            add_white('\t');
        } else if (code == '"') {
            i = std::min(codes.find('"', i + 1), codes.size());
        } else if (is_digit(code)) {
            while (i + 1 < codes.size() && is_digit(codes[i + 1])) ++i;
        } else if (code == 'K') {
            for (size_t n = 0; n < 6 && i + 1 < codes.size() && is_colour(codes[i + 1]); ++n) ++i;
        } else if (!((code >= 'A' && code <= 'Z') || (code >= 'a' && code <= 'z'))) {
            add_char(code);  // not a code: only the '&' is dropped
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
