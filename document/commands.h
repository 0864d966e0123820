// Undoable edit commands. Every change the editor makes to the text goes through one: typing
// and pasting insert, Backspace and Cut delete, Enter adds a paragraph, a style applies to a
// paragraph's runs. The edit history executes a command, keeps it, and undoes or re-executes it.
//
// Offsets and lengths count bytes of UTF-8. An offset that falls inside a character is moved
// back to that character's start and a deletion always covers whole characters, so no command
// can split a character. Undo relies on the state the command's last execute left (the history
// undoes the most recent command first); when the text was changed behind its back, undo clamps
// every position to the run and does nothing that could read or write outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "document/model.h"

namespace tivra {

class ICommand {
public:
    virtual ~ICommand() = default;
    virtual void execute() = 0;
    virtual void undo() = 0;
    virtual std::string name() = 0;
    // Where the caret belongs after the command's last execute: behind inserted text, where a
    // deletion began, at the start of an added paragraph. After its last undo: where the undone
    // edit began. A caller clamps either to the document; a command that never changed anything
    // may give the zero position.
    virtual Position cursor_after() const { return {}; }
    virtual Position cursor_after_undo() const { return {}; }
};

// The first paragraph, in document order, with that id in any section with that section id;
// null when there is none.
Paragraph* find_paragraph(Document* doc, uint32_t section_id, uint32_t paragraph_id);

// Inserts text into a run; into a paragraph without runs it creates the run with `style_id`.
// A run index past the end means the last run, an offset past the end means the run's end.
class InsertTextCommand : public ICommand {
public:
    InsertTextCommand(Document& doc, Position pos, const std::string& text, uint32_t style_id);
    void execute() override;
    void undo() override;
    std::string name() override { return "Insert text"; }
    Position cursor_after() const override { return cursor_after_; }
    Position cursor_after_undo() const override;

private:
    Document* doc_;
    Position pos_;
    std::string text_;
    uint32_t style_id_;
    Position cursor_after_;
    bool created_run_ = false;
};

// Deletes up to `length` bytes after (forward) or before (backward) a position, within one run.
class DeleteTextCommand : public ICommand {
public:
    DeleteTextCommand(Document& doc, Position pos, size_t length, bool forward);
    void execute() override;
    void undo() override;
    std::string name() override { return "Delete text"; }
    Position cursor_after() const override { return cursor_after_; }
    Position cursor_after_undo() const override;
    const std::string& deleted_text() const { return deleted_text_; }
    uint32_t deleted_style() const { return deleted_style_; }

private:
    Document* doc_;
    Position pos_;
    size_t length_;
    bool forward_;
    std::string deleted_text_;
    uint32_t deleted_style_ = 0;
    Position cursor_after_;
    size_t deleted_at_ = 0;  // where the bytes came from, where undo puts them back
};

// Gives every run of one paragraph the same character style.
class ApplyStyleCommand : public ICommand {
public:
    ApplyStyleCommand(Document& doc, uint32_t section_id, uint32_t paragraph_id, uint32_t style_id);
    void execute() override;
    void undo() override;
    std::string name() override { return "Apply style"; }
    // The start of the paragraph, after execute and undo alike.
    Position cursor_after() const override { return {section_id_, paragraph_id_, 0, 0}; }
    Position cursor_after_undo() const override { return cursor_after(); }

private:
    Document* doc_;
    uint32_t section_id_;
    uint32_t paragraph_id_;
    uint32_t style_id_;
    std::vector<uint32_t> old_styles_;
};

// Adds an empty paragraph after the caret's paragraph (at the end of the section when that
// paragraph is not found). The caret's paragraph is not split.
class NewParagraphCommand : public ICommand {
public:
    NewParagraphCommand(Document& doc, Position pos, StructureType type = StructureType::Body,
                        uint32_t para_style_id = 0);
    void execute() override;
    void undo() override;
    std::string name() override { return "New paragraph"; }
    Position cursor_after() const override { return cursor_after_; }
    Position cursor_after_undo() const override;
    uint32_t created_id() const { return created_id_; }

private:
    Document* doc_;
    Position pos_;
    StructureType type_;
    uint32_t para_style_id_;
    Position cursor_after_;
    uint32_t created_id_ = 0;
};

}  // namespace tivra
