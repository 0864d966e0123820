/*
 * Find and Replace share g_find_hits and g_find_index. find_next rebuilds the hit list from a
 * fresh DocumentQuery search on every call and steps the index through that list.
 * find_window_replace edits the current hit's paragraph in place and then calls find_next, so the
 * hits always reflect the text after the replacement. hit_paragraph maps a stored (section id,
 * paragraph id) pair back to a live paragraph.
 */
#include "app/find_replace.h"

#include "app/editor.h"
#include "app/globals.h"
#include "core/text.h"
#include "document/query.h"

namespace tivra {
namespace {

// The paragraph a hit names: the first section with that id, then its paragraph.
Paragraph* hit_paragraph(const std::pair<uint32_t, uint32_t>& hit) {
    // Only the first section whose id matches is searched; a miss there returns null without
    // trying any later section with the same id.
    for (size_t i = 0; i < g_document.section_count(); ++i) {
        Section& section = g_document.section_at(i);
        if (section.id != hit.first) continue;
        for (Paragraph& para : section.paragraphs) {
            if (para.id == hit.second) return &para;
        }
        return nullptr;
    }
    return nullptr;
}

bool is_high_surrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

}  // namespace

std::string find_field_text(std::u16string_view field) {
    if (field.size() > kFindFieldUnits) {
        size_t keep = kFindFieldUnits;
        // A 300-unit field whose 255th unit is a high surrogate is cut to 254 units, so the pair
        // is dropped whole instead of leaving its first half at the end.
        if (is_high_surrogate(field[keep - 1])) --keep;
        field = field.substr(0, keep);
    }
    return wide_to_utf8(field);
}

void find_next(Shell& shell) {
    if (g_find_text.empty()) return;
    const std::vector<ParagraphInfo> hits = DocumentQuery(g_document).search(g_find_text);
    g_find_hits.clear();
    for (const ParagraphInfo& hit : hits) g_find_hits.emplace_back(hit.section_id, hit.paragraph_id);
    if (g_find_hits.empty()) {
        g_find_index = -1;
        shell.dialogs().message_box("Find", "Not found.", MessageIcon::Information, MessageButtons::Ok);
        return;
    }
    // The index may stem from a longer hit list; -1 starts at the first hit.
    const long long count = static_cast<long long>(g_find_hits.size());
    // Computed in long long so that an index at the int maximum cannot overflow on the increment.
    // With index 4 and a new list of 3 hits, (4 + 1) % 3 = 2. An index below -1 can give a
    // negative remainder, and the next line turns that into 0.
    g_find_index = static_cast<int>((static_cast<long long>(g_find_index) + 1) % count);
    if (g_find_index < 0) g_find_index = 0;
    const auto& [section_id, paragraph_id] = g_find_hits[static_cast<size_t>(g_find_index)];
    g_cursor.set(Position{section_id, paragraph_id, 0, 0});
}

void find_window_find_next(Shell& shell, const std::string& find_text) {
    g_find_text = find_text;
    find_next(shell);
    shell.repaint();
}

void find_window_replace(Shell& shell, const std::string& find_text, const std::string& replacement) {
    if (find_text.empty() || g_find_hits.empty()) return;
    const bool current = g_find_index >= 0 && static_cast<size_t>(g_find_index) < g_find_hits.size();
    const auto hit = g_find_hits[current ? static_cast<size_t>(g_find_index) : 0];
    bool changed = false;
    if (Paragraph* para = hit_paragraph(hit)) {
        for (Run& run : para->runs) {
            // Only the first occurrence in each run is found, and a match spread over two runs is
            // never found.
            const size_t at = run.text.find(find_text);
            if (at == std::string::npos) continue;
            // Both texts are valid UTF-8, so a match starts and ends on character
            // boundaries and the run stays valid.
            run.text.replace(at, find_text.size(), replacement);
            changed = true;
            g_modified = true;
            update_window_title(shell);
        }
    }
    if (changed) g_edit_history.clear();
    g_find_text = find_text;
    find_next(shell);
    shell.repaint();
}

}  // namespace tivra
