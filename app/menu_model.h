// The main window's menu bar as data: menus, their items with command ids and captions,
// separators and the one submenu. The Qt shell builds its QMenuBar from this table, and
// every chosen item reaches the window's command dispatch as its id.
//
// A caption may hold a tab: the text after it is the shortcut label shown in the
// menu's second column. The shortcuts are handled by the editor's key handling, not by
// the menu, so a label never acts on its own.
#pragma once

#include <string>
#include <vector>

namespace tivra {

// Command ids of the menu bar and of the prompt panel's controls.
enum CommandId : int {
    kCmdRun = 1,  // the prompt panel's Run button and Enter in its input
    kCmdNew = 1001,
    kCmdOpen = 1002,
    kCmdSave = 1003,
    kCmdSaveAs = 1004,
    kCmdExit = 1005,
    kCmdUndo = 2001,
    kCmdRedo = 2002,
    kCmdFind = 2003,
    kCmdCopy = 2004,
    kCmdPaste = 2005,
    kCmdCut = 2006,
    kCmdSelectAll = 2007,
    kCmdFont = 3001,
    kCmdAnalyzeStructure = 4001,
    kCmdExportJson = 4002,
    kCmdShowOutline = 4003,
    kCmdPromptPanel = 4004,
    kCmdAiSettings = 4005,
    kCmdTranslateKorean = 4010,
    kCmdTranslateEnglish = 4011,
    kCmdTranslateJapanese = 4012,
    kCmdTranslateChinese = 4013,
    kCmdProofread = 4020,
    kCmdSummarize = 4021,
    kCmdKeywords = 4022,
    kCmdImageAnalysis = 4030,
    kCmdProviderBox = 5010,
    kCmdHelpUsage = 6001,
    kCmdHelpShortcuts = 6002,
    kCmdHelpCommands = 6003,
    kCmdAbout = 6004,
};

// One entry of a menu: an item (id and caption), a separator, or a submenu (caption and
// its own entries).
struct MenuEntry {
    enum class Kind { Item, Separator, Submenu };
    Kind kind = Kind::Item;
    int id = 0;
    std::string caption;
    std::vector<MenuEntry> children;  // submenu entries only
};

struct Menu {
    std::string title;
    std::vector<MenuEntry> entries;
};

// The menu bar in its order: File, Edit, Format, AI, Help.
const std::vector<Menu>& main_menu();

}  // namespace tivra
