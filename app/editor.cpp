#include "app/editor.h"

#include <algorithm>
#include <memory>
#include <string>

#include "app/globals.h"
#include "app/window_text.h"
#include "core/text.h"
#include "document/commands.h"

namespace tivra {
namespace {

// The run the position names, or null.
const Run* run_at(const Position& pos) {
    const Paragraph* para = find_paragraph(&g_document, pos.section_id, pos.paragraph_id);
    if (para == nullptr || pos.run_index >= para->runs.size()) return nullptr;
    return &para->runs[pos.run_index];
}

// The caret moved onto a character boundary within its run (see the header). A run
// index past the paragraph's runs is measured against the last run, where an insertion
// lands.
Position safe_caret() {
    Position caret = g_cursor.caret();
    const Paragraph* para = find_paragraph(&g_document, caret.section_id, caret.paragraph_id);
    if (para != nullptr && !para->runs.empty()) {
        const Run* run = &para->runs[std::min<size_t>(caret.run_index, para->runs.size() - 1)];
        size_t offset = std::min<size_t>(caret.offset, run->text.size());
        caret.offset = static_cast<uint32_t>(utf8_floor_boundary(run->text, offset));
        if (caret.offset != g_cursor.caret().offset) g_cursor.extend(caret);
    }
    return caret;
}

void after_edit(const Position& caret) {
    g_cursor.set(caret);
    g_modified = true;
}

void finish_edit(Shell& shell) {
    update_window_title(shell);
    shell.repaint();
}

// Whether the caret names a paragraph of the document. An edit anywhere else would change
// nothing, so it is not run: it would only be stacked for undo and mark the document modified.
bool caret_in_paragraph() {
    const Position caret = g_cursor.caret();
    return find_paragraph(&g_document, caret.section_id, caret.paragraph_id) != nullptr;
}

// Enter also works in a section whose paragraph the caret does not name (a section without
// paragraphs, for one): the new paragraph goes to the section's end.
bool caret_in_section() {
    const uint32_t id = g_cursor.caret().section_id;
    for (size_t i = 0; i < g_document.section_count(); ++i)
        if (g_document.section_at(i).id == id) return true;
    return false;
}

bool insert_text(const std::string& text) {
    if (!caret_in_paragraph()) return false;
    auto command = std::make_unique<InsertTextCommand>(g_document, safe_caret(), text, 1);
    InsertTextCommand* raw = command.get();
    g_edit_history.execute(std::move(command));
    after_edit(raw->cursor_after());
    return true;
}

bool new_paragraph() {
    if (!caret_in_section()) return false;
    auto command = std::make_unique<NewParagraphCommand>(g_document, safe_caret());
    NewParagraphCommand* raw = command.get();
    g_edit_history.execute(std::move(command));
    after_edit(raw->cursor_after());
    return true;
}

// The end of a paragraph's last run.
Position end_of(const Section& section, const Paragraph& para) {
    if (para.runs.empty()) return Position{section.id, para.id, 0, 0};
    const size_t last = para.runs.size() - 1;
    return Position{section.id, para.id, static_cast<uint32_t>(last),
                    static_cast<uint32_t>(para.runs[last].text.size())};
}

// `pos` moved into the document: onto a run and a character boundary of its paragraph; when
// that paragraph is gone, to the end of the last paragraph of its section, else of the
// document. Unchanged when the document has no paragraph at all.
Position clamp_to_document(Position pos) {
    if (const Paragraph* para = find_paragraph(&g_document, pos.section_id, pos.paragraph_id)) {
        if (para->runs.empty()) return Position{pos.section_id, pos.paragraph_id, 0, 0};
        pos.run_index = std::min<uint32_t>(pos.run_index, static_cast<uint32_t>(para->runs.size() - 1));
        pos.offset = static_cast<uint32_t>(utf8_floor_boundary(para->runs[pos.run_index].text, pos.offset));
        return pos;
    }
    for (size_t i = 0; i < g_document.section_count(); ++i) {
        const Section& section = g_document.section_at(i);
        if (section.id == pos.section_id && !section.paragraphs.empty())
            return end_of(section, section.paragraphs.back());
    }
    for (size_t i = g_document.section_count(); i-- > 0;) {
        const Section& section = g_document.section_at(i);
        if (!section.paragraphs.empty()) return end_of(section, section.paragraphs.back());
    }
    return pos;
}

// The caret's paragraph, looked up as the first section with the caret's section id.
const Paragraph* caret_paragraph() {
    const Position caret = g_cursor.caret();
    for (size_t i = 0; i < g_document.section_count(); ++i) {
        const Section& section = g_document.section_at(i);
        if (section.id != caret.section_id) continue;
        for (const Paragraph& para : section.paragraphs) {
            if (para.id == caret.paragraph_id) return &para;
        }
        return nullptr;
    }
    return nullptr;
}

}  // namespace

void update_window_title(Shell& shell) {
    shell.set_title(window_title(g_current_path, g_modified, g_app_title));
}

void editor_type_text(Shell& shell, std::string_view utf8) {
    bool typed = false;
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (p < end) {
        const char32_t cp = utf8_decode_next(p, end);
        if (cp == U'\r') {
            typed |= new_paragraph();
        } else if ((cp < 32 && cp != U'\t') || cp == 0x7F) {
            continue;
        } else {
            std::string bytes;
            utf8_encode(cp, bytes);
            typed |= insert_text(bytes);
        }
    }
    if (!typed) return;
    g_find_hits.clear();
    finish_edit(shell);
}

void editor_backspace(Shell& shell) {
    const Position caret = safe_caret();
    const Run* run = run_at(caret);
    // Nothing before the caret: a run's start, or no run at all.
    if (run == nullptr || caret.offset == 0) return;
    const size_t start = utf8_floor_boundary(run->text, caret.offset - 1);
    const size_t length = caret.offset - start;
    auto command = std::make_unique<DeleteTextCommand>(g_document, caret, length, false);
    DeleteTextCommand* raw = command.get();
    g_edit_history.execute(std::move(command));
    after_edit(raw->cursor_after());
    finish_edit(shell);
}

void editor_copy(Shell& shell) {
    const Paragraph* para = caret_paragraph();
    if (para == nullptr) return;
    shell.set_clipboard_text(para->plain_text());
}

void editor_cut(Shell& shell) {
    const Paragraph* para = caret_paragraph();
    if (para == nullptr) return;
    const std::string text = para->plain_text();
    shell.set_clipboard_text(text);
    if (text.empty()) return;
    const Position caret = g_cursor.caret();
    const Position start{caret.section_id, caret.paragraph_id, 0, 0};
    g_edit_history.execute(std::make_unique<DeleteTextCommand>(g_document, start, text.size(), true));
    after_edit(start);
    finish_edit(shell);
}

void editor_paste(Shell& shell) {
    const std::optional<std::string> text = shell.clipboard_text();
    if (!text || text->empty()) return;
    // Clipboard text from other programs is not guaranteed to be valid UTF-8.
    if (insert_text(utf8_sanitize(*text))) finish_edit(shell);
}

void editor_select_all(Shell& shell) {
    if (g_document.plain_text().empty() || g_document.section_count() == 0 ||
        g_document.section_at(0).paragraphs.empty()) {
        shell.repaint();
        return;
    }
    const Section& first = g_document.section_at(0);
    g_cursor.set(Position{first.id, first.paragraphs.front().id, 0, 0});
    const Section& last = g_document.section_at(g_document.section_count() - 1);
    if (!last.paragraphs.empty()) {
        const Paragraph& para = last.paragraphs.back();
        g_cursor.extend(Position{last.id, para.id, 0, static_cast<uint32_t>(para.plain_text().size())});
    }
    shell.repaint();
}

bool editor_undo(Shell& shell) {
    if (!g_edit_history.undo()) return false;
    g_cursor.set(clamp_to_document(g_edit_history.redo_top()->cursor_after_undo()));
    g_modified = true;
    finish_edit(shell);
    return true;
}

bool editor_redo(Shell& shell) {
    if (!g_edit_history.redo()) return false;
    g_cursor.set(clamp_to_document(g_edit_history.undo_top()->cursor_after()));
    g_modified = true;
    finish_edit(shell);
    return true;
}

void editor_composition_started() {
    g_ime.begin();
    g_ime.set_start(g_cursor.caret());
}

void editor_composition_ended() {
    if (g_ime.is_active()) g_ime.end();
}

bool editor_composing() {
    return g_ime.is_active();
}

}  // namespace tivra
