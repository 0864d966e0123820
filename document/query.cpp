/*
 * Answers read-only questions over a Document by walking its sections and paragraphs in order and
 * copying each match into a ParagraphInfo, whose text is the runs joined. all() is the base for
 * range() and context(), which build the full list and then slice it. The JSON export is written
 * by hand from small helpers that each append an indented key, an escaped string or a decimal
 * number, with an optional trailing comma. Every array element but the last gets that comma.
 * Nothing is cached between calls; each result is built fresh from the document.
 */
#include "document/query.h"

#include <charconv>
#include <cmath>

#include "core/json_text.h"
#include "core/text.h"

namespace tivra {

namespace {

// Copies every field and joins the runs, so each entry costs one copy of the paragraph's text.
ParagraphInfo info_of(const Paragraph& p) {
    ParagraphInfo info;
    info.section_id = p.section_id;
    info.paragraph_id = p.id;
    info.type = p.type;
    info.outline_level = p.outline_level;
    info.para_style_id = p.para_style_id;
    info.text = p.plain_text();
    info.semantic_tag = p.semantic_tag;
    info.importance = p.importance;
    info.aux = p.aux;
    return info;
}

// Calls fn(paragraph) for every paragraph in document order.
template <typename Fn>
void for_each_paragraph(const Document& doc, Fn fn) {
    for (size_t s = 0; s < doc.section_count(); ++s) {
        for (const Paragraph& p : doc.section_at(s).paragraphs) fn(p);
    }
}

// Six significant digits in the C locale's %g form (1, 0.9, 1e-07, 1.23457e+06), whatever the
// process locale; non-finite values, which JSON cannot express, as 0.
void append_float(std::string& out, float value) {
    // NaN or infinity would make the output invalid JSON, so each is written as the number 0.
    if (!std::isfinite(value)) {
        out += '0';
        return;
    }
    char buffer[32];
    // std::to_chars ignores the process locale, so no comma decimal separator appears; 0.9f prints
    // as 0.9, because six significant digits round away the float's binary error.
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    out.append(buffer, r.ptr);
}

template <typename Int>
void append_int(std::string& out, Int value) {
    char buffer[24];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, r.ptr);
}

void append_escaped(std::string& out, std::string_view s) {
    // Valid text is escaped directly; malformed text is passed through utf8_sanitize first, so the
    // export stays valid UTF-8 whatever bytes the runs hold.
    if (utf8_is_valid(s)) {
        append_json_escaped(out, s);
    } else {
        append_json_escaped(out, utf8_sanitize(s));
    }
}

void indent(std::string& out, int n) {
    out.append(static_cast<size_t>(n), ' ');
}

// Field names are string literals in this file and are written without escaping.
void key(std::string& out, int depth, const char* name) {
    indent(out, depth);
    out += '"';
    out += name;
    out += "\": ";
}

void string_line(std::string& out, int depth, const char* name, std::string_view value, bool comma) {
    key(out, depth, name);
    out += '"';
    append_escaped(out, value);
    out += comma ? "\",\n" : "\"\n";
}

template <typename Int>
void number_line(std::string& out, int depth, const char* name, Int value, bool comma) {
    key(out, depth, name);
    append_int(out, value);
    out += comma ? ",\n" : "\n";
}

}  // namespace

std::string structure_type_name(StructureType type) {
    switch (type) {
        case StructureType::Document:
            return "document";
        case StructureType::Section:
            return "section";
        case StructureType::Heading1:
            return "heading1";
        case StructureType::Heading2:
            return "heading2";
        case StructureType::Heading3:
            return "heading3";
        case StructureType::Heading4:
            return "heading4";
        case StructureType::Heading5:
            return "heading5";
        case StructureType::Heading6:
            return "heading6";
        case StructureType::Body:
            return "body";
        case StructureType::ListItem:
            return "list_item";
        case StructureType::TableCell:
            return "table_cell";
        case StructureType::Caption:
            return "caption";
        case StructureType::Footnote:
            return "footnote";
        case StructureType::CodeBlock:
            return "code_block";
    }
    // Reached for any value outside the named enumerators, because the switch has no default; a
    // loaded paragraph's type may hold any u8.
    return "unknown";
}

std::string json_escape(const std::string& s) {
    std::string out;
    out.reserve(s.size() + 8);
    append_escaped(out, s);
    return out;
}

std::vector<ParagraphInfo> DocumentQuery::all() const {
    std::vector<ParagraphInfo> out;
    for_each_paragraph(*doc_, [&](const Paragraph& p) { out.push_back(info_of(p)); });
    return out;
}

std::vector<ParagraphInfo> DocumentQuery::by_type(StructureType type) const {
    std::vector<ParagraphInfo> out;
    for_each_paragraph(*doc_, [&](const Paragraph& p) {
        if (p.type == type) out.push_back(info_of(p));
    });
    return out;
}

std::vector<ParagraphInfo> DocumentQuery::headings() const {
    std::vector<ParagraphInfo> out;
    for_each_paragraph(*doc_, [&](const Paragraph& p) {
        if (p.outline_level != 0) out.push_back(info_of(p));
    });
    return out;
}

std::vector<ParagraphInfo> DocumentQuery::by_section(uint32_t section_id) const {
    std::vector<ParagraphInfo> out;
    for (size_t s = 0; s < doc_->section_count(); ++s) {
        const Section& section = doc_->section_at(s);
        if (section.id != section_id) continue;
        for (const Paragraph& p : section.paragraphs) out.push_back(info_of(p));
        break;
    }
    return out;
}

std::vector<ParagraphInfo> DocumentQuery::range(size_t start, size_t end) const {
    std::vector<ParagraphInfo> list = all();
    // Example: with 5 paragraphs, range(3, 10) lowers end to 5 and returns paragraphs 3 and 4;
    // range(4, 2) and range(7, 9) return nothing.
    end = std::min(end, list.size());
    if (start >= list.size() || start >= end) return {};
    return {std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(start)),
            std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(end))};
}

std::vector<ParagraphInfo> DocumentQuery::search(const std::string& query) const {
    // An empty query matches every paragraph, since find of an empty string returns 0. Bytes
    // outside ASCII must match exactly.
    const std::string needle = ascii_lowercase(query);
    std::vector<ParagraphInfo> out;
    std::string hay;
    for_each_paragraph(*doc_, [&](const Paragraph& p) {
        // hay is reused from one paragraph to the next, so its buffer is allocated only once.
        hay = p.plain_text();
        for (char& c : hay) c = ascii_lower(c);
        if (hay.find(needle) != std::string::npos) out.push_back(info_of(p));
    });
    return out;
}

ParagraphContext DocumentQuery::context(uint32_t section_id, uint32_t paragraph_id, uint32_t radius) const {
    ParagraphContext ctx;
    std::vector<ParagraphInfo> list = all();
    size_t found = 0;
    // The first paragraph matching both ids wins; the match uses each paragraph's own section_id
    // field, not the section it sits in.
    while (found < list.size() &&
           !(list[found].section_id == section_id && list[found].paragraph_id == paragraph_id)) {
        ++found;
    }
    if (found == list.size()) return ctx;
    // Unsigned arithmetic would wrap near either end of the list, so the window is clamped
    // before it is formed.
    const size_t first = found > radius ? found - radius : 0;
    // Example: with 10 paragraphs, found 1 and radius 3 give first 0 and last 5, so one paragraph
    // comes before and three come after.
    const size_t last = std::min<uint64_t>(static_cast<uint64_t>(found) + radius + 1, list.size());
    for (size_t i = first; i < found; ++i) ctx.before.push_back(list[i]);
    for (size_t i = found + 1; i < last; ++i) ctx.after.push_back(list[i]);
    // The move comes after before and after are filled; neither loop reads index found, so nothing
    // is read after the move.
    ctx.target = std::move(list[found]);
    return ctx;
}

StructureStats DocumentQuery::stats() const {
    StructureStats st;
    st.sections = doc_->section_count();
    for_each_paragraph(*doc_, [&](const Paragraph& p) {
        ++st.paragraphs;
        st.runs += p.runs.size();
        for (const Run& r : p.runs) st.characters += r.text.size();
        if (p.outline_level != 0) {
            // Every paragraph counts as exactly one heading or one body, so headings plus body
            // always equals paragraphs.
            ++st.headings;
        } else {
            ++st.body;
        }
    });
    return st;
}

std::string DocumentQuery::to_json() const {
    const StructureStats st = stats();
    const DocumentMeta& meta = doc_->metadata();
    std::string out;
    // Only a capacity guess, the text bytes plus about 256 per paragraph for keys and indentation;
    // escaping can still grow the string past it.
    out.reserve(256 + st.characters + st.paragraphs * 256);
    out += "{\n";
    string_line(out, 2, "title", meta.title, true);
    string_line(out, 2, "author", meta.author, true);
    string_line(out, 2, "language", meta.language, true);
    out += "  \"stats\": {\n";
    number_line(out, 4, "sections", st.sections, true);
    number_line(out, 4, "paragraphs", st.paragraphs, true);
    number_line(out, 4, "characters", st.characters, true);
    number_line(out, 4, "headings", st.headings, false);
    out += "  },\n";
    out += "  \"sections\": [\n";
    std::string text;
    for (size_t s = 0; s < doc_->section_count(); ++s) {
        const Section& section = doc_->section_at(s);
        out += "    {\n";
        number_line(out, 6, "section_id", section.id, true);
        out += "      \"paragraphs\": [\n";
        for (size_t i = 0; i < section.paragraphs.size(); ++i) {
            const Paragraph& p = section.paragraphs[i];
            // A paragraph of one run (the usual case) is written without copying its text.
            std::string_view joined;
            if (p.runs.size() == 1) {
                joined = p.runs[0].text;
            } else {
                // text is reused across paragraphs; joined must be used before the next paragraph
                // clears it.
                text.clear();
                for (const Run& r : p.runs) text += r.text;
                joined = text;
            }
            out += "        {\n";
            number_line(out, 10, "paragraph_id", p.id, true);
            key(out, 10, "type");
            out += '"';
            // The names from structure_type_name are plain ASCII with no quote or backslash, so
            // they need no escaping.
            out += structure_type_name(p.type);
            out += "\",\n";
            number_line(out, 10, "outline_level", static_cast<unsigned>(p.outline_level), true);
            string_line(out, 10, "text", joined, true);
            number_line(out, 10, "runs", p.runs.size(), true);
            string_line(out, 10, "semantic_tag", p.semantic_tag, true);
            key(out, 10, "importance");
            // importance is the last field of a paragraph object, so its line carries no comma.
            append_float(out, p.importance);
            out += '\n';
            // Every paragraph but the last in its section gets a comma, and the same rule is
            // applied to sections below; an empty document gives an empty sections array.
            out += i + 1 < section.paragraphs.size() ? "        },\n" : "        }\n";
        }
        out += "      ]\n";
        out += s + 1 < doc_->section_count() ? "    },\n" : "    }\n";
    }
    out += "  ]\n";
    out += "}";
    return out;
}

StructureNode DocumentQuery::tree() const {
    // The root has id 0 and the title as its text. Section nodes carry their id and empty text,
    // and their children are the paragraphs, one level deep with no nesting by heading level.
    StructureNode root{"document", 0, doc_->metadata().title, {}};
    for (size_t s = 0; s < doc_->section_count(); ++s) {
        const Section& section = doc_->section_at(s);
        StructureNode node{"section", section.id, "", {}};
        for (const Paragraph& p : section.paragraphs) {
            node.children.push_back({structure_type_name(p.type), p.id, p.plain_text(), {}});
        }
        root.children.push_back(std::move(node));
    }
    return root;
}

}  // namespace tivra
