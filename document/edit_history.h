// The edit history: executes edit commands, keeps them for undo and redo, and records every
// execute, undo and redo in an event log that outlives the run ("logs/edit_history.log" beside
// the program). Used by one thread; no lock.
//
// Log file: line "EDIT_LOG", line with the event count, then one line per event, oldest first:
// milliseconds since 1970 in decimal, TAB, action, TAB, description. Lines end in CR LF; the
// reader accepts LF or CR LF. The event list holds at most 10000 events after any recording
// or load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "document/commands.h"

namespace tivra {

struct EditEvent {
    uint64_t timestamp_ms = 0;  // wall clock, milliseconds since 1970-01-01 00:00 UTC
    std::string action;         // "execute", "undo" or "redo" (or whatever a loaded line held)
    std::string description;    // the command's name
};

class EditHistory {
public:
    static constexpr size_t kMaxEvents = 10000;
    static constexpr size_t kTrimEvents = 5000;  // dropped from the front when the limit is passed

    // Executes the command, keeps it for undo and drops everything that could be redone.
    void execute(std::unique_ptr<ICommand> cmd);
    // False (and nothing logged) when there is nothing to undo or redo.
    bool undo();
    bool redo();
    std::string undo_name() const;
    std::string redo_name() const;
    bool can_undo() const { return !undo_stack_.empty(); }
    bool can_redo() const { return !redo_stack_.empty(); }
    // The command the last redo (or execute) ran and the one the last undo undid; null when
    // the stack is empty.
    const ICommand* undo_top() const { return undo_stack_.empty() ? nullptr : undo_stack_.back().get(); }
    const ICommand* redo_top() const { return redo_stack_.empty() ? nullptr : redo_stack_.back().get(); }
    // Empties both stacks; the events stay.
    void clear();

    const std::vector<EditEvent>& events() const { return events_; }

    bool save_log(const std::string& path) const;
    // On failure (missing file, wrong first line, unreadable count) the events stay as they
    // were; on success they are replaced. The stacks are never touched.
    bool load_log(const std::string& path);
    // The last `max_events` events, one line each: local "HH:MM:SS", two spaces, "[Undo] ",
    // "[Redo] " or seven spaces, the description, "\n".
    std::string format_log(size_t max_events) const;

private:
    void log_event(const std::string& action, const std::string& description);
    static uint64_t now_ms();

    std::vector<std::unique_ptr<ICommand>> undo_stack_;
    std::vector<std::unique_ptr<ICommand>> redo_stack_;
    std::vector<EditEvent> events_;
};

}  // namespace tivra
