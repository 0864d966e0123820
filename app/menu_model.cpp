/*
 * Describes the main menu bar as data. build_menu assembles five top-level menus of MenuEntry
 * values, and main_menu builds that list on its first call and returns the same vector afterwards.
 * Items carry a command id, while separators and the Translate submenu carry id 0.
 */
#include "app/menu_model.h"

namespace tivra {
namespace {

// An item has no children. In its caption, the text after a tab holds the key label shown for the
// item.
MenuEntry item(int id, const char* caption) {
    return MenuEntry{MenuEntry::Kind::Item, id, caption, {}};
}
MenuEntry separator() {
    return MenuEntry{MenuEntry::Kind::Separator, 0, "", {}};
}

std::vector<Menu> build_menu() {
    std::vector<Menu> menus;
    menus.push_back(
        Menu{"File",
             {item(kCmdNew, "New\tCtrl+N"), item(kCmdOpen, "Open...\tCtrl+O"), item(kCmdSave, "Save\tCtrl+S"),
              item(kCmdSaveAs, "Save As..."), separator(), item(kCmdExit, "Exit")}});
    menus.push_back(
        Menu{"Edit",
             {item(kCmdUndo, "Undo\tCtrl+Z"), item(kCmdRedo, "Redo\tCtrl+Y"), separator(),
              item(kCmdCopy, "Copy\tCtrl+C"), item(kCmdPaste, "Paste\tCtrl+V"), item(kCmdCut, "Cut\tCtrl+X"),
              item(kCmdSelectAll, "Select All\tCtrl+A"), separator(), item(kCmdFind, "Find...\tCtrl+F")}});
    menus.push_back(Menu{"Format", {item(kCmdFont, "Font...")}});
    // The Translate submenu holds its four target languages as its own children and is placed
    // first in the AI menu.
    MenuEntry translate{
        MenuEntry::Kind::Submenu,
        0,
        "번역 (Translate)",
        {item(kCmdTranslateKorean, "한국어 (Korean)"), item(kCmdTranslateEnglish, "English"),
         item(kCmdTranslateJapanese, "日本語 (Japanese)"), item(kCmdTranslateChinese, "中文 (Chinese)")}};
    menus.push_back(
        Menu{"AI",
             {translate, item(kCmdProofread, "교정 (Proofread)"), item(kCmdSummarize, "요약 (Summarize)"),
              item(kCmdKeywords, "키워드 (Keywords)"), separator(),
              item(kCmdImageAnalysis, "이미지 분석 (Image Analysis)..."), separator(),
              item(kCmdAnalyzeStructure, "Analyze Structure"), item(kCmdShowOutline, "Show Outline"),
              item(kCmdExportJson, "Export JSON"), separator(), item(kCmdPromptPanel, "AI Prompt Panel\tF5"),
              item(kCmdAiSettings, "AI Settings...")}});
    menus.push_back(
        Menu{"Help",
             {item(kCmdHelpUsage, "How to Use / 사용법"), item(kCmdHelpShortcuts, "Keyboard Shortcuts"),
              item(kCmdHelpCommands, "Prompt Commands"), separator(), item(kCmdAbout, "About Quorvel")}});
    return menus;
}

}  // namespace

const std::vector<Menu>& main_menu() {
    // A function-local static is initialised once, on the first call, even with concurrent
    // callers; the reference stays valid for the rest of the run.
    static const std::vector<Menu> menus = build_menu();
    return menus;
}

}  // namespace tivra
