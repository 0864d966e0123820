/*
 * Drives window commands through on_command against a shell whose fake dialogs record every
 * message box, and checks each box's title, text, icon and buttons. The report texts come from
 * formatting functions that are also called directly, on the global g_document that each test
 * edits before running a command. ViewsTest runs with the prompt panel hidden, so reports appear
 * as boxes cut to 2000 UTF-16 units. ViewsInPanelTest starts with the panel shown, so the same
 * reports replace the panel's output in full and only the help boxes stay boxes.
 */
#include "app/window/views.h"

#include "app/help_texts.h"
#include "app/menu_model.h"
#include "app/window/commands.h"
#include "core/text.h"
#include "document/query.h"
#include "tests/app/app_fixture.h"
#include "tests/app/prompt/fixture.h"

namespace tivra {
namespace {

// The Help boxes' texts as the user reads them, one literal per box.
const char* const kUsage =
    "=== Quorvel v1.0 ===\r\n"
    "\r\n"
    "■ Basic Editing\r\n"
    "  Type text, Enter=new paragraph, Backspace=delete\r\n"
    "  Ctrl+S/O/N: Save/Open/New | Ctrl+Z/Y: Undo/Redo\r\n"
    "  Ctrl+C/V/X: Copy/Paste/Cut | Ctrl+A: Select All\r\n"
    "  Ctrl+F/H: Find / Find & Replace | F3: Find Next\r\n"
    "\r\n"
    "■ AI Prompt Panel (F5)\r\n"
    "  F5 toggles full-screen AI panel\r\n"
    "  Type commands or natural language, press Enter\r\n"
    "  ↑/↓ arrows: browse command history\r\n"
    "  AI provider selector combo box at bottom\r\n"
    "\r\n"
    "■ AI Providers (auto-detected)\r\n"
    "  Offline: Ollama (EXAONE, qwen2.5, gemma3)\r\n"
    "  Online: add openai/claude/gemini <key>\r\n"
    "\r\n"
    "■ AI Agent\r\n"
    "  proofread/교정: Spellcheck & grammar\r\n"
    "  summarize/요약: Document summary\r\n"
    "  translate/번역 <lang>: Translation\r\n"
    "  keywords/키워드: Keyword extraction\r\n"
    "  tone/톤 <style>: Change writing tone\r\n"
    "  outline generate/개요 생성: Auto outline\r\n"
    "\r\n"
    "■ Search (RAG 2.0 + GraphRAG)\r\n"
    "  kb <query>: Hybrid search (BM25+vector)\r\n"
    "  kbg <query>: GraphRAG (entity expansion)\r\n"
    "  kbb/kbv <query>: BM25/vector only\r\n"
    "\r\n"
    "■ Multimodal\r\n"
    "  image <path>: Analyze image with AI vision\r\n"
    "\r\n"
    "■ Indexing (GPU)\r\n"
    "  index <paths>: Start | index stop/clear/save/load\r\n"
    "  Embedding server: python3 tools/embedding_server/server.py\r\n";

// Compared byte for byte with what the command shows, so the CRLF line ends and the exact runs of
// spaces before each description must match.
const char* const kShortcuts =
    "=== Keyboard Shortcuts ===\r\n"
    "\r\n"
    "--- File ---\r\n"
    "  Ctrl+N     New document\r\n"
    "  Ctrl+O     Open file\r\n"
    "  Ctrl+S     Save file\r\n"
    "\r\n"
    "--- Edit ---\r\n"
    "  Ctrl+Z     Undo\r\n"
    "  Ctrl+Y     Redo\r\n"
    "  Ctrl+C     Copy paragraph\r\n"
    "  Ctrl+V     Paste text\r\n"
    "  Ctrl+X     Cut paragraph\r\n"
    "  Ctrl+A     Select all\r\n"
    "  Ctrl+F     Find & Replace\r\n"
    "  Ctrl+H     Find & Replace\r\n"
    "  F3           Find next\r\n"
    "  Backspace  Delete backward\r\n"
    "  Enter        New paragraph\r\n"
    "\r\n"
    "--- AI ---\r\n"
    "  F5           Toggle AI Prompt Panel\r\n"
    "  Enter        Execute command (in prompt)\r\n"
    "  ↑ / ↓       Browse command history\r\n";

// The box title expected below repeats this heading's "(60+)" wording, so a change to one must be
// made to the other.
const char* const kCommands =
    "=== Prompt Commands (60+) ===\r\n"
    "\r\n"
    "--- Document ---\r\n"
    "  stats / outline / json / text\r\n"
    "  find <query> / context <s> <p>\r\n"
    "\r\n"
    "--- AI Agent ---\r\n"
    "  proofread / 교정          Spellcheck\r\n"
    "  summarize / 요약          Summary\r\n"
    "  translate / 번역 <lang>  Translate\r\n"
    "  keywords / 키워드      Keywords\r\n"
    "  tone / 톤 <style>            Tone change\r\n"
    "  outline generate               Auto outline\r\n"
    "\r\n"
    "--- Search (RAG 2.0 + GraphRAG) ---\r\n"
    "  kb <query>       Hybrid (BM25+vector)\r\n"
    "  kbg <query>     GraphRAG (entity expand)\r\n"
    "  kbb <query>     BM25 keyword only\r\n"
    "  kbv <query>     Vector only\r\n"
    "\r\n"
    "--- Multimodal ---\r\n"
    "  image <path>    AI vision analysis\r\n"
    "\r\n"
    "--- Indexing (GPU) ---\r\n"
    "  index <paths> / index stop / clear\r\n"
    "  index save / load / stats\r\n"
    "\r\n"
    "--- AI Providers ---\r\n"
    "  add openai/claude/gemini/ollama\r\n"
    "  providers / use <n>\r\n"
    "\r\n"
    "--- Files ---\r\n"
    "  load/ls/web/fetch <path/url>\r\n"
    "\r\n"
    "--- Other ---\r\n"
    "  history / history clear / help\r\n"
    "  ↑/↓ arrows for history\r\n";

// Fixture for the hidden-panel case; reports land in shell_.fake_dialogs, and files_ gives
// on_command an in-memory backend for document files.
class ViewsTest : public AppTest {
protected:
    // The record only grows, so tests read back() for the newest box and size() for how many
    // commands produced one.
    const std::vector<RecordedBox>& boxes() const { return shell_.fake_dialogs.boxes; }
    void command(int id) { on_command(shell_, files_, id); }
    // Each call adds one paragraph holding one run, so it raises both the Paragraphs and Runs
    // counts in the structure report by one.
    static Paragraph* add(StructureType type, const std::string& text) {
        Paragraph* para = g_document.add_paragraph(type, 1);
        para->runs = {tivra::Run{1, text}};
        return para;
    }

    MemoryDocumentFiles files_;
};

// All four boxes are informational with an OK button, unlike the report boxes, which carry no
// icon.
TEST_F(ViewsTest, HelpBoxesShowTheirTextsExactly) {
    struct Case {
        int id;
        const char* title;
        std::string text;
    };
    const Case cases[] = {
        {kCmdHelpUsage, "Quorvel - How to Use", kUsage},
        {kCmdHelpShortcuts, "Keyboard Shortcuts", kShortcuts},
        {kCmdHelpCommands, "Prompt Commands (60+)", kCommands},
        {kCmdAbout, "About Quorvel", about_text()},
    };
    for (const Case& c : cases) {
        command(c.id);
        ASSERT_FALSE(boxes().empty());
        const RecordedBox& box = boxes().back();
        EXPECT_EQ(box.title, c.title);
        EXPECT_EQ(box.text, c.text) << c.title;
        EXPECT_EQ(box.icon, MessageIcon::Information);
        EXPECT_EQ(box.buttons, MessageButtons::Ok);
    }
    // Each pass checked a box with a different title, so a total of four means each command showed
    // exactly one box.
    EXPECT_EQ(boxes().size(), 4u);
    // About's wording is the program's own; it keeps the boxes' layout.
    const std::string& about = about_text();
    // rfind with position 0 only matches at the start, so this is a starts-with test on About's
    // header.
    EXPECT_EQ(about.rfind("=== Quorvel v1.0 ===\r\n", 0), 0u);
    EXPECT_EQ(about.substr(about.size() - 2), "\r\n");
    // The first LF comes right after the first CR, so About's lines end in CRLF like the other
    // help texts.
    EXPECT_EQ(about.find('\n'), about.find("\r\n") + 1);
    EXPECT_TRUE(utf8_is_valid(about));
}

// A fresh document has one section holding one empty Body paragraph with one run, hence
// Characters: 0.
TEST_F(ViewsTest, StructureAnalysisOfAFreshDocument) {
    command(kCmdAnalyzeStructure);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].title, "Structure Analysis");
    EXPECT_EQ(boxes()[0].icon, MessageIcon::None);
    EXPECT_EQ(boxes()[0].text,
              "=== Document Structure Analysis ===\n\nTitle: Untitled\nAuthor: \nLanguage: ko-KR\n\n"
              "--- Statistics ---\nSections: 1\nParagraphs: 1\n  Headings: 0\n  Body: 1\nRuns: 1\n"
              "Characters: 0\n\n--- Structure Types ---\n  Body: 1\n");
}

// Characters counts bytes: "본문" is 6 UTF-8 bytes and the nine "ab" runs add 18, giving 24.
// Heading4, Caption, TableCell and Footnote are grouped under Other (4), yet Heading4 still counts
// among the four Headings. The Body count of 7 is the 11 paragraphs minus those 4.
TEST_F(ViewsTest, StructureAnalysisGroupsTypesInByteOrderOfTheirNames) {
    g_document.metadata().author = "김";
    g_document.section_at(0).paragraphs[0].runs[0].text = "본문";
    for (StructureType type : {StructureType::Heading4, StructureType::ListItem, StructureType::Heading1,
                               StructureType::CodeBlock, StructureType::Caption, StructureType::Heading3,
                               StructureType::Heading2, StructureType::TableCell, StructureType::Body}) {
        add(type, "ab");
    }
    g_document.add_section();
    add(StructureType::Footnote, "");
    EXPECT_EQ(structure_analysis_text(g_document),
              "=== Document Structure Analysis ===\n\nTitle: Untitled\nAuthor: 김\nLanguage: ko-KR\n\n"
              "--- Statistics ---\nSections: 2\nParagraphs: 11\n  Headings: 4\n  Body: 7\nRuns: 11\n"
              "Characters: 24\n\n--- Structure Types ---\n"
              "  Body: 2\n  Code Block: 1\n  Heading 1: 1\n  Heading 2: 1\n  Heading 3: 1\n  List Item: 1\n"
              "  Other: 4\n");
}

// Each heading is indented two spaces per level below 1 (H3 gets four spaces). Body paragraphs are
// skipped, and an empty heading is still listed as "H2: ".
TEST_F(ViewsTest, OutlineIndentsByLevel) {
    command(kCmdShowOutline);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].title, "Outline");
    EXPECT_EQ(boxes()[0].text, "=== Document Outline ===\n\n(No headings found. Use heading structure types.)\n");

    add(StructureType::Heading1, "개요");
    add(StructureType::Body, "not a heading");
    add(StructureType::Heading3, "Deep");
    add(StructureType::Heading2, "");
    EXPECT_EQ(outline_text(g_document), "=== Document Outline ===\n\nH1: 개요\n    H3: Deep\n  H2: \n");
}

// "[*]" marks the entry whose index equals the active index, and an empty model prints as "()".
TEST_F(ViewsTest, AiSettingsListsProvidersAndMarksTheActiveOne) {
    const std::string tail =
        "\nUse prompt commands to add providers:\n  add openai <api_key> [model]\n"
        "  add claude <api_key> [model]\n  add gemini <api_key> [model]\n  add ollama [model] [endpoint]\n"
        "  add tinyllama [model_path] [endpoint]\n  use <index>  - Switch active provider\n";
    const std::string head = "=== AI Provider Settings ===\n\nCurrent providers:\n";
    EXPECT_EQ(ai_settings_text({}, 0), head + "  (none configured)\n" + tail);
    std::vector<ProviderConfig> configs(2);
    configs[0].name = "Ollama llama3.2";
    configs[0].model = "llama3.2";
    configs[1].name = "Claude";
    configs[1].model = "";
    EXPECT_EQ(ai_settings_text(configs, 1), head + "  [ ] Ollama llama3.2 (llama3.2)\n  [*] Claude ()\n" + tail);
    // An active index past the list marks none.
    EXPECT_EQ(ai_settings_text(configs, 2), head + "  [ ] Ollama llama3.2 (llama3.2)\n  [ ] Claude ()\n" + tail);
}

// Hangul syllables are one UTF-16 unit each, so 2000 of them (6000 bytes) fit without a cut. 1998
// 'j' plus the pair makes exactly 2000 units and keeps the pair. 1999 'j' plus the pair makes
// 2001, so the pair is dropped whole and 1999 units are shown. The note is appended only when
// something was cut.
TEST_F(ViewsTest, AReportBoxShowsAtMost2000Units) {
    const std::string note = "\n\n... (truncated)";
    std::string hangul_2000;
    for (int i = 0; i < 2000; ++i) hangul_2000 += "한";
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"", ""},
        {std::string(2000, 'j'), std::string(2000, 'j')},
        {std::string(2001, 'j'), std::string(2000, 'j') + note},
        {hangul_2000, hangul_2000},  // counted in UTF-16 units, not bytes
        {hangul_2000 + "x", hangul_2000 + note},
        // A pair across the limit stays whole or goes whole.
        {std::string(1998, 'j') + emoji + "x", std::string(1998, 'j') + emoji + note},
        {std::string(1999, 'j') + emoji, std::string(1999, 'j') + note},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text_result_box_text(c.text), c.shown) << c.text.size() << " bytes";
    }
}

// With 3000 'q' the JSON is well over the limit. Its content here is ASCII, so 2000 units are 2000
// bytes and substr(0, 2000) gives the expected cut.
TEST_F(ViewsTest, JsonExportInABoxIsCutWithTheNote) {
    g_document.section_at(0).paragraphs[0].runs[0].text = std::string(3000, 'q');
    command(kCmdExportJson);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].title, "JSON Export");
    EXPECT_EQ(boxes()[0].icon, MessageIcon::None);
    const std::string json = DocumentQuery(g_document).to_json();
    EXPECT_EQ(boxes()[0].text, json.substr(0, 2000) + "\n\n... (truncated)");
}

// With the prompt panel shown, reports go whole and unstyled into its output.
class ViewsInPanelTest : public PromptTest {
protected:
    // Same helpers as ViewsTest, but on PromptTest, whose panel is shown at the start of each
    // test.
    const std::vector<RecordedBox>& boxes() const { return shell_.fake_dialogs.boxes; }
    void command(int id) { on_command(shell_, files_, id); }

    MemoryDocumentFiles files_;
};

// The "# 제목" line would be styled if the text went through the renderer. The 3000 'q' push the
// JSON past the box limit, so an output longer than 3000 bytes shows that nothing was cut.
TEST_F(ViewsInPanelTest, ReportsReplaceTheOutputWhole) {
    g_document.section_at(0).paragraphs[0].runs[0].text = std::string(3000, 'q') + "\n# 제목";
    const int renders = view().renders;
    command(kCmdExportJson);
    EXPECT_EQ(output(), DocumentQuery(g_document).to_json());
    EXPECT_GT(output().size(), 3000u);
    // Unstyled: the text is not run through the output renderer (which would style the
    // line starting with "#").
    EXPECT_EQ(view().renders, renders);

    command(kCmdShowOutline);
    EXPECT_EQ(output(), outline_text(g_document));
    command(kCmdAnalyzeStructure);
    EXPECT_EQ(output(), structure_analysis_text(g_document));
    // None of the three reports opened a box while the panel was shown.
    EXPECT_TRUE(boxes().empty());

    // Help boxes stay boxes.
    command(kCmdAbout);
    EXPECT_EQ(boxes().size(), 1u);
}

// The expected text comes from the same formatter over the manager's own configs, with index 1
// (OpenAI) active.
TEST_F(ViewsInPanelTest, AiSettingsShowTheConfiguredProviders) {
    ProviderConfig local;
    local.name = "Ollama gemma3:4b";
    local.model = "gemma3:4b";
    ProviderConfig remote;
    remote.name = "OpenAI";
    remote.model = "gpt-4o-mini";
    g_ai_manager->add_provider(local);
    g_ai_manager->add_provider(remote);
    g_ai_manager->set_active(1);
    command(kCmdAiSettings);
    const std::string expected = ai_settings_text(g_ai_manager->configs(), 1);
    EXPECT_NE(expected.find("  [ ] Ollama gemma3:4b (gemma3:4b)\n  [*] OpenAI (gpt-4o-mini)\n"), std::string::npos);
    EXPECT_EQ(output(), expected);

    // With the panel hidden the same text comes in a box titled "AI Settings".
    toggle_prompt_panel(shell_);
    command(kCmdAiSettings);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0].title, "AI Settings");
    EXPECT_EQ(boxes()[0].text, expected);
    // Shown as a box, the report keeps the no-icon style of the other report boxes.
    EXPECT_EQ(boxes()[0].icon, MessageIcon::None);
}

}  // namespace
}  // namespace tivra
