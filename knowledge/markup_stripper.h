// The streaming markup stripper of the office formats' XML parts: markup in, text out,
// in pieces of any size, with the words that the document keeps apart kept apart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tivra {

// The kind of markup a part holds, which tells what its elements add between words.
enum class MarkupFormat {
    kWordprocessing,  // the word/ parts of a .docx
    kSpreadsheet,     // the xl/ parts of an .xlsx
    kDrawing,         // slides (ppt/), and every format's charts, drawings and diagrams
    kOpenDocument,    // content.xml and styles.xml of an OpenDocument file
    kProperties,      // document properties, settings and metadata: no body text
    kAny,             // any other XML: what the four body formats separate, together
    kHwp,             // the sections of the ZIP form of HWP (Contents/)
};

// The format of the archive part at `path` (its name in the archive), told by its folder
// and its file name, in any case.
MarkupFormat markup_format_of_part(std::string_view path);

struct SeparatorIndex;

// Turns markup into text as it arrives, in pieces of any size, looking at each byte once
// (but for the bytes after an '&' that starts no entity, which are read again as text: 9
// at most). A tag runs from its '<' to the next '>' (a '<' inside it starts nothing) and
// is dropped. What a start or end tag adds where it stands (a line feed, a tab, a space,
// a hyphen or nothing) is told by the element's local name, the part after its prefix, in the
// table of the markup's format; a few names count only with the prefix their vocabulary
// is written with (a comment's dc:date is not a date field). In a part of properties
// every start and end tag separates. A name cut off by the end of the markup adds
// nothing, and so do comments, CDATA sections and processing instructions. A stray '>'
// is dropped. An '&' with a ';' among the 9 bytes after it is an entity: the five named
// ones and numeric character references become their characters, any other name gives
// '?'. Otherwise the '&' is copied and the bytes after it are read as text. The text of
// a sheet's header or footer is read for its codes when the element ends: the sections
// (&L, &C, &R) are set apart, "&&" is an '&', and every other code gives nothing. What a
// tag adds never comes first, and whatever gives white space (the markup's text, a tag or
// an entity), no line feed follows another and no tab or space follows white space; a
// carriage return is read as a line feed.
class MarkupStripper {
public:
    // Appends the text to `out`; the text starts at out's end as it is now.
    MarkupStripper(std::string& out, MarkupFormat format);

    void feed(std::string_view piece);
    // The markup has ended: an '&' still waiting for its ';' is copied, and a header or
    // footer that did not end is read for its codes.
    void finish() {
        while (state_ == State::kEntity) no_entity();
        end_header_codes();
    }

private:
    // Room for the longest local name of the separator tables and one byte more.
    static constexpr size_t kHeldBytes = 32;
    // Room for the longest prefix an entry asks for and one byte more.
    static constexpr size_t kPrefixBytes = 8;
    static constexpr size_t kNoHeader = static_cast<size_t>(-1);

    // kTagOpen: after a '<'; kName: in an element's name; kTag: in the rest of a tag.
    enum class State { kText, kTagOpen, kName, kTag, kEntity };

    const char* open_tag(const char* p, const char* end);
    const char* read_name(const char* p, const char* end, bool end_tag);
    const char* read_rest_of_name(const char* p, const char* end);
    void hold_name(const char* p, const char* q);
    const char* read_tag_rest(const char* q, const char* end);
    const char* read_text(const char* p, const char* end);
    const char* read_markup(const char* p, const char* end);
    // Keeps the bytes of a local name or an entity that the end of a piece cut, up to the
    // size of held_, and gives all that is kept.
    std::string_view hold(const char* from, const char* to) {
        const size_t n = std::min(static_cast<size_t>(to - from), sizeof held_ - held_size_);
        std::memcpy(held_ + held_size_, from, n);
        held_size_ += n;
        return {held_, held_size_};
    }
    void tag(uint64_t key, std::string_view prefix, std::string_view name, bool end_tag);
    void checked_tag(size_t at, std::string_view prefix, std::string_view name, bool end_tag);
    void add_white(char c);
    void add_char(char c);
    void add_entity(std::string_view name);
    void no_entity();
    void end_header_codes();

    std::string& out_;
    const size_t start_;
    const SeparatorIndex& separators_;
    State state_ = State::kText;
    bool end_tag_ = false;  // the tag whose name a piece cut is an end tag
    // The local name so far, or the bytes after an '&', from the pieces before this one;
    // a name longer than any in the tables adds nothing, so no more of it is kept.
    char held_[kHeldBytes] = {};
    size_t held_size_ = 0;
    // The first bytes of a name that the end of a piece cut (a prefix longer than the
    // room matches no entry), the size of the name so far and of what comes before its
    // last ':'.
    char name_head_[kPrefixBytes] = {};
    size_t name_size_ = 0;
    size_t prefix_size_ = 0;
    // Where the text of a sheet's header or footer starts in out_, or kNoHeader.
    size_t header_from_ = kNoHeader;
};

// The text of a whole part of markup, as MarkupStripper gives it. Entities: the five
// named ones and numeric character references ("&#54620;", "&#xBB38;"; U+FFFD for one
// that names no character); any other name between '&' and a ';' at most 9 bytes on
// gives '?'. What a tag adds never comes first in the text; no line feed follows another
// and no tab or space follows white space.
std::string strip_xml_tags(std::string_view xml, MarkupFormat format = MarkupFormat::kAny);

}  // namespace tivra
