// Read-only questions about a document: paragraphs with their structure fields, by kind, the
// headings, one section, a slice, a case-insensitive search, the neighbours of a paragraph,
// structure statistics, a JSON export and a tree of nodes. A query keeps the document's
// address; the document must outlive it and not change while a result is being built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "document/model.h"

namespace tivra {

struct ParagraphInfo {
    uint32_t section_id = 0;  // the paragraph's own section_id field
    uint32_t paragraph_id = 0;
    StructureType type = StructureType::Document;
    uint8_t outline_level = 0;
    uint32_t para_style_id = 0;
    std::string text;  // runs joined
    std::string semantic_tag;
    float importance = 0.0f;
    uint64_t aux = 0;
};

struct ParagraphContext {
    ParagraphInfo target;               // zeroed when the paragraph was not found
    std::vector<ParagraphInfo> before;  // document order
    std::vector<ParagraphInfo> after;
};

struct StructureStats {
    uint64_t sections = 0;
    uint64_t paragraphs = 0;
    uint64_t runs = 0;
    uint64_t characters = 0;  // UTF-8 bytes of the paragraphs' texts (line feeds between them not counted)
    uint64_t headings = 0;    // paragraphs with outline_level != 0
    uint64_t body = 0;        // the others
};

struct StructureNode {
    std::string type;
    uint32_t id = 0;
    std::string text;
    std::vector<StructureNode> children;
};

class DocumentQuery {
public:
    explicit DocumentQuery(const Document& doc) : doc_(&doc) {}

    std::vector<ParagraphInfo> all() const;
    std::vector<ParagraphInfo> by_type(StructureType type) const;
    std::vector<ParagraphInfo> headings() const;
    // The paragraphs of the first section with that id.
    std::vector<ParagraphInfo> by_section(uint32_t section_id) const;
    // Paragraphs [start, end) of all(); end is lowered to the paragraph count.
    std::vector<ParagraphInfo> range(size_t start, size_t end) const;
    // Paragraphs containing the query, ASCII letters compared without case.
    std::vector<ParagraphInfo> search(const std::string& query) const;
    // The paragraph and up to `radius` neighbours on each side, across section boundaries.
    ParagraphContext context(uint32_t section_id, uint32_t paragraph_id, uint32_t radius) const;
    // Counts without copying any text.
    StructureStats stats() const;
    // Indented JSON (two-space steps, no final line feed); always valid JSON.
    std::string to_json() const;
    StructureNode tree() const;

private:
    const Document* doc_;
};

// "document", "section", "heading1".."heading6", "body", "list_item", "table_cell", "caption",
// "footnote", "code_block"; "unknown" for any other value.
std::string structure_type_name(StructureType type);

// JSON string escaping: TAB, LF, CR, quote and backslash as \t \n \r \" \\, other bytes below
// 0x20 as \u00xx; each malformed UTF-8 sequence becomes U+FFFD, valid text is copied unchanged.
std::string json_escape(const std::string& s);

}  // namespace tivra
