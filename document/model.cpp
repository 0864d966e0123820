/*
 * Builds and reads the in-memory document: sections hold paragraphs, paragraphs hold runs, and
 * three style lists sit beside them. add_paragraph appends to the last section, creating one first
 * when the document has none, and fills the paragraph's level, tag and importance from its kind
 * through kind_defaults. Each add_*_style call sets the new style's id from the list's size at
 * that moment. Lookups scan the list and take the first match, so lists loaded with other ids
 * still resolve.
 */
#include "document/model.h"

#include <algorithm>
#include <stdexcept>

namespace tivra {

namespace {

struct KindDefaults {
    uint8_t outline_level;
    const char* semantic_tag;
    float importance;
};

KindDefaults kind_defaults(StructureType type) {
    const auto value = static_cast<uint8_t>(type);
    if (value >= 10 && value <= 15) {
        const uint8_t level = static_cast<uint8_t>(value - 9);
        // Single precision on purpose: the JSON export prints these as 1, 0.9, ..., 0.5.
        return {level, "heading", 1.0f - static_cast<float>(level - 1) * 0.1f};
    }
    switch (type) {
        case StructureType::ListItem:
            return {0, "list", 0.5f};
        case StructureType::TableCell:
            return {0, "table", 0.5f};
        case StructureType::Caption:
            return {0, "caption", 0.3f};
        case StructureType::Footnote:
            return {0, "footnote", 0.3f};
        case StructureType::CodeBlock:
            return {0, "code", 0.5f};
        // Document, Section, Body and any unnamed value from a loaded file land here, with outline
        // level 0, so they never enter the outline.
        default:
            return {0, "body", 0.5f};
    }
}

template <typename Style>
uint32_t append_style(std::vector<Style>& list, Style style) {
    // The id is the new position plus 1, so a list built only through this function holds 1, 2, 3,
    // ... in order.
    style.id = static_cast<uint32_t>(list.size() + 1);
    list.push_back(std::move(style));
    return list.back().id;
}

// Works on const and mutable lists alike; returns a pointer of the matching constness.
template <typename List>
auto find_style(List& list, uint32_t id) -> decltype(&list.front()) {
    auto it = std::find_if(list.begin(), list.end(), [id](const auto& s) { return s.id == id; });
    return it == list.end() ? nullptr : &*it;
}

}  // namespace

std::string Paragraph::plain_text() const {
    size_t total = 0;
    for (const Run& run : runs) total += run.text.size();
    std::string out;
    out.reserve(total);
    for (const Run& run : runs) out += run.text;
    return out;
}

uint32_t Section::next_paragraph_id() const {
    uint32_t largest = 0;
    for (const Paragraph& p : paragraphs) largest = std::max(largest, p.id);
    // Gaps below the largest id are never filled: ids 1, 2 and 7 give 8, and an empty section
    // gives 1.
    return largest + 1;
}

Section& Document::section_at(size_t index) {
    return sections_.at(index);
}
const Section& Document::section_at(size_t index) const {
    return sections_.at(index);
}

Section* Document::add_section() {
    Section section;
    section.id = next_section_id_++;
    // The first page style in list order is used, whatever its id; with no page styles the section
    // gets 0.
    section.page_style_id = page_styles_.empty() ? 0 : page_styles_.front().id;
    sections_.push_back(std::move(section));
    return &sections_.back();
}

Paragraph* Document::add_paragraph(StructureType type, uint32_t para_style_id) {
    if (sections_.empty()) add_section();
    Section& section = sections_.back();
    Paragraph paragraph;
    paragraph.section_id = section.id;
    // Paragraph ids are unique only within one section, so each new section starts again at 1.
    paragraph.id = section.next_paragraph_id();
    paragraph.para_style_id = para_style_id;
    paragraph.type = type;
    const KindDefaults defaults = kind_defaults(type);
    paragraph.outline_level = defaults.outline_level;
    paragraph.semantic_tag = defaults.semantic_tag;
    paragraph.importance = defaults.importance;
    section.paragraphs.push_back(std::move(paragraph));
    return &section.paragraphs.back();
}

uint32_t Document::add_char_style(CharStyle style) {
    return append_style(char_styles_, std::move(style));
}
uint32_t Document::add_para_style(ParaStyle style) {
    return append_style(para_styles_, std::move(style));
}
uint32_t Document::add_page_style(PageStyle style) {
    return append_style(page_styles_, std::move(style));
}

CharStyle* Document::find_char_style(uint32_t id) {
    return find_style(char_styles_, id);
}
const CharStyle* Document::find_char_style(uint32_t id) const {
    return find_style(char_styles_, id);
}
const ParaStyle* Document::find_para_style(uint32_t id) const {
    return find_style(para_styles_, id);
}
const PageStyle* Document::find_page_style(uint32_t id) const {
    return find_style(page_styles_, id);
}

std::string Document::plain_text() const {
    std::string out;
    for (const Section& section : sections_) {
        for (const Paragraph& paragraph : section.paragraphs) {
            for (const Run& run : paragraph.runs) out += run.text;
            // Unlike Paragraph::plain_text, every paragraph ends with a line feed, the last one
            // included, so paragraphs "a" and "b" give "a\nb\n".
            out += '\n';
        }
    }
    return out;
}

std::vector<OutlineEntry> Document::outline() const {
    std::vector<OutlineEntry> entries;
    for (const Section& section : sections_) {
        for (const Paragraph& p : section.paragraphs) {
            // Heading-ness follows outline_level, not type: a loaded Body paragraph with a level
            // appears here, and a Heading1 with level 0 does not.
            if (p.outline_level == 0) continue;
            entries.push_back({p.section_id, p.id, p.type, p.outline_level, p.plain_text()});
        }
    }
    return entries;
}

}  // namespace tivra
