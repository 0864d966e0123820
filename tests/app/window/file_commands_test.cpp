#include "app/window/file_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/editor.h"
#include "app/menu_model.h"
#include "app/store_document_files.h"
#include "app/window/commands.h"
#include "core/bytes.h"
#include "core/page.h"
#include "core/wal.h"
#include "document/document_store.h"
#include "tests/app/app_fixture.h"
#include "tests/support/files.h"

namespace tivra {
namespace {

class FileCommandsTest : public AppTest {
protected:
    FakeDialogs& dialogs() { return shell_.fake_dialogs; }
    MemoryDocumentFiles files_;
};

TEST_F(FileCommandsTest, SaveAsksForAPathOnlyWhenNeeded) {
    editor_type_text(shell_, "hello");
    dialogs().save_paths = {"/docs/report.vrld"};
    EXPECT_TRUE(save_document_file(shell_, files_, false));
    EXPECT_EQ(dialogs().save_dialogs, 1);
    EXPECT_EQ(shell_.title, "report.vrld - Quorvel");
    EXPECT_FALSE(g_modified);
    EXPECT_EQ(files_.files.at("/docs/report.vrld").section_at(0).paragraphs[0].plain_text(), "hello");

    editor_type_text(shell_, "!");
    EXPECT_EQ(shell_.title, "* report.vrld - Quorvel");
    on_command(shell_, files_, kCmdSave);
    EXPECT_EQ(dialogs().save_dialogs, 1);  // saved to the same file without asking
    EXPECT_EQ(files_.files.at("/docs/report.vrld").section_at(0).paragraphs[0].plain_text(), "hello!");

    dialogs().save_paths = {"/docs/copy.vrld"};
    on_command(shell_, files_, kCmdSaveAs);
    EXPECT_EQ(dialogs().save_dialogs, 2);
    EXPECT_EQ(g_current_path, "/docs/copy.vrld");
    EXPECT_TRUE(dialogs().boxes.empty());
}

// Another window's save that lands between Save's look at the name and the save's lock is seen
// under the lock: the window's save is refused and the other window's file stays.
TEST_F(FileCommandsTest, SaveIsRefusedWhenAnotherWindowSavesAfterItsLook) {
    // Document files where another window saves right after the window's next look at the name.
    struct SavedAfterTheLook final : MemoryDocumentFiles {
        Result<std::optional<FileIdentity>> identity(const std::string& path) override {
            Result<std::optional<FileIdentity>> now = MemoryDocumentFiles::identity(path);
            if (armed) {
                armed = false;
                FileStep step = FileStep::Open;
                EXPECT_TRUE(MemoryDocumentFiles::save(path, other, step));
            }
            return now;
        }
        bool armed = false;
        Document other;
    } files;
    const std::string path = "/docs/shared.vrld";
    editor_type_text(shell_, "mine");
    dialogs().save_paths = {path};
    ASSERT_TRUE(save_document_file(shell_, files, false));
    files.other = files.files.at(path);
    files.other.section_at(0).paragraphs[0].runs = {tivra::Run{0, "the other window's"}};
    editor_type_text(shell_, "!");
    files.armed = true;

    EXPECT_FALSE(save_document_file(shell_, files, false));
    EXPECT_FALSE(files.armed) << "the window did not look at the name";
    ASSERT_EQ(dialogs().boxes.size(), 1u);
    EXPECT_EQ(dialogs().boxes[0].text,
              "Save failed: " + path + ": another file has taken its name since it was opened");
    EXPECT_EQ(files.files.at(path).section_at(0).paragraphs[0].plain_text(), "the other window's");
    EXPECT_TRUE(g_modified);
    EXPECT_EQ(shell_.title, "* shared.vrld - Quorvel");
}

TEST_F(FileCommandsTest, FailedOrCancelledSaveKeepsPathAndModifiedMark) {
    struct Case {
        std::optional<std::string> chosen;
        std::optional<FileStep> failure;
        const char* message;  // nullptr: no box
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, nullptr},
        {"/missing/a.vrld", FileStep::Open,
         "Failed to create file.\n/missing/a.vrld: No such file or directory"},
        {"/docs/big.vrld", FileStep::Transfer, "Save failed: Record too large"},
    };
    for (const Case& c : cases) {
        init_session();
        dialogs().boxes.clear();
        files_.fail.clear();
        editor_type_text(shell_, "x");
        if (c.failure) files_.fail[*c.chosen] = *c.failure;
        dialogs().save_paths = {c.chosen};
        EXPECT_FALSE(save_document_file(shell_, files_, false));
        EXPECT_TRUE(g_modified);
        EXPECT_EQ(g_current_path, "");
        EXPECT_EQ(shell_.title, "* Untitled - Quorvel");
        if (c.message == nullptr) {
            EXPECT_TRUE(dialogs().boxes.empty());
        } else {
            ASSERT_EQ(dialogs().boxes.size(), 1u);
            EXPECT_EQ(dialogs().boxes[0].title, "Save Error");
            EXPECT_EQ(dialogs().boxes[0].text, c.message);
            EXPECT_EQ(dialogs().boxes[0].icon, MessageIcon::Error);
        }
    }
}

TEST_F(FileCommandsTest, OpenReplacesTheDocumentAndResetsEditorState) {
    editor_type_text(shell_, "first\rsecond");
    dialogs().save_paths = {"/docs/two.vrld"};
    ASSERT_TRUE(save_document_file(shell_, files_, false));
    init_session();
    editor_type_text(shell_, "scratch");
    g_find_hits = {{1, 1}};
    g_find_index = 0;

    dialogs().answers = {MessageAnswer::No};  // discard "scratch"
    dialogs().open_paths = {"/docs/two.vrld"};
    on_command(shell_, files_, kCmdOpen);
    EXPECT_EQ(para_text(0), "first");
    EXPECT_EQ(para_text(1), "second");
    EXPECT_EQ(shell_.title, "two.vrld - Quorvel");
    EXPECT_FALSE(g_modified);
    EXPECT_FALSE(g_edit_history.can_undo());
    EXPECT_EQ(caret(), (Position{1, 1, 0, 0}));
    EXPECT_TRUE(g_find_hits.empty());
    EXPECT_EQ(g_find_index, -1);
}

TEST_F(FileCommandsTest, FailedOpenLeavesEverythingAsItWas) {
    struct Case {
        std::optional<FileStep> failure;
        const char* message;
    };
    const Case cases[] = {
        {FileStep::Open, "Failed to open file.\n/docs/bad.vrld: Corrupted tree page"},
        {FileStep::Transfer, "Failed to open file.\n/docs/bad.vrld: Corrupted tree page"},
    };
    for (const Case& c : cases) {
        init_session();
        dialogs().boxes.clear();
        editor_type_text(shell_, "keep");
        g_modified = false;
        files_.fail["/docs/bad.vrld"] = *c.failure;
        dialogs().open_paths = {"/docs/bad.vrld"};
        open_document_file(shell_, files_);
        ASSERT_EQ(dialogs().boxes.size(), 1u);
        EXPECT_EQ(dialogs().boxes[0].title, "Open Error");
        EXPECT_EQ(dialogs().boxes[0].text, c.message);
        EXPECT_EQ(dialogs().boxes[0].icon, MessageIcon::Error);
        EXPECT_EQ(para_text(0), "keep");
        EXPECT_EQ(g_current_path, "");
        EXPECT_TRUE(g_edit_history.can_undo());
    }
}

// Through the document store, "Failed to open file." is followed by the reason the store
// gave, without its own "Failed to open file: " lead. The file is named once: through a
// symbolic link, the file it leads to, which the store's own reasons name.
TEST_F(FileCommandsTest, FailedOpenSaysWhy) {
    StoreDocumentFiles store;
    FileStep step = FileStep::Open;
    const auto saved = [&](const std::string& name) {
        const std::string path = (dir_ / name).string();
        EXPECT_TRUE(store.save(path, g_document, step));
        return path;
    };
    const std::string fifo = (dir_ / "fifo.vrld").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string logged = saved("logged.vrld");
    ASSERT_EQ(::mkfifo((logged + ".wal").c_str(), 0600), 0);
    const std::string junk = (dir_ / "junk.vrld").string();
    std::ofstream(junk, std::ios::binary) << "0123456789";
    const std::string damaged = saved("damaged.vrld");
    {
        std::fstream header(damaged, std::ios::binary | std::ios::in | std::ios::out);
        header.write("XXXX", 4);
    }
    // One byte of the roots changed: the header's checksum no longer holds.
    const std::string stamped = saved("stamped.vrld");
    {
        std::fstream header(stamped, std::ios::binary | std::ios::in | std::ios::out);
        header.seekp(28);
        header.put('\x7f');
    }
    const std::string unreadable = saved("unreadable.vrld");
    ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
    const std::string folder = dir_.string();
    // A log beside the document that exists but cannot be read: never taken for no log.
    const std::string log_unreadable = saved("log-unreadable.vrld");
    ASSERT_EQ(::chmod(log_unreadable.c_str(), 0666), 0);
    std::ofstream(log_unreadable + ".wal", std::ios::binary) << "WLOG";
    ASSERT_EQ(::chmod((log_unreadable + ".wal").c_str(), 0), 0);
    // A committed log (the header image alone) in a folder that does not let the user remove it
    // once applied: the open is refused before anything is applied.
    const std::filesystem::path locked = dir_ / "locked";
    std::filesystem::create_directory(locked);
    const std::string kept = (locked / "kept.vrld").string();
    ASSERT_TRUE(store.save(kept, g_document, step));
    ASSERT_EQ(::chmod(kept.c_str(), 0666), 0);
    {
        std::ifstream in(kept, std::ios::binary);
        std::vector<uint8_t> header(kPageSize);
        in.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
        Wal wal;
        ASSERT_TRUE(wal.create(kept));
        ASSERT_TRUE(wal.write({{0, header}}));
        wal.release();
    }
    ASSERT_EQ(::chmod(locked.c_str(), 0755), 0);
    // Through a symbolic link the file it leads to is named, once.
    const auto link_to = [&](const std::string& name, const std::string& target) {
        const std::string link = (dir_ / name).string();
        std::filesystem::create_symlink(target, link);
        return link;
    };
    const std::string fifo_link = link_to("fifo-link.vrld", "fifo.vrld");
    const std::string stamped_link = link_to("stamped-link.vrld", "stamped.vrld");
    const std::string unreadable_link = link_to("unreadable-link.vrld", unreadable);

    struct Case {
        const char* what;
        std::string path;
        std::string reason;
    };
    std::vector<Case> cases = {
        {"a FIFO", fifo, "Not a regular file: " + fifo},
        {"a FIFO under the log's name", logged, "WAL is not a regular file: " + logged + ".wal"},
        {"a folder", folder, "Not a regular file: " + folder},
        {"no document", junk, junk + ": Invalid file header (not a valid .vrld file)"},
        {"a damaged header page", damaged, damaged + ": Invalid file header (not a valid .vrld file)"},
        {"a header failing its checksum", stamped, stamped + ": Corrupted page"},
        {"not readable", unreadable, unreadable + ": Permission denied"},
        {"a FIFO through a link", fifo_link, "Not a regular file: " + fifo},
        {"a header failing its checksum, through a link", stamped_link, stamped + ": Corrupted page"},
        {"not readable, through a link", unreadable_link, unreadable + ": Permission denied"},
        {"a log that cannot be read", log_unreadable, log_unreadable + ".wal: Permission denied"},
        {"a log its folder does not let go", kept, "Cannot remove stale log: " + kept + ".wal: Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Permissions do not bind the superuser: the unreadable file is opened with an
        // ordinary user's file-system ids (the open's thread takes them from this one).
        std::optional<testing::AsOrdinaryUser> user;
        if (c.path == unreadable || c.path == unreadable_link || c.path == log_unreadable || c.path == kept)
            user.emplace();
        ASSERT_TRUE(!user || user->ok());
        dialogs().boxes.clear();
        dialogs().open_paths = {c.path};
        testing::run_releasing_fifo(fifo, [&] { open_document_file(shell_, store); });
        ASSERT_EQ(dialogs().boxes.size(), 1u);
        EXPECT_EQ(dialogs().boxes[0].title, "Open Error");
        EXPECT_EQ(dialogs().boxes[0].text, "Failed to open file.\n" + c.reason);
        EXPECT_EQ(g_current_path, "");
    }
    // A save over the document whose log cannot be read names the log too, and writes nothing.
    {
        testing::AsOrdinaryUser user;
        ASSERT_TRUE(user.ok());
        dialogs().boxes.clear();
        g_current_path = log_unreadable;
        g_current_file = *store.identity(log_unreadable);
        EXPECT_FALSE(save_document_file(shell_, store, false));
        g_current_path.clear();
        ASSERT_EQ(dialogs().boxes.size(), 1u);
        EXPECT_EQ(dialogs().boxes[0].text, "Save failed: Failed to save " + log_unreadable + ": " + log_unreadable +
                                               ".wal: Permission denied");
    }
}

// A document the user may read but not write opens; Save then says why it cannot write: the
// document itself, in a folder the user may write, or the folder, which a save writes its new
// file into. The document, its path and its unsaved mark stay.
TEST_F(FileCommandsTest, AReadOnlyDocumentOpensAndSaveSaysWhy) {
    StoreDocumentFiles store;
    editor_type_text(shell_, "kept");
    for (const bool folder_writable : {true, false}) {
        SCOPED_TRACE(folder_writable ? "the document may not be written" : "its folder may not be written");
        const std::filesystem::path folder = dir_ / (folder_writable ? "open" : "closed");
        std::filesystem::create_directory(folder);
        const std::string path = (folder / "doc.vrld").string();
        FileStep step = FileStep::Open;
        const std::string stored = para_text(0);
        ASSERT_TRUE(store.save(path, g_document, step));
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
        ASSERT_EQ(::chmod(folder.c_str(), folder_writable ? 0777 : 0755), 0);
        const std::string reason =
            folder_writable ? path + ": Permission denied"
                            : path + ": Folder is not writable: " + folder.string() + ": Permission denied";
        // Permissions do not bind the superuser: the commands run with an ordinary user's ids.
        testing::AsOrdinaryUser user;
        ASSERT_TRUE(user.ok());
        init_session();
        dialogs().boxes.clear();
        dialogs().open_paths = {path};
        open_document_file(shell_, store);
        ASSERT_TRUE(dialogs().boxes.empty()) << dialogs().boxes[0].text;
        EXPECT_EQ(g_current_path, path);
        EXPECT_EQ(para_text(0), stored);

        editor_type_text(shell_, "!");
        EXPECT_FALSE(save_document_file(shell_, store, false));
        ASSERT_EQ(dialogs().boxes.size(), 1u);
        EXPECT_EQ(dialogs().boxes[0].title, "Save Error");
        EXPECT_EQ(dialogs().boxes[0].text, "Failed to create file.\n" + reason);
        EXPECT_EQ(g_current_path, path);
        EXPECT_TRUE(g_modified);
    }
}

// Save writes over the window's own file only, as the window opened or last saved it. A file moved
// under its name, a save of the same document from another window (a new file under the name) and
// a change written into the file in place are each kept byte for byte: Save, and Yes at the
// question before closing, say why and keep the edits, the unsaved mark and the window. A name
// whose file was removed is saved anew, and each save is the file the next one may replace.
TEST_F(FileCommandsTest, SaveReplacesOnlyTheFileTheWindowOpened) {
    StoreDocumentFiles store;
    const auto document_of = [](const char* text, int paragraphs) {
        Document doc = make_new_document();
        for (int i = 0; i < paragraphs; ++i)
            doc.add_paragraph(StructureType::Body, 1)->runs.push_back(tivra::Run{1, text});
        return doc;
    };
    const auto save = [&](const std::string& path, const Document& doc) {
        FileStep step = FileStep::Open;
        ASSERT_TRUE(store.save(path, doc, step));
    };
    const auto stored_text = [&](const std::string& path) {
        FileStep step = FileStep::Open;
        Result<Document> stored = store.load(path, step);
        return stored ? stored->section_at(0).paragraphs[0].plain_text() : stored.error().message;
    };
    const std::string taken = ": another file has taken its name since it was opened";
    struct Case {
        const char* what;
        std::function<void(const std::string& doc)> meanwhile;
        const char* reason;  // nullptr: the save goes ahead
    };
    const Case cases[] = {
        {"nothing happened", [](const std::string&) {}, nullptr},
        {"another document moved over it",
         [&](const std::string& doc) {
             const std::string other = doc + ".other";
             save(other, document_of("other", 1));
             ASSERT_EQ(std::rename(other.c_str(), doc.c_str()), 0);
         },
         taken.c_str()},
        {"saved from another window", [&](const std::string& doc) { save(doc, document_of("theirs", 1)); },
         taken.c_str()},
        {"changed in place",
         [&](const std::string& doc) {
             auto other = DocumentStore::open(doc);
             ASSERT_TRUE(other);
             ASSERT_TRUE((*other)->save_document(document_of("a longer document written in place", 200)));
         },
         ": the file was changed since it was opened"},
        {"removed", [](const std::string& doc) { ASSERT_TRUE(std::filesystem::remove(doc)); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = (dir_ / (std::string(c.what) + ".vrld")).string();
        save(path, document_of("mine", 1));
        init_session();
        dialogs().boxes.clear();
        dialogs().open_paths = {path};
        open_document_file(shell_, store);
        ASSERT_EQ(g_current_path, path);
        editor_type_text(shell_, "edit ");

        c.meanwhile(path);
        const std::string before = testing::read_file_bytes(path);
        on_command(shell_, store, kCmdSave);
        if (c.reason == nullptr) {
            EXPECT_TRUE(dialogs().boxes.empty());
            EXPECT_FALSE(g_modified);
            EXPECT_EQ(stored_text(path), "edit ");
            editor_type_text(shell_, "again ");
            EXPECT_TRUE(save_document_file(shell_, store, false));
            EXPECT_TRUE(dialogs().boxes.empty());
            continue;
        }
        const std::string refusal = "Save failed: " + path + c.reason;
        dialogs().answers = {MessageAnswer::Yes};
        exit_command(shell_, store);
        EXPECT_EQ(shell_.closes, 0);
        ASSERT_EQ(dialogs().boxes.size(), 3u);
        for (const size_t refused : {0u, 2u}) {
            EXPECT_EQ(dialogs().boxes[refused].title, "Save Error");
            EXPECT_EQ(dialogs().boxes[refused].text, refusal);
            EXPECT_EQ(dialogs().boxes[refused].icon, MessageIcon::Error);
        }
        EXPECT_EQ(testing::read_file_bytes(path), before);
        EXPECT_EQ(para_text(0), "edit ");
        EXPECT_TRUE(g_modified);
        EXPECT_EQ(shell_.title, "* " + std::string(c.what) + ".vrld - Quorvel");

        // Save As asks before it replaces a file, and then does.
        dialogs().save_paths = {path};
        EXPECT_TRUE(save_document_file(shell_, store, true));
        EXPECT_EQ(stored_text(path), "edit ");
    }
}

// A stored document with one damaged page (a leaf whose checksum fails) is not opened as the
// shorter document the pages before it hold: the user is told why, and the current document,
// path and undo history stay, so nothing a later save writes can lose the rest for good.
TEST_F(FileCommandsTest, OpeningAFileWithADamagedPageReportsItAndKeepsTheDocument) {
    StoreDocumentFiles store;
    const std::string path = (dir_ / "damaged.vrld").string();
    Document stored;
    for (int i = 0; i < 300; ++i)
        stored.add_paragraph(StructureType::Body, 1)->runs.push_back(tivra::Run{1, "line " + std::to_string(i)});
    FileStep step = FileStep::Open;
    ASSERT_TRUE(store.save(path, stored, step));
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto* file = reinterpret_cast<uint8_t*>(bytes.data());
    const uint64_t root = load_u64(file + 28);
    const uint64_t first_leaf = load_u64(file + root * kPageSize + 24);
    const uint64_t second_leaf = load_u64(file + first_leaf * kPageSize + 16);
    ASSERT_NE(second_leaf, 0u);
    store_u64(file + second_leaf * kPageSize + 16, 0);  // the checksum is left as it was
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

    editor_type_text(shell_, "keep");
    dialogs().open_paths = {path};
    g_modified = false;
    open_document_file(shell_, store);
    ASSERT_EQ(dialogs().boxes.size(), 1u);
    EXPECT_EQ(dialogs().boxes[0].title, "Open Error");
    EXPECT_EQ(dialogs().boxes[0].text, "Failed to open file.\n" + path + ": Corrupted page");
    EXPECT_EQ(para_text(0), "keep");
    EXPECT_EQ(g_current_path, "");
    EXPECT_TRUE(g_edit_history.can_undo());
}

TEST_F(FileCommandsTest, OpenOfADocumentWithoutParagraphsKeepsTheCaret) {
    files_.files["/docs/empty.vrld"] = Document();
    g_cursor.set(Position{1, 1, 0, 0});
    dialogs().open_paths = {"/docs/empty.vrld"};
    open_document_file(shell_, files_);
    EXPECT_EQ(g_document.section_count(), 0u);
    EXPECT_EQ(caret(), (Position{1, 1, 0, 0}));
    editor_type_text(shell_, "a");  // names no paragraph now: nothing changes
    EXPECT_EQ(g_document.section_count(), 0u);
}

TEST_F(FileCommandsTest, UnsavedChangesAreNeverDroppedWithoutAnAnswer) {
    struct Case {
        const char* name;
        bool modified;
        std::optional<MessageAnswer> answer;  // no question expected when empty
        std::optional<std::string> save_path;
        bool save_fails;
        bool may_discard;
        int saves;
    };
    const Case cases[] = {
        {"unmodified", false, std::nullopt, std::nullopt, false, true, 0},
        {"no", true, MessageAnswer::No, std::nullopt, false, true, 0},
        {"cancel", true, MessageAnswer::Cancel, std::nullopt, false, false, 0},
        {"yes and saved", true, MessageAnswer::Yes, "/docs/a.vrld", false, true, 1},
        {"yes, dialog cancelled", true, MessageAnswer::Yes, std::nullopt, false, false, 0},
        {"yes, save failed", true, MessageAnswer::Yes, "/docs/a.vrld", true, false, 1},
    };
    for (const Case& c : cases) {
        init_session();
        files_ = MemoryDocumentFiles();
        dialogs().boxes.clear();
        if (c.modified) editor_type_text(shell_, "x");
        if (c.answer) dialogs().answers = {*c.answer};
        dialogs().save_paths = {c.save_path};
        if (c.save_fails) files_.fail["/docs/a.vrld"] = FileStep::Transfer;

        EXPECT_EQ(confirm_discard_changes(shell_, files_), c.may_discard) << c.name;
        EXPECT_EQ(files_.saves, c.saves) << c.name;
        if (!c.answer) {
            EXPECT_TRUE(dialogs().boxes.empty()) << c.name;
            continue;
        }
        ASSERT_GE(dialogs().boxes.size(), 1u) << c.name;
        EXPECT_EQ(dialogs().boxes[0].title, "Quorvel");
        EXPECT_EQ(dialogs().boxes[0].text, "Document has unsaved changes. Save before closing?");
        EXPECT_EQ(dialogs().boxes[0].icon, MessageIcon::Question);
        EXPECT_EQ(dialogs().boxes[0].buttons, MessageButtons::YesNoCancel);
        if (!c.may_discard) {
            EXPECT_TRUE(g_modified) << c.name;
        }
    }
}

TEST_F(FileCommandsTest, NewAndExitAskFirst) {
    editor_type_text(shell_, "draft");
    dialogs().answers = {MessageAnswer::Cancel, MessageAnswer::Cancel};
    on_command(shell_, files_, kCmdNew);
    on_command(shell_, files_, kCmdExit);
    EXPECT_EQ(para_text(0), "draft");
    EXPECT_EQ(shell_.closes, 0);

    dialogs().answers = {MessageAnswer::No};
    on_command(shell_, files_, kCmdNew);
    EXPECT_EQ(para_text(0), "");
    EXPECT_EQ(shell_.title, "Untitled - Quorvel");
    EXPECT_FALSE(g_modified);

    on_command(shell_, files_, kCmdExit);  // nothing to save: no question
    EXPECT_EQ(shell_.closes, 1);
    EXPECT_EQ(dialogs().boxes.size(), 3u);
}

TEST_F(FileCommandsTest, UnknownAndNotYetAvailableCommandsDoNothing) {
    editor_type_text(shell_, "text");
    const int before = shell_.repaints;
    // Run acts only while the prompt panel is shown.
    for (int id : std::initializer_list<int>{kCmdRun, 9999}) {
        on_command(shell_, files_, id);
    }
    EXPECT_EQ(para_text(0), "text");
    EXPECT_EQ(shell_.repaints, before);
    EXPECT_TRUE(dialogs().boxes.empty());
}

TEST_F(FileCommandsTest, ClosingTheWindowWritesTheEditLog) {
    editor_type_text(shell_, "ab");
    on_window_destroyed();
    std::ifstream log(dir_ / "logs" / "edit_history.log");
    std::string first;
    std::getline(log, first);
    EXPECT_EQ(first.substr(0, 8), "EDIT_LOG");
}

}  // namespace
}  // namespace tivra
