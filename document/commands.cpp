#include "document/commands.h"

#include <algorithm>

#include "core/check.h"
#include "core/text.h"

namespace tivra {

namespace {

Section* find_section(Document* doc, uint32_t section_id) {
    for (size_t i = 0; i < doc->section_count(); ++i) {
        if (doc->section_at(i).id == section_id) return &doc->section_at(i);
    }
    return nullptr;
}

bool is_continuation(const std::string& s, size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}

// The first offset >= `offset` that does not fall inside a multi-byte character (at most
// three continuation bytes are stepped over, as a character has at most three).
size_t ceil_boundary(const std::string& s, size_t offset) {
    if (offset >= s.size()) return s.size();
    size_t i = offset;
    for (int k = 0; k < 3 && is_continuation(s, i); ++k) ++i;
    return is_continuation(s, i) ? offset : i;
}

// Edits never split a character. For a run holding `length` edited bytes at `at` (just inserted,
// or about to be deleted): when those bytes are valid UTF-8, the run is valid with them exactly
// when it is valid without them, since the edit cuts only between characters. Checked in the
// sanitizer builds only.
bool keeps_characters_whole(const std::string& with, size_t at, size_t length) {
    const std::string_view all(with);
    if (!utf8_is_valid(all.substr(at, length))) return true;  // the piece itself says nothing
    const std::string without = with.substr(0, at) + with.substr(at + length);
    return utf8_is_valid(with) == utf8_is_valid(without);
}

uint32_t to_u32(size_t v) {
    return static_cast<uint32_t>(std::min<size_t>(v, UINT32_MAX));
}

}  // namespace

Paragraph* find_paragraph(Document* doc, uint32_t section_id, uint32_t paragraph_id) {
    if (doc == nullptr) return nullptr;
    for (size_t i = 0; i < doc->section_count(); ++i) {
        Section& section = doc->section_at(i);
        if (section.id != section_id) continue;
        for (Paragraph& p : section.paragraphs) {
            if (p.id == paragraph_id) return &p;
        }
    }
    return nullptr;
}

// --- InsertTextCommand ---

InsertTextCommand::InsertTextCommand(Document& doc, Position pos, const std::string& text, uint32_t style_id)
    : doc_(&doc), pos_(pos), text_(text), style_id_(style_id) {}

void InsertTextCommand::execute() {
    Paragraph* p = find_paragraph(doc_, pos_.section_id, pos_.paragraph_id);
    if (p == nullptr) return;
    created_run_ = false;
    if (p->runs.empty()) {
        p->runs.push_back(Run{style_id_, text_});
        created_run_ = true;
        cursor_after_ = {pos_.section_id, pos_.paragraph_id, 0, to_u32(text_.size())};
        return;
    }
    const size_t run_index = std::min<size_t>(pos_.run_index, p->runs.size() - 1);
    std::string& run = p->runs[run_index].text;
    const size_t offset = utf8_floor_boundary(run, pos_.offset);
    run.insert(offset, text_);
    TIVRA_DCHECK(keeps_characters_whole(run, offset, text_.size()));
    cursor_after_ = {pos_.section_id, pos_.paragraph_id, to_u32(run_index), to_u32(offset + text_.size())};
}

void InsertTextCommand::undo() {
    Paragraph* p = find_paragraph(doc_, pos_.section_id, pos_.paragraph_id);
    if (p == nullptr) return;
    if (created_run_) {
        if (!p->runs.empty()) p->runs.pop_back();
        return;
    }
    if (cursor_after_.run_index >= p->runs.size()) return;
    std::string& run = p->runs[cursor_after_.run_index].text;
    const size_t end = cursor_after_.offset;
    const size_t start = end >= text_.size() ? end - text_.size() : 0;
    if (start >= run.size()) return;
    run.erase(start, std::min(text_.size(), run.size() - start));
}

// Where the inserted text began: the end of the insertion less its size.
Position InsertTextCommand::cursor_after_undo() const {
    Position pos = cursor_after_;
    pos.offset -= std::min<uint32_t>(pos.offset, to_u32(text_.size()));
    return pos;
}

// --- DeleteTextCommand ---

DeleteTextCommand::DeleteTextCommand(Document& doc, Position pos, size_t length, bool forward)
    : doc_(&doc), pos_(pos), length_(length), forward_(forward) {}

void DeleteTextCommand::execute() {
    Paragraph* p = find_paragraph(doc_, pos_.section_id, pos_.paragraph_id);
    if (p == nullptr || p->runs.empty() || pos_.run_index >= p->runs.size()) return;
    Run& run = p->runs[pos_.run_index];
    const size_t offset = utf8_floor_boundary(run.text, pos_.offset);
    size_t start = offset;
    size_t end = offset;
    if (forward_) {
        end = ceil_boundary(run.text, offset + std::min(length_, run.text.size() - offset));
        cursor_after_ = pos_;
        cursor_after_.offset = to_u32(offset);
    } else {
        start = utf8_floor_boundary(run.text, offset - std::min(length_, offset));
        cursor_after_ = pos_;
        cursor_after_.offset = to_u32(start);
    }
    deleted_at_ = start;
    deleted_text_ = run.text.substr(start, end - start);
    deleted_style_ = run.style_id;
    run.text.erase(start, end - start);
    TIVRA_DCHECK(keeps_characters_whole(run.text.substr(0, start) + deleted_text_ + run.text.substr(start),
                                        start, deleted_text_.size()));
}

void DeleteTextCommand::undo() {
    Paragraph* p = find_paragraph(doc_, pos_.section_id, pos_.paragraph_id);
    if (p == nullptr || p->runs.empty() || pos_.run_index >= p->runs.size()) return;
    std::string& run = p->runs[pos_.run_index].text;
    run.insert(std::min(deleted_at_, run.size()), deleted_text_);
}

// The caret as it was before the deletion: behind the restored bytes for a backward
// deletion, before them for a forward one.
Position DeleteTextCommand::cursor_after_undo() const {
    Position pos = pos_;
    pos.offset = to_u32(forward_ ? deleted_at_ : deleted_at_ + deleted_text_.size());
    return pos;
}

// --- ApplyStyleCommand ---

ApplyStyleCommand::ApplyStyleCommand(Document& doc, uint32_t section_id, uint32_t paragraph_id,
                                     uint32_t style_id)
    : doc_(&doc), section_id_(section_id), paragraph_id_(paragraph_id), style_id_(style_id) {}

void ApplyStyleCommand::execute() {
    Paragraph* p = find_paragraph(doc_, section_id_, paragraph_id_);
    if (p == nullptr) return;
    old_styles_.clear();
    for (Run& run : p->runs) {
        old_styles_.push_back(run.style_id);
        run.style_id = style_id_;
    }
}

void ApplyStyleCommand::undo() {
    Paragraph* p = find_paragraph(doc_, section_id_, paragraph_id_);
    if (p == nullptr) return;
    for (size_t i = 0; i < p->runs.size() && i < old_styles_.size(); ++i)
        p->runs[i].style_id = old_styles_[i];
}

// --- NewParagraphCommand ---

NewParagraphCommand::NewParagraphCommand(Document& doc, Position pos, StructureType type,
                                         uint32_t para_style_id)
    : doc_(&doc), pos_(pos), type_(type), para_style_id_(para_style_id) {}

void NewParagraphCommand::execute() {
    Section* section = find_section(doc_, pos_.section_id);
    if (section == nullptr) return;
    auto& list = section->paragraphs;
    auto at = std::find_if(list.begin(), list.end(),
                           [this](const Paragraph& p) { return p.id == pos_.paragraph_id; });
    if (at != list.end()) ++at;
    Paragraph paragraph;
    paragraph.section_id = pos_.section_id;
    paragraph.id = section->next_paragraph_id();
    paragraph.para_style_id = para_style_id_;
    paragraph.type = type_;
    created_id_ = paragraph.id;
    cursor_after_ = {pos_.section_id, paragraph.id, 0, 0};
    list.insert(at, std::move(paragraph));
}

// The paragraph where the new one was added.
Position NewParagraphCommand::cursor_after_undo() const {
    return pos_;
}

void NewParagraphCommand::undo() {
    if (created_id_ == 0) return;
    Section* section = find_section(doc_, pos_.section_id);
    if (section == nullptr) return;
    std::erase_if(section->paragraphs, [this](const Paragraph& p) { return p.id == created_id_; });
}

}  // namespace tivra
