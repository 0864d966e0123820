/*
 * Checks the font command. The menu command opens the font chooser seeded with the current display
 * font. An accepted choice becomes the display font and appends one style named Custom to the
 * document, while a cancel leaves both alone. custom_char_style is also called directly to check
 * how it turns pixel heights into points and cuts long family names on UTF-8 boundaries. A
 * document holding the longest such family is then saved.
 */
#include "app/font_command.h"

#include "app/menu_model.h"
#include "app/store_document_files.h"
#include "app/window/commands.h"
#include "core/text.h"
#include "tests/app/app_fixture.h"

namespace tivra {
namespace {

class FontCommandTest : public AppTest {
protected:
    FakeDialogs& dialogs() { return shell_.fake_dialogs; }
    void choose_from_menu() { on_command(shell_, files_, kCmdFont); }
    // Reads the newest style, which each accepted choice appends at the end of the list.
    const CharStyle& last_style() const { return g_document.char_styles().back(); }

    MemoryDocumentFiles files_;
};

TEST_F(FontCommandTest, AChoiceSetsTheDisplayFontAndAddsACustomStyle) {
    const size_t styles = g_document.char_styles().size();
    // Two queued answers serve the first two menu choices; the third call finds none left and is
    // taken as a cancel.
    dialogs().font_answers = {FontChoice{"NanumGothic", 16, false, false}, FontChoice{"Serif", 20, true, true}};
    choose_from_menu();
    ASSERT_EQ(dialogs().font_requests.size(), 1u);
    // The chooser first offers the fixture's starting font.
    EXPECT_EQ(dialogs().font_requests[0], (FontChoice{"Malgun Gothic", 16, false, false}));
    EXPECT_EQ(g_font_face, "NanumGothic");
    ASSERT_EQ(g_document.char_styles().size(), styles + 1);
    EXPECT_EQ(last_style().name, "Custom");
    EXPECT_EQ(last_style().font_family, "NanumGothic");
    // 16 px times 0.75 gives 12 pt.
    EXPECT_EQ(last_style().size_pt, 12.0f);
    // The new style's id is the old style count plus one.
    EXPECT_EQ(last_style().id, styles + 1);
    EXPECT_EQ(shell_.repaints, 1);

    // Every choice adds one more; the chooser starts from the current font.
    choose_from_menu();
    EXPECT_EQ(dialogs().font_requests[1], (FontChoice{"NanumGothic", 16, false, false}));
    EXPECT_EQ((FontChoice{g_font_face, g_font_px, g_font_bold, g_font_italic}),
              (FontChoice{"Serif", 20, true, true}));
    ASSERT_EQ(g_document.char_styles().size(), styles + 2);
    EXPECT_EQ(last_style().name, "Custom");
    // 20 px times 0.75 gives 15 pt, and bold and italic carry over from the choice.
    EXPECT_EQ(last_style().size_pt, 15.0f);
    EXPECT_TRUE(last_style().bold);
    EXPECT_TRUE(last_style().italic);
    EXPECT_FALSE(g_modified);  // a display choice is no edit

    // Cancel changes nothing.
    choose_from_menu();
    EXPECT_EQ(g_font_face, "Serif");
    EXPECT_EQ(g_document.char_styles().size(), styles + 2);
    // The cancelled third choice adds no repaint, so the count stays at two.
    EXPECT_EQ(shell_.repaints, 2);
}

TEST_F(FontCommandTest, ADocumentWithoutCharacterStylesGainsNone) {
    g_document.char_styles().clear();
    dialogs().font_answers = {FontChoice{"Mono", 13, false, false}};
    choose_from_menu();
    EXPECT_EQ(g_font_face, "Mono");
    EXPECT_EQ(g_font_px, 13);
    EXPECT_TRUE(g_document.char_styles().empty());
}

TEST_F(FontCommandTest, StyleSizeAndFamilyStayStorable) {
    std::string hangul_family = "a";
    for (int i = 0; i < 100; ++i) hangul_family += "가";  // 301 bytes
    struct Case {
        FontChoice font;
        std::string family;
        float size_pt;
    };
    // Stored families keep at most 234 bytes, so 235 f's lose one. The 301-byte Hangul name can't
    // stop at byte 234, since its syllables end at 1+3k bytes. It stops at 232: the "a" and 77
    // syllables.
    const Case cases[] = {
        {{"Sans", 16, false, false}, "Sans", 12.0f},
        {{"Sans", 0, false, false}, "Sans", 0.75f},  // a height below one pixel counts as one
        {{"Sans", -12, false, false}, "Sans", 0.75f},
        {{std::string(234, 'f'), 16, false, false}, std::string(234, 'f'), 12.0f},
        {{std::string(235, 'f'), 16, false, false}, std::string(234, 'f'), 12.0f},
        {{hangul_family, 16, false, false}, hangul_family.substr(0, 232), 12.0f},  // cut between syllables
    };
    for (const Case& c : cases) {
        const CharStyle style = custom_char_style(c.font);
        EXPECT_EQ(style.font_family, c.family);
        EXPECT_EQ(style.size_pt, c.size_pt);
    }

    // The longest family still saves, and the display keeps the whole name.
    dialogs().font_answers = {FontChoice{hangul_family, 0, false, false}};
    choose_from_menu();
    EXPECT_EQ(g_font_face, hangul_family);
    // Height 0 is shown as 1 px, and the face keeps all 301 bytes; only the stored style's family
    // is cut.
    EXPECT_EQ(g_font_px, 1);
    StoreDocumentFiles store;
    FileStep step = FileStep::Open;
    // The save has to succeed with the cut Hangul family in the newest style.
    const Status saved = store.save((dir_ / "font.vrld").string(), g_document, step);
    EXPECT_TRUE(saved) << saved.error().message;
    EXPECT_TRUE(utf8_is_valid(last_style().font_family));
}

}  // namespace
}  // namespace tivra
