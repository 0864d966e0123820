// The document, help and history commands, byte for byte, and a line that is no command
// while no provider is configured.
#include <gtest/gtest.h>

#include "app/editor.h"
#include "tests/app/prompt/fixture.h"

namespace tivra {
namespace {

// Prompt commands that answer at once, with no worker; answer() also checks what the transcript
// records.
class PromptCommandsTest : public PromptTest {
protected:
    // Replaces the document by one section holding these paragraphs.
    static void set_paragraphs(const std::vector<std::pair<StructureType, std::string>>& paragraphs) {
        // A fresh Document first, so that no earlier sections or paragraphs remain.
        g_document = Document();
        for (const auto& [type, text] : paragraphs) {
            Paragraph* p = g_document.add_paragraph(type, 1);
            p->runs.push_back(tivra::Run{1, text});
        }
    }
    // Runs the line and returns what the output shows; the transcript must hold the line
    // and the same text.
    std::string answer(const std::string& line) {
        // Only what this line adds to the transcript is compared.
        const size_t before = transcript().size();
        run(line);
        const std::string text = output();
        std::string crlf;
        // The transcript uses CRLF line ends, so the output's line feeds are converted before
        // comparing.
        for (char c : text) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        // Each entry is "> " and the line, then the output, then one blank CRLF.
        EXPECT_EQ(transcript().substr(before), "> " + line + "\r\n" + crlf + "\r\n") << line;
        return text;
    }
};

TEST_F(PromptCommandsTest, DocumentCommands) {
    set_paragraphs({{StructureType::Heading1, "Intro"},
                    {StructureType::Body, "alpha beta"},
                    {StructureType::Heading2, "Details"},
                    {StructureType::Heading3, "Deeper"},
                    {StructureType::Body, "Beta gamma"}});
    // 38 characters: 5 + 10 + 7 + 6 + 10 from the five paragraphs. The three headings are H1 to
    // H3.
    EXPECT_EQ(answer("stats"), "Sections: 1\nParagraphs: 5\nCharacters: 38\nHeadings: 3\n");
    // analyze on its own line gives the same answer as stats.
    EXPECT_EQ(answer("analyze"), "Sections: 1\nParagraphs: 5\nCharacters: 38\nHeadings: 3\n");
    // Each heading level below H1 is indented two more spaces.
    EXPECT_EQ(answer("outline"), "H1: Intro\n  H2: Details\n    H3: Deeper\n");
    EXPECT_EQ(answer("text"), "Intro\nalpha beta\nDetails\nDeeper\nBeta gamma\n");
    EXPECT_EQ(answer("fulltext"), "Intro\nalpha beta\nDetails\nDeeper\nBeta gamma\n");
    // The search ignores case, so "beta" also finds "Beta gamma". Hits are named by section and
    // paragraph number, counting from one.
    EXPECT_EQ(answer("find beta"), "Found 2 result(s):\n\n[1] S1 P2: alpha beta\n[2] S1 P5: Beta gamma\n");
    EXPECT_EQ(answer("find nothing-here"), "Found 0 result(s):\n\n");
    // Context at section 1, paragraph 2 gives the paragraph before it, the anchor itself, and
    // every paragraph after it.
    EXPECT_EQ(answer("context 1 2"),
              "--- Before ---\nIntro\n\n--- Anchor ---\nalpha beta\n\n--- After ---\nDetails\nDeeper\nBeta gamma\n");
    // A paragraph out of range still prints all three headings, each with nothing under it.
    EXPECT_EQ(answer("context 1 99"), "--- Before ---\n\n--- Anchor ---\n\n\n--- After ---\n");
}

TEST_F(PromptCommandsTest, OutlineWithoutHeadingsAndJson) {
    // The fixture's document has no headings.
    EXPECT_EQ(answer("outline"), "(No headings)\n");
    run("json");
    // json prints the document as a JSON object that holds the string Untitled.
    EXPECT_EQ(output().substr(0, 1), "{");
    EXPECT_NE(output().find("\"Untitled\""), std::string::npos);
}

TEST_F(PromptCommandsTest, ContextReadsTwoUnsignedIdsOrShowsUsage) {
    set_paragraphs({{StructureType::Body, "one"}, {StructureType::Body, "two"}});
    const std::string usage = "Usage: context <section_id> <paragraph_id>\n";
    // Both ids must be plain unsigned digits within 32 bits. Signs, letters, a missing id, and
    // values of 2^32 or more all get the usage line.
    for (const char* line : {"context 1", "context a b", "context -1 2", "context 1 -2", "context +1 2",
                             "context 1 99999999999", "context 4294967296 1"}) {
        EXPECT_EQ(answer(line), usage) << line;
    }
    // Tabs and runs of spaces separate the ids, and words after the second id are ignored.
    EXPECT_EQ(answer("context \t1   2 extra"), "--- Before ---\none\n\n--- Anchor ---\ntwo\n\n--- After ---\n");
    // 4294967295, the largest 32-bit value, is still accepted and finds nothing.
    EXPECT_EQ(answer("context 4294967295 1"), "--- Before ---\n\n--- Anchor ---\n\n\n--- After ---\n");
}

TEST_F(PromptCommandsTest, FindListsTwentyOfManyHitsCutTo80Bytes) {
    std::vector<std::pair<StructureType, std::string>> paragraphs;
    for (int i = 0; i < 25; ++i) paragraphs.push_back({StructureType::Body, "hit " + std::string(100, 'x')});
    set_paragraphs(paragraphs);
    const std::string text = answer("find hit");
    std::string expected = "Found 25 result(s):\n\n";
    for (int i = 1; i <= 20; ++i) {
        // Only the first 20 of the 25 hits are listed, each cut to 80 bytes ("hit " and 76 x's),
        // while the count still says 25.
        expected += "[" + std::to_string(i) + "] S1 P" + std::to_string(i) + ": hit " + std::string(76, 'x') + "\n";
    }
    EXPECT_EQ(text, expected);
}

TEST_F(PromptCommandsTest, HelpText) {
    const std::string help = answer("help");
    // Help is fixed text: its size and line count, together with the checked lines, pin it byte
    // for byte.
    EXPECT_EQ(help.size(), 1976u);
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 59);
    EXPECT_EQ(help.substr(0, 45), "=== AI Prompt Commands ===\n\n--- Document ---\n");
    EXPECT_NE(help.find("  index [paths]   Start indexing (e.g. index /home /mnt/data)\n"), std::string::npos);
    EXPECT_NE(help.find("  톤 <style>             Change tone (e.g. 톤 공식적)\n"), std::string::npos);
    const std::string tail = "  help            This help\n\nTip: Use Up/Down arrow keys to browse history.\n";
    EXPECT_EQ(help.substr(help.size() - tail.size()), tail);
}

TEST_F(PromptCommandsTest, HistoryCommands) {
    // 59 commands plus the history line itself make 60.
    for (int i = 1; i <= 59; ++i) run("find q" + std::to_string(i));
    std::string expected = "=== Command History ===\n";
    // Only the last 50 entries are listed, so the numbering starts at 11.
    for (int i = 11; i <= 59; ++i) expected += "  " + std::to_string(i) + ". find q" + std::to_string(i) + "\n";
    expected += "  60. history\n\n60 commands total.\nType 'history edit' for edit event log.\n";
    EXPECT_EQ(answer("history"), expected);

    EXPECT_EQ(answer("history clear"), "Command history cleared.\n");
    EXPECT_TRUE(g_cmd_history.empty());
    // Clearing also empties the history file.
    EXPECT_EQ(history_file(), "");
    // The history command records itself before listing, so it is entry 1.
    EXPECT_EQ(answer("history"), "=== Command History ===\n  1. history\n\n1 commands total.\n"
                                 "Type 'history edit' for edit event log.\n");
}

TEST_F(PromptCommandsTest, HistoryEdit) {
    g_edit_history = EditHistory();  // the event list outlives sessions within one process
    EXPECT_EQ(answer("history edit"), "No edit history.\n");
    editor_type_text(shell_, "ab");
    // The expected log comes from the same formatter the command uses.
    const std::string log = g_edit_history.format_log(50);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(answer("history edit"), "=== Edit History (last 50) ===\n\n" + log + "\n" +
                                          std::to_string(g_edit_history.events().size()) +
                                          " events total.\nHistory is saved automatically on exit.\n");
}

TEST_F(PromptCommandsTest, OtherLinesSearchTheDocumentWithoutAProvider) {
    set_paragraphs({{StructureType::Body, "Stats of " + std::string(120, 'y')}, {StructureType::Body, "nothing"}});
    // Commands are case sensitive, so "Stats" is a search. Its hit line keeps 100 bytes: "Stats of
    // " plus 91 y's.
    EXPECT_EQ(answer("Stats"), "Search results (1 hits):\n\n[1] Stats of " + std::string(91, 'y') + "\n");
    // Without a provider, a line that matches nothing shows the setup hints.
    EXPECT_EQ(answer("ask what is this"),
              "No AI provider configured. Type 'help' for commands.\n"
              "To add AI: add openai <your-api-key>\n"
              "For local AI: add ollama llama3.2\n"
              "For llama.cpp: add tinyllama\n");
    // A leading line feed is not trimmed: this is no "stats".
    run("\nstats");
    EXPECT_EQ(output().substr(0, 27), "No AI provider configured. ");
}

}  // namespace
}  // namespace tivra
