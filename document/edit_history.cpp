#include "document/edit_history.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "core/file.h"
#include "platform/file_system.h"

namespace tivra {

namespace {

// Parses a decimal number the way the log has always been read: leading white space is
// skipped, one sign is accepted (a minus negates modulo 2^bits), parsing stops at the first
// non-digit. False when no digit follows or the value does not fit below `max`.
bool parse_unsigned(std::string_view s, uint64_t max, uint64_t& out) {
    size_t i = 0;
    while (i < s.size() &&
           (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\v' || s[i] == '\f' || s[i] == '\r')) {
        ++i;
    }
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    uint64_t value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (negative) value = (max == UINT64_MAX) ? (0 - value) : ((max + 1 - value) & max);
    out = value;
    return true;
}

// Lines of an open file, read in blocks from its start.
class LineReader {
public:
    LineReader(FileSystem& fs, int handle) : fs_(fs), handle_(handle) {}

    // The next line without its end (the LF and one CR before it); false at the end of the
    // file or on a failed read. A last line without LF counts when it is not empty.
    bool read_line(std::string& line) {
        line.clear();
        for (;;) {
            const size_t lf = buffer_.find('\n', pos_);
            if (lf != std::string::npos) {
                line.append(buffer_, pos_, lf - pos_);
                pos_ = lf + 1;
                break;
            }
            line.append(buffer_, pos_, std::string::npos);
            pos_ = buffer_.size();
            if (!fill()) {
                if (line.empty()) return false;
                break;
            }
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }

private:
    bool fill() {
        if (ended_) return false;
        buffer_.resize(kBlock);
        const int64_t got = read_fully(fs_, handle_, buffer_.data(), kBlock, offset_);
        buffer_.resize(got > 0 ? static_cast<size_t>(got) : 0);
        pos_ = 0;
        offset_ += buffer_.size();
        ended_ = got < static_cast<int64_t>(kBlock);
        return !buffer_.empty();
    }

    static constexpr size_t kBlock = 64 * 1024;
    FileSystem& fs_;
    const int handle_;
    std::string buffer_;
    size_t pos_ = 0;
    uint64_t offset_ = 0;
    bool ended_ = false;
};

// Closes a handle of the file system when the scope ends.
class HandleCloser {
public:
    HandleCloser(FileSystem& fs, int handle) : fs_(fs), handle_(handle) {}
    ~HandleCloser() { fs_.close(handle_); }
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;

private:
    FileSystem& fs_;
    const int handle_;
};

// A field must not carry a line end (it would split the record), and the action not a TAB
// (it would move the description).
std::string clean_field(const std::string& s, bool tab_too) {
    std::string out = s;
    for (char& c : out) {
        if (c == '\r' || c == '\n' || (tab_too && c == '\t')) c = ' ';
    }
    return out;
}

}  // namespace

uint64_t EditHistory::now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

void EditHistory::log_event(const std::string& action, const std::string& description) {
    events_.push_back({now_ms(), action, description});
    if (events_.size() > kMaxEvents) {
        events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(kTrimEvents));
    }
}

void EditHistory::execute(std::unique_ptr<ICommand> cmd) {
    if (!cmd) return;
    const std::string description = cmd->name();
    cmd->execute();
    undo_stack_.push_back(std::move(cmd));
    redo_stack_.clear();
    log_event("execute", description);
}

bool EditHistory::undo() {
    if (undo_stack_.empty()) return false;
    std::unique_ptr<ICommand> cmd = std::move(undo_stack_.back());
    undo_stack_.pop_back();
    const std::string description = cmd->name();
    cmd->undo();
    redo_stack_.push_back(std::move(cmd));
    log_event("undo", description);
    return true;
}

bool EditHistory::redo() {
    if (redo_stack_.empty()) return false;
    std::unique_ptr<ICommand> cmd = std::move(redo_stack_.back());
    redo_stack_.pop_back();
    const std::string description = cmd->name();
    cmd->execute();
    undo_stack_.push_back(std::move(cmd));
    log_event("redo", description);
    return true;
}

std::string EditHistory::undo_name() const {
    return undo_stack_.empty() ? "" : undo_stack_.back()->name();
}
std::string EditHistory::redo_name() const {
    return redo_stack_.empty() ? "" : redo_stack_.back()->name();
}

void EditHistory::clear() {
    undo_stack_.clear();
    redo_stack_.clear();
}

bool EditHistory::save_log(const std::string& path) const {
    std::string out = "EDIT_LOG\r\n" + std::to_string(events_.size()) + "\r\n";
    for (const EditEvent& e : events_) {
        out += std::to_string(e.timestamp_ms);
        out += '\t';
        out += clean_field(e.action, true);
        out += '\t';
        out += clean_field(e.description, false);
        out += "\r\n";
    }
    // Opened without waiting and written only as a regular file (emptied once it is known to
    // be one): a FIFO, device or folder under the log's name is never waited on.
    FileSystem& fs = posix_file_system();
    const int handle =
        fs.open(path, FileSystem::OpenOptions{.write = true, .create = true, .truncate = true});
    if (handle < 0) return false;
    HandleCloser closer(fs, handle);
    return write_all(fs, handle, out.data(), out.size(), 0) == 0;
}

bool EditHistory::load_log(const std::string& path) {
    // Opened without waiting and read only as a regular file: a FIFO, device or folder under
    // the log's name counts as a missing log.
    FileSystem& fs = posix_file_system();
    const int handle = fs.open(path, FileSystem::OpenOptions{.write = false});
    if (handle < 0) return false;
    HandleCloser closer(fs, handle);
    LineReader in(fs, handle);
    std::string line;
    if (!in.read_line(line) || line != "EDIT_LOG") return false;
    uint64_t count = 0;
    if (!in.read_line(line) || !parse_unsigned(line, UINT32_MAX, count)) return false;

    std::vector<EditEvent> loaded;
    loaded.reserve(static_cast<size_t>(std::min<uint64_t>(count, kMaxEvents)));
    for (uint64_t n = 0; n < count; ++n) {
        if (!in.read_line(line)) break;
        const size_t tab1 = line.find('\t');
        if (tab1 == std::string::npos) continue;
        const size_t tab2 = line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) continue;
        uint64_t timestamp = 0;
        if (!parse_unsigned(std::string_view(line).substr(0, tab1), UINT64_MAX, timestamp)) continue;
        loaded.push_back({timestamp, line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1)});
        // Keep only the newest events, also while reading, so a huge log costs no more memory
        // than the list may hold.
        if (loaded.size() > 2 * kMaxEvents) {
            loaded.erase(loaded.begin(), loaded.end() - static_cast<std::ptrdiff_t>(kMaxEvents));
        }
    }
    if (loaded.size() > kMaxEvents) {
        loaded.erase(loaded.begin(), loaded.end() - static_cast<std::ptrdiff_t>(kMaxEvents));
    }
    events_ = std::move(loaded);
    return true;
}

std::string EditHistory::format_log(size_t max_events) const {
    const size_t first = events_.size() > max_events ? events_.size() - max_events : 0;
    std::string out;
    for (size_t i = first; i < events_.size(); ++i) {
        const EditEvent& e = events_[i];
        int h = 0, m = 0, s = 0;
        const std::time_t seconds = static_cast<std::time_t>(e.timestamp_ms / 1000);
        std::tm local{};
        if (e.timestamp_ms / 1000 <= static_cast<uint64_t>(INT64_MAX) &&
            localtime_r(&seconds, &local) != nullptr) {
            h = local.tm_hour;
            m = local.tm_min;
            s = local.tm_sec;
        }
        char clock[16];
        std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", h, m, s);
        out += clock;
        out += "  ";
        if (e.action == "undo") {
            out += "[Undo] ";
        } else if (e.action == "redo") {
            out += "[Redo] ";
        } else {
            out += "       ";
        }
        out += e.description;
        out += '\n';
    }
    return out;
}

}  // namespace tivra
