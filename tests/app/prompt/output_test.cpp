// The output renderer: each line rule as a table of (text → runs with their formats),
// the plain limit and the line limit.
#include "app/prompt/output.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace tivra {
namespace {

namespace of = output_format;

struct Span {
    std::string text;  // UTF-8
    OutputFormat format;
};

// Joins each run's face, size in twips, RGB value, bold flag and text into one string, with every
// run ending in "|", so a failed comparison prints the whole run list and shows a changed run
// boundary as clearly as a changed format.
std::string describe(const std::vector<OutputRun>& runs) {
    std::string out;
    for (const OutputRun& run : runs) {
        out += "[" + std::string(run.format.face) + " " + std::to_string(run.format.size_twips) + " " +
               std::to_string(run.format.rgb) + (run.format.bold ? " bold" : "") + "] " + wide_to_utf8(run.text) + "|";
    }
    return out;
}

// Turns the readable UTF-8 spans of a case into runs with wide text, so both sides of the
// comparison go through describe alike.
std::vector<OutputRun> runs_of(const std::vector<Span>& spans) {
    std::vector<OutputRun> runs;
    for (const Span& s : spans) runs.push_back(OutputRun{utf8_to_wide(s.text), s.format});
    return runs;
}

TEST(PromptOutputRenderer, EachLineRuleGivesItsRuns) {
    struct Case {
        const char* text;
        std::vector<Span> runs;
    };
    // Every rendered line ends in "\n". A line with bold spans gets its "\n" as a separate
    // kLineEnd run. For example, "a **b** c" gives three runs plus that end, and "****" gives only
    // the end. Bracket items take one digit only. List lines get a two-space indent, but "10." and
    // "0." do not count as list lines. Code lines are indented by two spaces, and an unclosed
    // fence runs to the end of the text.
    const Case cases[] = {
        {"### Title", {{"Title\n", of::kHeading3}}},
        {"## Title", {{"Title\n", of::kHeading2}}},
        {"# Title", {{"Title\n", of::kHeading1}}},
        {"### ", {{"### \n", of::kBody}}},
        {"###", {{"###\n", of::kBody}}},
        {"#Title", {{"#Title\n", of::kBody}}},
        {"[*] Ollama (m)", {{"[*] Ollama (m)\n", of::kBracketItem}}},
        {"[3] hit", {{"[3] hit\n", of::kBracketItem}}},
        {"[12] hit", {{"[12] hit\n", of::kBody}}},
        {"[x]", {{"[x]\n", of::kBody}}},
        {"[Error] failed", {{"[Error] failed\n", of::kError}}},
        {"[AI Agent - Summary]", {{"[AI Agent - Summary]\n", of::kTag}}},
        {"[Image Analysis]", {{"[Image Analysis]\n", of::kTag}}},
        {"[Ollama llama3]", {{"[Ollama llama3]\n", of::kTag}}},
        {"=== Report ===", {{"=== Report ===\n", of::kTag}}},
        {"- item", {{"  \u2022 item\n", of::kBody}}},
        {"* item", {{"  \u2022 item\n", of::kBody}}},
        {"- ", {{"- \n", of::kBody}}},
        {"1. first", {{"  1. first\n", of::kBody}}},
        {"10. tenth", {{"10. tenth\n", of::kBody}}},
        {"0. zero", {{"0. zero\n", of::kBody}}},
        {"plain 한글", {{"plain 한글\n", of::kBody}}},
        {"\n", {{"\n", of::kBody}}},
        {"a **b** c", {{"a ", of::kBody}, {"b", of::kBoldSpan}, {" c", of::kBody}, {"\n", of::kLineEnd}}},
        {"**b** then **c", {{"b", of::kBoldSpan}, {" then **c", of::kBody}, {"\n", of::kLineEnd}}},
        {"****", {{"\n", of::kLineEnd}}},
        {"line\r", {{"line\n", of::kBody}}},
        {"```\ncode **x**\n# not heading\n```\nafter",
         {{"\n", of::kFence}, {"  code **x**\n  # not heading\n", of::kCode}, {"\n", of::kFence},
          {"after\n", of::kBody}}},
        {"```py\nunclosed\n- still code", {{"\n", of::kFence}, {"  unclosed\n  - still code\n", of::kCode}}},
        {"bad \xff byte", {{"bad \xef\xbf\xbd byte\n", of::kBody}}},
        {"# H\nbody", {{"H\n", of::kHeading1}, {"body\n", of::kBody}}},
    };
    for (const Case& c : cases) {
        const RenderedOutput got = render_output_runs(c.text);
        // No case is long enough to reach the plain limit.
        EXPECT_FALSE(got.plain) << c.text;
        EXPECT_EQ(describe(got.runs), describe(runs_of(c.runs))) << c.text;
    }
}

// 4000 bytes stay styled, but "# " plus 3999 bytes (4001 in all) is shown as one kPlain run with
// the heading marker kept, so the limit falls between these two lengths.
TEST(PromptOutputRenderer, LongTextsAreShownPlain) {
    const std::string styled(4000, 'a');
    EXPECT_FALSE(render_output_runs(styled).plain);
    const std::string plain = "# " + std::string(3999, 'a');
    const RenderedOutput got = render_output_runs(plain);
    ASSERT_TRUE(got.plain);
    ASSERT_EQ(got.runs.size(), 1u);
    EXPECT_EQ(wide_to_utf8(got.runs[0].text), plain);
    EXPECT_EQ(got.runs[0].format, of::kPlain);
}

TEST(PromptOutputRenderer, Line501AndAfterAreReplacedByTheNote) {
    std::string text;
    for (int i = 1; i <= 502; ++i) text += "x\n";
    const RenderedOutput got = render_output_runs(text);
    ASSERT_EQ(got.runs.size(), 2u);
    EXPECT_EQ(wide_to_utf8(got.runs[0].text), [] {
        std::string s;
        for (int i = 0; i < 500; ++i) s += "x\n";
        return s;
    }());
    EXPECT_EQ(wide_to_utf8(got.runs[1].text), "\n... (display truncated)\n");
    EXPECT_EQ(got.runs[1].format, of::kTruncationNote);

    // With exactly 500 lines nothing is cut, so no note run follows.
    std::string exactly;
    for (int i = 1; i <= 500; ++i) exactly += "x\n";
    EXPECT_EQ(render_output_runs(exactly).runs.size(), 1u);
}

}  // namespace
}  // namespace tivra
