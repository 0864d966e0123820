/*
 * Splits a text into lines and gives each piece a character format by its leading marks. Every
 * piece goes through RunWriter, so neighbouring pieces of one format become a single run.
 * render_output_runs handles the size and line limits, CR removal and code fences, and passes
 * every other line to add_line. add_line tests the marks in a fixed order and leaves "**" spans to
 * add_bold_spans.
 */
#include "app/prompt/output.h"

#include <string_view>

#include "core/text.h"

namespace tivra {
namespace {

namespace of = output_format;

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Appends converted text to a vector the caller owns, which must outlive the writer.
class RunWriter {
public:
    explicit RunWriter(std::vector<OutputRun>& runs) : runs_(runs) {}

    // Appends `utf8` in `format`, merging with the previous run when the format is the same.
    void add(std::string_view utf8, const OutputFormat& format) {
        if (utf8.empty()) return;
        std::u16string text = utf8_to_wide(utf8);
        if (!runs_.empty() && runs_.back().format == format) {
            runs_.back().text += text;
        } else {
            runs_.push_back(OutputRun{std::move(text), format});
        }
    }

private:
    std::vector<OutputRun>& runs_;
};

// Splits a line on "**" pairs: "a **b** c" gives "a " as body, "b" as bold and " c" as body. An
// opening "**" with no closing one stays body text, marks included. The line end uses kLineEnd,
// which differs from both body and bold, so it never merges into the text before it.
void add_bold_spans(RunWriter& out, std::string_view line) {
    size_t p = 0;
    while (p < line.size()) {
        const size_t open = line.find("**", p);
        if (open == std::string_view::npos) {
            out.add(line.substr(p), of::kBody);
            break;
        }
        if (open > p) out.add(line.substr(p, open - p), of::kBody);
        const size_t close = line.find("**", open + 2);
        if (close == std::string_view::npos) {
            out.add(line.substr(open), of::kBody);
            break;
        }
        out.add(line.substr(open + 2, close - open - 2), of::kBoldSpan);
        p = close + 2;
    }
    out.add("\n", of::kLineEnd);
}

void add_line(RunWriter& out, std::string_view line) {
    const size_t n = line.size();
    // Each length check requires text after the mark, so a bare "# " or "- " falls through to body
    // text. Order matters: "[!] note" and "[1] hit" are bracket items, while "[Error]" has 'r' as
    // its third character and reaches the error case.
    if (n > 4 && starts_with(line, "### ")) {
        out.add(line.substr(4), of::kHeading3);
        out.add("\n", of::kHeading3);
    } else if (n > 3 && starts_with(line, "## ")) {
        out.add(line.substr(3), of::kHeading2);
        out.add("\n", of::kHeading2);
    } else if (n > 2 && starts_with(line, "# ")) {
        out.add(line.substr(2), of::kHeading1);
        out.add("\n", of::kHeading1);
    } else if (n > 3 && line[0] == '[' && line[2] == ']') {
        out.add(line, of::kBracketItem);
        out.add("\n", of::kBracketItem);
    } else if (starts_with(line, "[Error]")) {
        out.add(line, of::kError);
        out.add("\n", of::kError);
    } else if (starts_with(line, "[AI Agent") || starts_with(line, "[Image ") || starts_with(line, "[Ollama ") ||
               starts_with(line, "=== ")) {
        out.add(line, of::kTag);
        out.add("\n", of::kTag);
    } else if (n > 2 && (line[0] == '-' || line[0] == '*') && line[1] == ' ') {
        out.add("  \u2022 ", of::kBody);
        out.add(line.substr(2), of::kBody);
        out.add("\n", of::kBody);
    } else if (n > 3 && line[0] >= '1' && line[0] <= '9' && line[1] == '.') {
        out.add("  ", of::kBody);
        out.add(line, of::kBody);
        out.add("\n", of::kBody);
    } else if (line.find("**") == std::string_view::npos) {
        out.add(line, of::kBody);
        out.add("\n", of::kBody);
    } else {
        add_bold_spans(out, line);
    }
}

}  // namespace

RenderedOutput render_output_runs(const std::string& text) {
    RenderedOutput result;
    if (text.size() > kStyledTextLimit) {
        result.plain = true;
        result.runs.push_back(OutputRun{utf8_to_wide(text), of::kPlain});
        return result;
    }
    RunWriter out(result.runs);
    bool in_code = false;
    int count = 0;
    size_t pos = 0;
    const std::string_view all(text);
    // A final LF ends the last line without adding an empty one: "a\n" gives the single line "a".
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        if (end == std::string_view::npos) end = all.size();
        std::string_view line = all.substr(pos, end - pos);
        pos = end + 1;
        // The count rises before the test, so 500 lines are styled and the 501st is replaced by
        // the note.
        if (++count > kStyledLineLimit) {
            out.add("\n... (display truncated)\n", of::kTruncationNote);
            break;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A fence line toggles code mode and shows as an empty line in the fence format; any text
        // after the backticks is not shown.
        if (starts_with(line, "```")) {
            in_code = !in_code;
            out.add("\n", of::kFence);
        } else if (in_code) {
            out.add("  ", of::kCode);
            out.add(line, of::kCode);
            out.add("\n", of::kCode);
        } else {
            add_line(out, line);
        }
    }
    return result;
}

}  // namespace tivra
