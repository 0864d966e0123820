// The markup stripper: the separator table that keeps words apart, entities, and the
// walk over a part's markup one byte at a time.
#include "knowledge/markup_stripper.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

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

// What an element adds to the text before itself, told by its whole name: a line feed
// before the paragraphs and line breaks, a tab or a space for the tabs, spaces and cells
// of WordprocessingML (w:), DrawingML (a:), OpenDocument (text:) and SpreadsheetML (a
// shared string si, a sheet's row and cell c), so that words the document keeps apart
// stay apart. Any other element adds nothing, also one whose name only begins like these
// (w:pPr, a:prstClr, text:page-number), and so do end tags, comments, CDATA sections and
// processing instructions, whose names start with '/', '!' or '?'.
struct Separator {
    std::string_view name;
    char separator;
};
// clang-format off
constexpr Separator kSeparators[] = {
    // WordprocessingML
    {"w:p", '\n'}, {"w:br", '\n'}, {"w:cr", '\n'}, {"w:tab", '\t'},
    // DrawingML
    {"a:p", '\n'}, {"a:br", '\n'},
    // OpenDocument
    {"text:p", '\n'}, {"text:h", '\n'}, {"text:line-break", '\n'}, {"text:tab", '\t'}, {"text:s", ' '},
    // SpreadsheetML
    {"si", '\n'}, {"row", '\n'}, {"c", '\t'},
};
// clang-format on
constexpr size_t kLongestName = [] {
    size_t longest = 0;
    for (const Separator& s : kSeparators) longest = std::max(longest, s.name.size());
    return longest;
}();
static_assert(kLongestName < 16, "a name's size is a bit of a 16-bit mask");

// kSeparators sorted by the size of their names, where each size starts, and which sizes
// of name end in each byte: a name is compared only with those of its own size, and only
// when some of them end in its last byte, so that a tag costs little whatever its name.
struct SeparatorIndex {
    std::array<Separator, std::size(kSeparators)> sorted;
    std::array<size_t, kLongestName + 2> first;  // sorted[first[n], first[n + 1]) have size n
    std::array<uint16_t, 256> sizes_ending_in;   // bit n: a name of size n ends in this byte
};
constexpr SeparatorIndex kSeparatorIndex = [] {
    SeparatorIndex index{};
    std::copy(std::begin(kSeparators), std::end(kSeparators), index.sorted.begin());
    std::sort(index.sorted.begin(), index.sorted.end(),
              [](const Separator& a, const Separator& b) { return a.name.size() < b.name.size(); });
    for (size_t n = 0, i = 0; n < index.first.size(); ++n) {
        while (i < index.sorted.size() && index.sorted[i].name.size() < n) ++i;
        index.first[n] = i;
    }
    for (const Separator& s : kSeparators)
        index.sizes_ending_in[static_cast<uint8_t>(s.name.back())] |=
            static_cast<uint16_t>(1u << s.name.size());
    return index;
}();

char separator_for(std::string_view name) {
    const SeparatorIndex& index = kSeparatorIndex;
    if (name.empty() || name.size() > kLongestName ||
        (index.sizes_ending_in[static_cast<uint8_t>(name.back())] & (1u << name.size())) == 0) {
        return 0;
    }
    for (size_t i = index.first[name.size()]; i < index.first[name.size() + 1]; ++i) {
        // Compared in place from the last byte, the one the names of a size differ in most.
        const std::string_view known = index.sorted[i].name;
        if (std::equal(known.rbegin(), known.rend(), name.rbegin())) return index.sorted[i].separator;
    }
    return 0;
}

// The bytes that end a run of text: a tag's start, a stray tag end and an entity.
constexpr std::array<bool, 256> kTextStop = [] {
    std::array<bool, 256> stop{};
    stop['<'] = stop['>'] = stop['&'] = true;
    return stop;
}();

// The bytes that end an element's name: white space, '/' and '>'.
constexpr std::array<bool, 256> kNameEnd = [] {
    std::array<bool, 256> end{};
    end[' '] = end['\t'] = end['\r'] = end['\n'] = end['/'] = end['>'] = true;
    return end;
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

void MarkupStripper::feed(std::string_view piece) {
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
            p = read_tag(p, end);
        } else if (*q == '&') {
            state_ = State::kEntity;
        }  // a stray '>' is dropped
    }
}

// Reads a tag from its name, or from what is left of the name when an earlier piece
// held its start: gives where the text goes on, or the end of the piece when it comes
// first, and then state_ tells what is left to read.
inline const char* MarkupStripper::read_tag(const char* p, const char* end) {
    const char* q = p;
    while (q < end && !kNameEnd[static_cast<uint8_t>(*q)]) ++q;
    if (q == end) {
        hold(p, q);
        state_ = State::kName;
        return end;
    }
    separate(separator_for(held_size_ == 0 ? std::string_view(p, static_cast<size_t>(q - p)) : hold(p, q)));
    state_ = State::kText;
    if (*q == '>') return q + 1;
    const char* close = tag_end(q + 1, end);
    if (close != nullptr) return close + 1;
    state_ = State::kTag;
    return end;
}

// Reads on in a tag's name, the rest of a tag or the bytes after an '&' that an earlier
// piece cut, from p; gives where the text goes on, or the end of the piece when it comes
// first.
const char* MarkupStripper::read_markup(const char* p, const char* end) {
    switch (state_) {
        case State::kText:
            return p;
        case State::kName:
            return read_tag(p, end);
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

// A line feed is added unless the text is empty or ends with one; a tab or a space
// unless the text is empty or ends with white space.
void MarkupStripper::separate(char separator) {
    if (separator == 0 || out_.size() == start_) return;
    const char last = out_.back();
    if (last == '\n' || (separator != '\n' && (last == '\t' || last == ' '))) return;
    out_ += separator;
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

std::string strip_xml_tags(std::string_view xml) {
    std::string out;
    out.reserve(xml.size());
    MarkupStripper stripper(out);
    stripper.feed(xml);
    stripper.finish();
    return out;
}

}  // namespace tivra
