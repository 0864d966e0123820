// The in-memory document: metadata, sections of paragraphs of runs, the three style lists,
// the paragraph kinds and the text position used by the edit commands, the caret and the IME.
//
// Plain data: no input or output, no thread, no lock. Paragraphs are addressed by the pair
// (section id, paragraph id), never by index; text inside a paragraph by a run index and a
// byte offset into that run's UTF-8 text.
//
// Invariants kept by the operations here and by the edit commands (a loaded file may break
// them, and every reader copes by taking the first match):
// - section ids are unique in a document, paragraph ids unique in a section;
// - style ids are 1, 2, 3, ... in list order when every style was added through add_*_style;
// - run text is UTF-8 and edits never split a character.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tivra {

// A paragraph's kind. A paragraph's `type` may hold any u8 (a loaded file may carry any
// value); only these values have names.
enum class StructureType : uint8_t {
    Document = 0,
    Section = 1,
    Heading1 = 10,
    Heading2 = 11,
    Heading3 = 12,
    Heading4 = 13,
    Heading5 = 14,
    Heading6 = 15,
    Body = 20,
    ListItem = 30,
    TableCell = 40,
    Caption = 50,
    Footnote = 60,
    CodeBlock = 70,
};

// A place in the text: `offset` counts bytes of the run's UTF-8 text, never characters.
struct Position {
    uint32_t section_id = 0;
    uint32_t paragraph_id = 0;
    uint32_t run_index = 0;
    uint32_t offset = 0;

    friend bool operator==(const Position&, const Position&) = default;
};

// A stretch of text with one character style. It may hold "\r\n" and "\n" (pasted text).
struct Run {
    uint32_t style_id = 0;
    std::string text;
};

struct Paragraph {
    uint32_t section_id = 0;
    uint32_t id = 0;
    uint32_t para_style_id = 0;
    StructureType type = StructureType::Body;
    uint8_t outline_level = 0;  // 0: not a heading; 1..6: heading level. Heading-ness is decided by this.
    std::vector<Run> runs;      // may be empty
    std::string semantic_tag;
    uint64_t aux = 0;  // stored and loaded, never interpreted
    float importance = 0.0f;

    // The runs' texts joined with nothing between them.
    std::string plain_text() const;
};

struct Section {
    uint32_t id = 0;
    uint32_t page_style_id = 0;
    std::vector<Paragraph> paragraphs;  // in reading order

    // Largest paragraph id plus 1; 1 for an empty section.
    uint32_t next_paragraph_id() const;
};

struct DocumentMeta {
    std::string title;
    std::string author;
    std::string language = "ko-KR";
    uint64_t aux1 = 0;  // stored and loaded, never interpreted
    uint64_t aux2 = 0;
};

struct CharStyle {
    uint32_t id = 0;
    std::string name;
    std::string font_family = "Malgun Gothic";
    float size_pt = 10.0f;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strike = false;
    uint32_t color = 0x000000;       // 0xRRGGBB
    uint32_t background = 0xFFFFFF;  // 0xRRGGBB
    std::optional<uint32_t> parent_id;
};

// `align`, `metrics`, `ref1` and `ref2` are stored and loaded in this order; nothing interprets them.
struct ParaStyle {
    uint32_t id = 0;
    std::string name;
    uint8_t align = 0;
    std::array<float, 6> metrics{0.0f, 0.0f, 0.0f, 0.0f, 2.0f, 1.5f};
    std::optional<uint32_t> ref1;
    std::optional<uint32_t> ref2;
};

// Lengths in millimetres (A4 portrait by default).
struct PageStyle {
    uint32_t id = 0;
    std::string name;
    float width = 210.0f;
    float height = 297.0f;
    float margin_top = 25.0f;
    float margin_bottom = 25.0f;
    float margin_left = 20.0f;
    float margin_right = 20.0f;
    uint8_t aux = 1;  // stored and loaded, never interpreted
    bool landscape = false;
};

struct OutlineEntry {
    uint32_t section_id = 0;
    uint32_t paragraph_id = 0;
    StructureType type = StructureType::Body;
    uint8_t outline_level = 0;
    std::string text;
};

// Pointers and references returned by the operations point into the document's vectors and
// stay valid only until the next change to that vector.
class Document {
public:
    DocumentMeta& metadata() { return meta_; }
    const DocumentMeta& metadata() const { return meta_; }

    std::vector<CharStyle>& char_styles() { return char_styles_; }
    const std::vector<CharStyle>& char_styles() const { return char_styles_; }
    const std::vector<ParaStyle>& para_styles() const { return para_styles_; }
    const std::vector<PageStyle>& page_styles() const { return page_styles_; }

    size_t section_count() const { return sections_.size(); }
    // Throws std::out_of_range for an index not below section_count().
    Section& section_at(size_t index);
    const Section& section_at(size_t index) const;

    // Appends a section with the next section id and the first page style (or 0).
    Section* add_section();
    // Appends a paragraph of that kind to the last section (creating one when there is none),
    // with level, tag and importance taken from the kind.
    Paragraph* add_paragraph(StructureType type, uint32_t para_style_id);

    // Each overwrites the style's id with the list size plus 1, appends it and returns the id.
    uint32_t add_char_style(CharStyle style);
    uint32_t add_para_style(ParaStyle style);
    uint32_t add_page_style(PageStyle style);

    // The first style with that id, or null.
    CharStyle* find_char_style(uint32_t id);
    const CharStyle* find_char_style(uint32_t id) const;
    const ParaStyle* find_para_style(uint32_t id) const;
    const PageStyle* find_page_style(uint32_t id) const;

    // Every paragraph's text followed by "\n", in document order; "" without paragraphs.
    std::string plain_text() const;
    // The paragraphs whose outline_level is not 0, in document order.
    std::vector<OutlineEntry> outline() const;

    // The id the next add_section gives. A loader that sets section ids itself raises it past
    // the highest loaded id so that later sections never collide.
    uint32_t next_section_id() const { return next_section_id_; }
    void set_next_section_id(uint32_t id) { next_section_id_ = id; }

private:
    DocumentMeta meta_;
    std::vector<Section> sections_;
    std::vector<CharStyle> char_styles_;
    std::vector<ParaStyle> para_styles_;
    std::vector<PageStyle> page_styles_;
    uint32_t next_section_id_ = 1;
};

}  // namespace tivra
