#include "app/window/file_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/editor.h"
#include "app/menu_model.h"
#include "app/store_document_files.h"
#include "app/window/commands.h"
#include "core/bytes.h"
#include "core/page.h"
#include "core/wal.h"
#include "document/document_save.h"
#include "document/document_store.h"
#include "tests/app/app_fixture.h"
#include "tests/support/files.h"
#include "tests/support/forwarding_file_system.h"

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
// under the lock: the window looks again and asks, and No keeps the other window's file.
TEST_F(FileCommandsTest, SaveAsksWhenAnotherWindowSavesAfterItsLook) {
    const std::string path = "/docs/shared.vrld";
    editor_type_text(shell_, "mine");
    dialogs().save_paths = {path};
    ASSERT_TRUE(save_document_file(shell_, files_, false));
    Document other = files_.files.at(path);
    other.section_at(0).paragraphs[0].runs = {tivra::Run{0, "the other window's"}};
    editor_type_text(shell_, "!");
    bool armed = true;
    files_.after_look = [&] {
        if (!std::exchange(armed, false)) return;
        FileStep step = FileStep::Open;
        EXPECT_TRUE(files_.MemoryDocumentFiles::save(path, other, step));
    };

    EXPECT_FALSE(save_document_file(shell_, files_, false));
    EXPECT_FALSE(armed) << "the window did not look at the name";
    ASSERT_EQ(dialogs().boxes.size(), 1u);
    EXPECT_EQ(
        dialogs().boxes[0].text,
        path + ": another file has taken its name since it was opened.\n\nReplace it with this document?");
    EXPECT_EQ(dialogs().boxes[0].buttons, MessageButtons::YesNoDefaultNo);
    EXPECT_EQ(files_.files.at(path).section_at(0).paragraphs[0].plain_text(), "the other window's");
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
    const std::string log_unreadable = (dir_ / "log-unreadable.vrld").string();
    std::unique_ptr<KnownFile> log_unreadable_file;
    ASSERT_TRUE(store.save(log_unreadable, g_document, step, {}, &log_unreadable_file));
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
        {"a log its folder does not let go", kept,
         "Cannot remove stale log: " + kept + ".wal: Permission denied"},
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
        g_current_file = std::move(log_unreadable_file);
        EXPECT_FALSE(save_document_file(shell_, store, false));
        g_current_path.clear();
        ASSERT_EQ(dialogs().boxes.size(), 1u);
        EXPECT_EQ(dialogs().boxes[0].text, "Save failed: Failed to save " + log_unreadable + ": " +
                                               log_unreadable + ".wal: Permission denied");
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

// The documents and stored texts the tests through the document store use.
Document document_of(const char* text, int paragraphs) {
    Document doc = make_new_document();
    for (int i = 0; i < paragraphs; ++i)
        doc.add_paragraph(StructureType::Body, 1)->runs.push_back(tivra::Run{1, text});
    return doc;
}

std::string stored_text(DocumentFiles& files, const std::string& path) {
    FileStep step = FileStep::Open;
    Result<Document> stored = files.load(path, step);
    return stored ? stored->section_at(0).paragraphs[0].plain_text() : stored.error().message;
}

std::string replace_question(const std::string& happened) {
    return happened + "\n\nReplace it with this document?";
}

// Save writes over the window's own file, as the window opened or last saved it, or over a file
// with the same bytes (a new modification time, a byte-identical copy: nothing is lost), and over
// a name whose file was removed. A file moved under its name, a save of the same document from
// another window (a new file under the name) and a change written into the file in place are each
// asked about, naming the file and what happened, No the default: No (at Save, and at Yes in the
// question before closing) keeps that file byte for byte, and the edits, the unsaved mark and the
// window; Yes replaces it. Each save is the file the next one may replace.
TEST_F(FileCommandsTest, SaveReplacesOnlyTheWindowsOwnFileWithoutAsking) {
    StoreDocumentFiles store;
    const auto save = [&](const std::string& path, const Document& doc) {
        FileStep step = FileStep::Open;
        ASSERT_TRUE(store.save(path, doc, step));
    };
    const auto copy_over = [](const std::string& from, const std::string& to) {
        const std::string copy = to + ".copy";
        std::filesystem::copy_file(from, copy);
        ASSERT_EQ(std::rename(copy.c_str(), to.c_str()), 0);
    };
    const std::string taken = ": another file has taken its name since it was opened.";
    const std::string changed = " was changed by another program since it was opened.";
    struct Case {
        const char* what;
        std::function<void(const std::string& doc)> meanwhile;
        const std::string* happened;  // nullptr: the save goes ahead
    };
    const Case cases[] = {
        {"nothing happened", [](const std::string&) {}, nullptr},
        {"touched",
         [](const std::string& doc) {
             const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, doc.c_str(), times, 0), 0);
         },
         nullptr},
        {"a byte-identical copy over it", [&](const std::string& doc) { copy_over(doc, doc); }, nullptr},
        {"copied out and back",
         [&](const std::string& doc) {
             const std::string aside = doc + ".aside";
             std::filesystem::copy_file(doc, aside);
             copy_over(aside, doc);
         },
         nullptr},
        {"another document moved over it",
         [&](const std::string& doc) {
             const std::string other = doc + ".other";
             save(other, document_of("other", 1));
             ASSERT_EQ(std::rename(other.c_str(), doc.c_str()), 0);
         },
         &taken},
        {"saved from another window", [&](const std::string& doc) { save(doc, document_of("theirs", 1)); },
         &taken},
        {"changed in place",
         [&](const std::string& doc) {
             auto other = DocumentStore::open(doc);
             ASSERT_TRUE(other);
             ASSERT_TRUE((*other)->save_document(document_of("a longer document written in place", 200)));
         },
         &changed},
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
        if (c.happened == nullptr) {
            EXPECT_TRUE(dialogs().boxes.empty()) << dialogs().boxes[0].text;
            EXPECT_FALSE(g_modified);
            EXPECT_EQ(stored_text(store, path), "edit ");
            editor_type_text(shell_, "again ");
            EXPECT_TRUE(save_document_file(shell_, store, false));
            EXPECT_TRUE(dialogs().boxes.empty());
            continue;
        }
        const std::string question = replace_question(path + *c.happened);
        dialogs().answers = {MessageAnswer::Yes, MessageAnswer::No};
        exit_command(shell_, store);
        EXPECT_EQ(shell_.closes, 0);
        ASSERT_EQ(dialogs().boxes.size(), 3u);
        for (const size_t asked : {0u, 2u}) {
            EXPECT_EQ(dialogs().boxes[asked].title, "Quorvel");
            EXPECT_EQ(dialogs().boxes[asked].text, question);
            EXPECT_EQ(dialogs().boxes[asked].icon, MessageIcon::Warning);
            EXPECT_EQ(dialogs().boxes[asked].buttons, MessageButtons::YesNoDefaultNo);
        }
        EXPECT_EQ(testing::read_file_bytes(path), before);
        EXPECT_EQ(para_text(0), "edit ");
        EXPECT_TRUE(g_modified);
        EXPECT_EQ(shell_.title, "* " + std::string(c.what) + ".vrld - Quorvel");

        // Yes replaces it, and the file written is the window's own from then on.
        dialogs().answers = {MessageAnswer::Yes};
        EXPECT_TRUE(save_document_file(shell_, store, false));
        EXPECT_EQ(dialogs().boxes.size(), 4u);
        EXPECT_EQ(stored_text(store, path), "edit ");
        EXPECT_FALSE(g_modified);
        editor_type_text(shell_, "again ");
        EXPECT_TRUE(save_document_file(shell_, store, false));
        EXPECT_EQ(dialogs().boxes.size(), 4u);
        EXPECT_EQ(stored_text(store, path), "edit again ");
    }
}

// The window holds its file through the file layer it was opened or saved with: a test's own
// layer outlives it.
struct LetGoOfTheWindowsFile {
    ~LetGoOfTheWindowsFile() { g_current_file.reset(); }
};

// A save whose file took the name and whose folder's sync then failed (once) says so and keeps the
// unsaved mark; the file it wrote is the window's own, so the next Save goes ahead without a word.
TEST_F(FileCommandsTest, SaveGoesAheadAfterAFolderSyncThatFailedOnce) {
    // While `fail`, fails every sync of the folder after a rename.
    struct SyncFailsOnce final : testing::ForwardingFileSystem {
        int rename(const std::string& f, const std::string& t) override {
            renamed = true;
            return ForwardingFileSystem::rename(f, t);
        }
        int rename_noreplace(const std::string& f, const std::string& t) override {
            renamed = true;
            return ForwardingFileSystem::rename_noreplace(f, t);
        }
        int sync_dir(const std::string& d) override {
            if (renamed && fail) return EIO;
            return ForwardingFileSystem::sync_dir(d);
        }
        bool fail = false;
        bool renamed = false;
    } fs;
    StoreDocumentFiles store(fs);
    const LetGoOfTheWindowsFile let_go;
    const std::string path = (dir_ / "synced.vrld").string();
    struct Case {
        const char* what;
        bool save_as;
    };
    const Case cases[] = {
        {"Save of a new document", false}, {"Save of its own file", false}, {"Save As", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dialogs().boxes.clear();
        dialogs().save_paths = {path};
        editor_type_text(shell_, "x");
        fs.fail = true;
        fs.renamed = false;
        EXPECT_FALSE(save_document_file(shell_, store, c.save_as));
        fs.fail = false;
        ASSERT_EQ(dialogs().boxes.size(), 1u);
        EXPECT_EQ(dialogs().boxes[0].text,
                  "Save failed: Failed to sync folder: " + dir_.string() + ": Input/output error");
        EXPECT_TRUE(g_modified);
        EXPECT_EQ(g_current_path, path);
        EXPECT_EQ(shell_.title, "* synced.vrld - Quorvel");

        EXPECT_TRUE(save_document_file(shell_, store, false));
        EXPECT_EQ(dialogs().boxes.size(), 1u) << dialogs().boxes.back().text;
        EXPECT_FALSE(g_modified);
        EXPECT_EQ(stored_text(store, path), para_text(0));
    }
}

// Another program's save that lands as the window's load returns, or as its save returns, is not
// taken for the window's file: the next Save asks, No keeps that file byte for byte and Yes
// replaces it.
TEST_F(FileCommandsTest, AnotherSaveAsTheLoadOrSaveReturnsIsAskedAbout) {
    // Runs `other` once, as the first handle opened under `name` after arming is closed: the
    // last step of a load (its store closing) and of a save (the lock on the file it replaced).
    struct SavesAtClose final : testing::ForwardingFileSystem {
        int open(const std::string& p, OpenOptions o) override {
            const int h = ForwardingFileSystem::open(p, o);
            if (armed && watched < 0 && p == name && h >= 0) watched = h;
            return h;
        }
        void close(int h) override {
            ForwardingFileSystem::close(h);
            if (h != watched) return;
            watched = -1;
            armed = false;
            other();
        }
        std::string name;
        std::function<void()> other;
        bool armed = false;
        int watched = -1;
    } fs;
    StoreDocumentFiles store(fs);
    const LetGoOfTheWindowsFile let_go;
    const std::string path = (dir_ / "raced.vrld").string();
    fs.name = path;
    fs.other = [&] { ASSERT_TRUE(save_document_file(path, document_of("the other program's", 1))); };
    struct Case {
        const char* what;
        bool at_load;
        MessageAnswer answer;
    };
    const Case cases[] = {
        {"as the load returns, No", true, MessageAnswer::No},
        {"as the load returns, Yes", true, MessageAnswer::Yes},
        {"as the save returns, No", false, MessageAnswer::No},
        {"as the save returns, Yes", false, MessageAnswer::Yes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(save_document_file(path, document_of("mine", 1)));
        init_session();
        dialogs().boxes.clear();
        dialogs().open_paths = {path};
        fs.armed = c.at_load;
        open_document_file(shell_, store);
        ASSERT_EQ(g_current_path, path);
        editor_type_text(shell_, "edit ");
        if (!c.at_load) {
            fs.armed = true;
            ASSERT_TRUE(save_document_file(shell_, store, false));
            editor_type_text(shell_, "again ");
        }
        ASSERT_FALSE(fs.armed) << "the other program did not save";
        ASSERT_TRUE(dialogs().boxes.empty());
        const std::string theirs = testing::read_file_bytes(path);

        dialogs().answers = {c.answer};
        EXPECT_EQ(save_document_file(shell_, store, false), c.answer == MessageAnswer::Yes);
        ASSERT_EQ(dialogs().boxes.size(), 1u);
        EXPECT_EQ(dialogs().boxes[0].text,
                  replace_question(path + ": another file has taken its name since it was opened."));
        if (c.answer == MessageAnswer::No) {
            EXPECT_EQ(testing::read_file_bytes(path), theirs);
            EXPECT_TRUE(g_modified);
        } else {
            EXPECT_EQ(stored_text(store, path), para_text(0));
            EXPECT_FALSE(g_modified);
        }
    }
}

// On a file system that numbers a file only while it is in memory (FAT, some network and
// user-space mounts), the number of a file nobody holds changes between two looks: the window
// holds its file while it shows it, so Save finds its own file and goes ahead.
TEST_F(FileCommandsTest, SaveFindsItsOwnFileWhereInodeNumbersComeAndGo) {
    // Gives each file the number the layer below gives it plus a generation, which changes at
    // every look while no handle holds the file.
    struct NumbersOnDemand final : testing::ForwardingFileSystem {
        int open(const std::string& p, OpenOptions o) override {
            return held(ForwardingFileSystem::open(p, o));
        }
        int reopen_for_reading(int h) override { return held(ForwardingFileSystem::reopen_for_reading(h)); }
        void close(int h) override {
            if (auto it = files_.find(h); it != files_.end()) {
                if (--holders_[it->second] == 0) holders_.erase(it->second);
                files_.erase(it);
            }
            ForwardingFileSystem::close(h);
        }
        int stamp_of(int h, Stamp& s) override {
            const int err = ForwardingFileSystem::stamp_of(h, s);
            if (err == 0) s.inode = number(s.inode);
            return err;
        }
        bool same_file(int h, const std::string& p) override {
            struct stat named {};
            Stamp open_file;
            return stamp_of(h, open_file) == 0 && ::lstat(p.c_str(), &named) == 0 &&
                   number(named.st_ino) == open_file.inode;
        }
        bool same_open_file(int h, int other) override {
            Stamp a;
            Stamp b;
            return stamp_of(h, a) == 0 && stamp_of(other, b) == 0 && a.inode == b.inode;
        }

    private:
        int held(int h) {
            Stamp s;
            if (h >= 0 && ForwardingFileSystem::stamp_of(h, s) == 0) {
                files_[h] = s.inode;
                ++holders_[s.inode];
            }
            return h;
        }
        uint64_t number(uint64_t inode) {
            if (!holders_.contains(inode)) ++generation_[inode];
            return inode * 1'000'000 + generation_[inode];
        }
        std::map<int, uint64_t> files_;    // handle: the inode below
        std::map<uint64_t, int> holders_;  // inode below: open handles
        std::map<uint64_t, uint64_t> generation_;
    } fs;
    StoreDocumentFiles store(fs);
    const LetGoOfTheWindowsFile let_go;
    const std::string path = (dir_ / "stick.vrld").string();
    ASSERT_TRUE(save_document_file(path, document_of("mine", 1)));
    struct Case {
        const char* what;
        bool opened;  // else saved first
    };
    for (const Case& c : {Case{"opened", true}, Case{"saved", false}}) {
        SCOPED_TRACE(c.what);
        init_session();
        dialogs().boxes.clear();
        if (c.opened) {
            dialogs().open_paths = {path};
            open_document_file(shell_, store);
        } else {
            dialogs().save_paths = {path};
            editor_type_text(shell_, "first ");
            ASSERT_TRUE(save_document_file(shell_, store, true));
        }
        ASSERT_EQ(g_current_path, path);
        for (const char* edit : {"one ", "two "}) {
            editor_type_text(shell_, edit);
            EXPECT_TRUE(save_document_file(shell_, store, false));
            EXPECT_TRUE(dialogs().boxes.empty()) << dialogs().boxes[0].text;
            EXPECT_EQ(stored_text(store, path), para_text(0));
        }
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
        stored.add_paragraph(StructureType::Body, 1)
            ->runs.push_back(tivra::Run{1, "line " + std::to_string(i)});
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
