/*
 * Checks two text builders for the main window against exact strings: the window title, made from
 * a file path and a modified flag, and the status-bar line.
 */
#include "app/window_text.h"

#include <gtest/gtest.h>

namespace tivra {
namespace {

// Only the part after the last '/' is kept; backslashes are not separators. An empty path reads
// "Untitled", and the modified flag adds a leading "* ".
TEST(WindowTitle, FollowsPathAndModifiedFlag) {
    struct Case {
        const char* path;
        bool modified;
        const char* title;
    };
    const Case cases[] = {
        {"", false, "Untitled - Quorvel"},
        {"", true, "* Untitled - Quorvel"},
        {"/home/user/report.vrld", false, "report.vrld - Quorvel"},
        {"/home/user/q3\\2024.vrld", true, "* q3\\2024.vrld - Quorvel"},
        {"a\\b\\c.vrld", false, "a\\b\\c.vrld - Quorvel"},
        {"plain.vrld", false, "plain.vrld - Quorvel"},
        {"/tmp/문서.vrld", true, "* 문서.vrld - Quorvel"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(window_title(c.path, c.modified, "Quorvel"), c.title) << c.path;
    }
}

// The undo flag selects "Ctrl+Z: Undo" or "--", and the panel flag selects "F5: Hide AI" or "F5:
// AI Prompt".
TEST(StatusText, ReportsCountsFontUndoAndPanel) {
    EXPECT_EQ(status_text(1, 0, "Malgun Gothic", 16, false, false),
              "  Paragraphs: 1  |  Chars: 0  |  Font: Malgun Gothic 16px  |  --  |  F5: AI Prompt");
    EXPECT_EQ(
        status_text(12, 30003, "NanumGothic", 20, true, true),
        "  Paragraphs: 12  |  Chars: 30003  |  Font: NanumGothic 20px  |  Ctrl+Z: Undo  |  F5: Hide AI");
}

}  // namespace
}  // namespace tivra
