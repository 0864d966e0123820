// What a save finds under the names around a document: logs under a link's name and under the
// name of the file it leads to, special files under a new name's log name, names near the file
// system's limit, and what interrupted saves left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/database.h"
#include "core/file.h"
#include "core/wal.h"
#include "document/document_save.h"
#include "document/document_store.h"
#include "tests/document/store_fixtures.h"
#include "tests/support/files.h"
#include "tests/support/forwarding_file_system.h"

namespace tivra {
namespace {

namespace fs = std::filesystem;
using store_test::expect_same_document;
using store_test::file_bytes;
using store_test::sample_document;
using store_test::ScratchDir;
using store_test::session_document;
using store_test::write_file;
using Bytes = std::vector<uint8_t>;

// The POSIX file layer, with the files a save creates exclusively (its temporaries) noted. With
// `keep_logs`, a writer that stops after a commit and before removing its log: the log stays
// committed beside a file that holds its pages. With `name_logs_after_path`, the writer names
// its log after the path it was given, links or not, as earlier writers did. The hooks, each
// run once at the first call it names, change the names around a file at that very moment, as
// another process could.
class WatchedFileSystem final : public testing::ForwardingFileSystem {
public:
    WatchedFileSystem(bool keep_logs, bool name_logs_after_path)
        : keep_logs_(keep_logs), after_path_(name_logs_after_path) {}
    int open(const std::string& p, OpenOptions o) override {
        if (!p.ends_with(".wal")) once(before_open);
        if (after_path_) o.no_follow = false;  // earlier writers opened the file through the link
        const int h = ForwardingFileSystem::open(p, o);
        if (o.create && o.exclusive) {
            created.push_back(fs::path(p).filename().string());
            if (h >= 0 && after_create) std::exchange(after_create, nullptr)(p);
        }
        return h;
    }
    int lock_exclusive(int h) override { return once(before_lock), ForwardingFileSystem::lock_exclusive(h); }
    int remove(const std::string& p) override {
        return keep_logs_ && p.ends_with(".wal") && ForwardingFileSystem::exists(p) ? EACCES
                                                                                   : ForwardingFileSystem::remove(p);
    }
    std::string resolve_links(const std::string& p) override {
        return after_path_ ? p : ForwardingFileSystem::resolve_links(p);
    }
    // Such a writer took the file the link leads to for the one under its name.
    bool same_file(int h, const std::string& p) override {
        return ForwardingFileSystem::same_file(h, after_path_ ? ForwardingFileSystem::resolve_links(p) : p);
    }
    int set_ownership_of(int h, const Ownership& o) override {
        return once(before_set_ownership), ForwardingFileSystem::set_ownership_of(h, o);
    }

    std::vector<std::string> created;
    std::function<void()> before_open;  // of a file other than a log
    std::function<void()> before_lock;
    std::function<void()> before_set_ownership;
    std::function<void(const std::string&)> after_create;  // exclusive, with the path created

private:
    static void once(std::function<void()>& hook) {
        if (hook) std::exchange(hook, nullptr)();
    }
    bool keep_logs_;
    bool after_path_;
};

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        names.push_back(entry.path().lexically_relative(dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

Document paragraphs(const std::string& word, int count) {
    Document doc = session_document();
    doc.metadata().title = word;
    for (int i = 0; i < count; ++i)
        doc.add_paragraph(StructureType::Body, 1)
            ->runs.push_back(tivra::Run{1, word + " " + std::to_string(i)});
    return doc;
}

// A writer saved X through `opened` and stopped before removing its log; the file is then put
// back to what it held before (`restore`), as if the pages had not reached it: only the log
// holds X.
void leave_committed_log(const fs::path& opened, const fs::path& real, const Document& x, bool after_path,
                         bool restore) {
    const Bytes before = file_bytes(real);
    WatchedFileSystem writer(true, after_path);
    {
        auto store = DocumentStore::create(opened, writer);
        ASSERT_TRUE(store) << store.error().message;
        ASSERT_TRUE((*store)->save_document(x));
    }
    if (restore) write_file(real, before);
}

// One file has one log, whatever name opens it: a writer through a link keeps its log under
// the name of the file the link leads to, so an open through either name replays it; a log
// that an earlier writer left under the link's own name is still replayed through the link, and
// a save through the link removes it instead of letting it overwrite the new document later.
TEST(DocumentStoreLinks, OneFileHasOneLogWhateverNameOpensIt) {
    const Document a = paragraphs("A", 50);
    const Document x = paragraphs("X", 60);
    const Document b = paragraphs("B", 400);
    enum class Next { LoadThroughLink, LoadThroughRealName, SaveThroughLink };
    struct Case {
        const char* what;
        bool log_named_after_link;  // the writer named its log after the path it was given
        bool pages_in_file;         // the writer's pages reached the file before it stopped
        Next next;
    } cases[] = {
        {"log under the real name, load through the link", false, false, Next::LoadThroughLink},
        {"log under the real name, load through the real name", false, false, Next::LoadThroughRealName},
        {"log under the real name, save through the link", false, true, Next::SaveThroughLink},
        {"log under the link's name, load through the link", true, false, Next::LoadThroughLink},
        {"log under the link's name, save through the link", true, true, Next::SaveThroughLink},
        {"log under the link's name, pages lost, save through the link", true, false, Next::SaveThroughLink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        fs::create_directories(dir / "docs");
        const fs::path real = dir / "docs/real.vrld";
        const fs::path link = dir / "link.vrld";
        ASSERT_TRUE(save_document_file(real, a));
        fs::create_symlink("docs/real.vrld", link);
        leave_committed_log(link, real, x, c.log_named_after_link, !c.pages_in_file);
        const fs::path log = c.log_named_after_link ? dir / "link.vrld.wal" : dir / "docs/real.vrld.wal";
        ASSERT_TRUE(fs::exists(log));
        ASSERT_EQ(names_in(dir.path()).size(), 4u) << "one log";

        Document expected = x;
        if (c.next == Next::SaveThroughLink) {
            Status saved = save_document_file(link, b);
            ASSERT_TRUE(saved) << saved.error().message;
            expected = b;
        }
        auto loaded = load_document_file(c.next == Next::LoadThroughRealName ? real : link);
        ASSERT_TRUE(loaded) << loaded.error().message;
        expect_same_document(expected, *loaded);
        expect_same_document(expected, load_document_file(real).value());
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"docs", "docs/real.vrld", "link.vrld"}));
        EXPECT_TRUE(fs::is_symlink(link));
    }
}

// A link re-pointed to another file while a document is opened, created or saved through it
// (at the open of the file, or as its lock is taken) never pairs the file the link led to with
// the other file's log: that file is the one read or written, and the other file's committed
// log is neither replayed into it nor removed.
TEST(DocumentStoreLinks, ALinkRePointedDuringAnOpenNeverBringsInAnotherFilesLog) {
    const Document a = paragraphs("A", 50);
    const Document b = paragraphs("B", 40);
    const Document x = paragraphs("X", 60);
    const Document c = paragraphs("C", 30);
    enum class At { Open, Lock };
    enum class Op { Load, Create, Save };
    for (const At at : {At::Open, At::Lock}) {
        for (const Op op : {Op::Load, Op::Create, Op::Save}) {
            SCOPED_TRACE(std::string(op == Op::Load     ? "load"
                                     : op == Op::Create ? "create"
                                                        : "save") +
                         (at == At::Open ? ", re-pointed at the open" : ", re-pointed at the lock"));
            ScratchDir dir;
            const fs::path one = dir / "one.vrld";
            const fs::path two = dir / "two.vrld";
            const fs::path link = dir / "link.vrld";
            ASSERT_TRUE(save_document_file(one, a));
            ASSERT_TRUE(save_document_file(two, b));
            leave_committed_log(two, two, x, false, true);  // two.vrld holds B, its log X
            ASSERT_TRUE(fs::exists(dir / "two.vrld.wal"));
            fs::create_symlink("one.vrld", link);

            WatchedFileSystem watched(false, false);
            auto repoint = [&] {
                fs::remove(link);
                fs::create_symlink("two.vrld", link);
            };
            (at == At::Open ? watched.before_open : watched.before_lock) = repoint;
            Document expected = c;
            if (op == Op::Load) {
                auto loaded = load_document_file(link, watched);
                ASSERT_TRUE(loaded) << loaded.error().message;
                expect_same_document(a, *loaded);
                expected = a;
            } else if (op == Op::Create) {
                auto store = DocumentStore::create(link, watched);
                ASSERT_TRUE(store) << store.error().message;
                ASSERT_TRUE((*store)->save_document(c));
            } else {
                Status saved = save_document_file(link, c, watched);
                ASSERT_TRUE(saved) << saved.error().message;
            }
            EXPECT_EQ(fs::read_symlink(link), "two.vrld") << "the link was re-pointed";
            EXPECT_TRUE(fs::exists(dir / "two.vrld.wal")) << "the other file's log is kept";
            expect_same_document(expected, load_document_file(one).value());
            expect_same_document(x, load_document_file(two).value());
            EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link.vrld", "one.vrld", "two.vrld"}));
        }
    }
}

// Save As to a new name whose log name (or, through a link, the link's log name) is a FIFO, a
// folder or a device fails at once and creates nothing: the next open would fail on it.
TEST(DocumentStoreSaveAs, ASpecialFileUnderTheNewNamesLogFailsAtOnce) {
    for (const bool through_link : {false, true}) {
        for (const char* kind : {"fifo", "folder", "device"}) {
            for (const char* under : {"new.vrld.wal", "link.vrld.wal"}) {
                if (!through_link && std::string(under) == "link.vrld.wal") continue;
                SCOPED_TRACE(std::string(kind) + " as " + under + (through_link ? ", through a link" : ""));
                ScratchDir dir;
                const fs::path special = dir / under;
                if (through_link) fs::create_symlink("new.vrld", dir / "link.vrld");
                if (std::string(kind) == "fifo") {
                    ASSERT_EQ(::mkfifo(special.c_str(), 0600), 0);
                } else if (std::string(kind) == "folder") {
                    fs::create_directory(special);
                } else {
                    fs::create_symlink("/dev/null", special);
                }
                const auto before = names_in(dir.path());
                Status saved;
                tivra::testing::run_releasing_fifo(special.string(), [&] {
                    saved = save_document_file(dir / (through_link ? "link.vrld" : "new.vrld"),
                                               sample_document("new"));
                });
                ASSERT_FALSE(saved);
                EXPECT_EQ(saved.error().message,
                          "Failed to save " + (dir / (through_link ? "link.vrld" : "new.vrld")).string() +
                              ": WAL is not a regular file: " + special.string());
                EXPECT_EQ(names_in(dir.path()), before);
            }
        }
    }
}

// A committed log under a new name (its file was deleted after an interrupted write) would be
// replayed over the document saved there: Save As removes it.
TEST(DocumentStoreSaveAs, AStaleLogUnderTheNewNameIsNotReplayedOverTheNewDocument) {
    ScratchDir dir;
    const fs::path path = dir / "reused.vrld";
    ASSERT_TRUE(save_document_file(path, paragraphs("A", 10)));
    leave_committed_log(path, path, paragraphs("X", 300), false, false);
    fs::remove(path);
    ASSERT_TRUE(fs::exists(dir / "reused.vrld.wal"));

    const Document b = paragraphs("B", 20);
    ASSERT_TRUE(save_document_file(path, b));
    expect_same_document(b, load_document_file(path).value());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"reused.vrld"});
}

// Leaves under `path` no file and a committed log (its file was deleted after an interrupted
// write), and gives the log's bytes.
Bytes leave_log_of_removed_file(const fs::path& path) {
    EXPECT_TRUE(save_document_file(path, paragraphs("A", 10)));
    leave_committed_log(path, path, paragraphs("X", 300), false, false);
    fs::remove(path);
    return file_bytes(Wal::log_path(path));
}

// A committed log under a new name is never moved (here the file system refuses to move any
// log), as it may hold the commit of a file another program is making there: when that program
// takes the name at the last moment, the log stays beside its file as it was. When the save takes
// the name, the log goes after the rename and before the save lets go of the new document's
// lock: at its removal the name holds the new document, and an open of it is refused as locked
// rather than replaying the log over it.
TEST(DocumentStoreSaveAs, ALogUnderTheNewNameIsNeverMovedAndGoesOnceTheNameIsTaken) {
    class AtTheLastStep final : public testing::ForwardingFileSystem {
    public:
        AtTheLastStep(fs::path doc, bool taken) : doc_(std::move(doc)), taken_(taken) {}
        int rename_noreplace(const std::string& f, const std::string& t) override {
            if (taken_ && t == doc_.string()) write_file(doc_, {'x'});
            return f.ends_with(kWalSuffix) ? EIO : ForwardingFileSystem::rename_noreplace(f, t);
        }
        int rename(const std::string& f, const std::string& t) override {
            return f.ends_with(kWalSuffix) ? EIO : ForwardingFileSystem::rename(f, t);
        }
        int remove(const std::string& p) override {
            if (p == Wal::log_path(doc_).string()) {
                removed_after_the_rename = fs::exists(doc_);
                auto other = DocumentStore::open(doc_);
                open_refused = !other && other.error().message.starts_with("File is already locked");
            }
            return ForwardingFileSystem::remove(p);
        }

        bool removed_after_the_rename = false;
        bool open_refused = false;

    private:
        fs::path doc_;
        bool taken_;
    };
    for (const bool taken : {true, false}) {
        SCOPED_TRACE(taken ? "the name taken at the last moment" : "the name free");
        ScratchDir dir;
        const fs::path path = dir / "reused.vrld";
        const fs::path log = dir / "reused.vrld.wal";
        const Bytes logged = leave_log_of_removed_file(path);

        AtTheLastStep layer(path, taken);
        const Status saved = save_document_file(path, paragraphs("B", 20), layer);
        if (taken) {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().message,
                      "Failed to save " + path.string() +
                          ": another process has made a file under its name since the save began");
            EXPECT_EQ(file_bytes(path), Bytes{'x'});
            EXPECT_EQ(file_bytes(log), logged);
            EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"reused.vrld", "reused.vrld.wal"}));
        } else {
            ASSERT_TRUE(saved) << saved.error().message;
            EXPECT_TRUE(layer.removed_after_the_rename) << "the log was removed before the rename";
            EXPECT_TRUE(layer.open_refused) << "the new document could be opened with the log beside it";
            expect_same_document(paragraphs("B", 20), load_document_file(path).value());
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"reused.vrld"});
        }
    }
}

// A committed log under a new name that cannot be removed once the save holds the name would be
// replayed over the new document at its next open: the save fails naming the log, and the new
// document gives the name back, so the name, the log and the folder are as they were.
TEST(DocumentStoreSaveAs, ALogUnderTheNewNameThatCannotGoFailsTheSaveAndFreesTheName) {
    class LogStays final : public testing::ForwardingFileSystem {
    public:
        explicit LogStays(fs::path log) : log_(std::move(log)) {}
        int remove(const std::string& p) override {
            return p == log_.string() ? EIO : ForwardingFileSystem::remove(p);
        }

    private:
        fs::path log_;
    };
    ScratchDir dir;
    const fs::path path = dir / "reused.vrld";
    const fs::path log = dir / "reused.vrld.wal";
    const Bytes logged = leave_log_of_removed_file(path);

    LogStays layer(log);
    const Status saved = save_document_file(path, paragraphs("B", 20), layer);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message.find(log.string()), std::string::npos) << saved.error().message;
    EXPECT_NE(saved.error().message.find(reason_text(EIO)), std::string::npos) << saved.error().message;
    EXPECT_EQ(file_bytes(log), logged);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"reused.vrld.wal"});
}

// A save's temporary swapped for a symbolic link while the save runs (as another user of a
// shared, writable folder could) is never followed: the file the link leads to keeps its bytes
// and its permissions. Swapped as soon as it is created, the name is given up and the save takes
// another; swapped later, up to the moment the target is locked and its logs applied just before
// the rename, the save fails and the document stays as it was. The link is left where it was
// put: it is not the save's file.
TEST(DocumentStoreSave, ATemporarySwappedForALinkIsNeverFollowed) {
    enum class At { Creation, Permissions, TargetLock };
    for (const At at : {At::Creation, At::Permissions, At::TargetLock}) {
        SCOPED_TRACE(at == At::Creation      ? "swapped at its creation"
                     : at == At::Permissions ? "swapped before its permissions are set"
                                             : "swapped as the target is locked");
        ScratchDir dir;
        const fs::path path = dir / "doc.vrld";
        const fs::path victim = dir / "victim.vrld";
        ASSERT_TRUE(save_document_file(path, sample_document("old")));
        ASSERT_TRUE(save_document_file(victim, sample_document("victim")));
        fs::permissions(path, fs::perms(0600));
        fs::permissions(victim, fs::perms(0640));
        const Bytes document_before = file_bytes(path);
        const Bytes victim_before = file_bytes(victim);

        WatchedFileSystem watched(false, false);
        std::string swapped;
        auto swap = [&](const std::string& tmp) {
            swapped = fs::path(tmp).filename().string();
            fs::remove(tmp);
            fs::create_symlink("victim.vrld", tmp);
        };
        auto swap_last_created = [&] { swap((dir / watched.created.back()).string()); };
        if (at == At::Creation) {
            watched.after_create = swap;
        } else if (at == At::Permissions) {
            watched.before_set_ownership = swap_last_created;
        } else {
            // The first lock is the temporary's own, taken as it is created; the second the
            // target's, after the document is written.
            watched.before_lock = [&] { watched.before_lock = swap_last_created; };
        }
        const Status saved = save_document_file(path, sample_document("new"), watched);

        EXPECT_EQ(file_bytes(victim), victim_before);
        EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0640));
        ASSERT_FALSE(swapped.empty());
        EXPECT_TRUE(fs::is_symlink(dir / swapped));
        EXPECT_FALSE(fs::is_symlink(path));
        if (at == At::Creation) {
            ASSERT_TRUE(saved) << saved.error().message;
            EXPECT_EQ(watched.created.size(), 2u);
            expect_same_document(sample_document("new"), load_document_file(path).value());
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().message,
                      "Failed to save " + path.string() +
                          ": its temporary file was removed or replaced by another process");
            EXPECT_EQ(file_bytes(path), document_before);
        }
        EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
        // The next save leaves the link alone too.
        ASSERT_TRUE(save_document_file(path, sample_document("newer")));
        EXPECT_EQ(file_bytes(victim), victim_before);
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{swapped, "doc.vrld", "victim.vrld"}));
    }
}

// Every name whose log name fits a folder entry (up to 251 bytes) saves, and saves over itself;
// the temporary's added ending never makes it fail.
TEST(DocumentStoreNames, EveryNameWhoseLogNameFitsSaves) {
    std::vector<std::string> names;
    for (const size_t length : {6, 230, 238, 239, 240, 245, 251})
        names.push_back(std::string(length - 5, 'n') + ".vrld");
    std::string korean;
    while (korean.size() + 3 + 5 <= 251) korean += "한";  // 3 bytes each: a cut must fall between them
    names.push_back(korean + ".vrld");
    for (const std::string& name : names) {
        SCOPED_TRACE(std::to_string(name.size()) + " bytes");
        ScratchDir dir;
        const fs::path path = dir / name;
        for (const char* salt : {"first", "over itself"}) {
            Status saved = save_document_file(path, sample_document(salt));
            ASSERT_TRUE(saved) << saved.error().message;
            expect_same_document(sample_document(salt), load_document_file(path).value());
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
        }
    }
}

// A name of 252 to 255 bytes leaves no room for its log's name (4 bytes more), so no log can
// stand beside it: the document loads, saves and saves over itself, while a session that would
// write under the log's name is refused with that name and changes nothing.
TEST(DocumentStoreNames, ANameTooLongForItsLogLoadsAndSaves) {
    std::vector<std::string> names;
    for (const size_t length : {252, 253, 254, 255}) names.push_back(std::string(length - 5, 'n') + ".vrld");
    std::string korean;
    for (int i = 0; i < 83; ++i) korean += "한";  // 249 bytes
    names.push_back(korean + ".vrld");
    for (const std::string& name : names) {
        SCOPED_TRACE(std::to_string(name.size()) + " bytes");
        ScratchDir dir;
        const fs::path path = dir / name;
        // Written under a short name and renamed, so that the load does not depend on the save.
        ASSERT_TRUE(save_document_file(dir / "short.vrld", sample_document("first")));
        fs::rename(dir / "short.vrld", path);
        auto loaded = load_document_file(path);
        ASSERT_TRUE(loaded) << loaded.error().message;
        expect_same_document(sample_document("first"), *loaded);

        Status saved = save_document_file(path, sample_document("over itself"));
        ASSERT_TRUE(saved) << saved.error().message;
        expect_same_document(sample_document("over itself"), load_document_file(path).value());
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});

        const Bytes before = file_bytes(path);
        {
            auto store = DocumentStore::open(path);
            ASSERT_TRUE(store) << store.error().message;
            const Status written = (*store)->put_embeddings({{1, {1.0f}}});
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().message,
                      "Failed to create WAL file: " + path.string() + ".wal: File name too long");
        }
        EXPECT_EQ(file_bytes(path), before);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
    }
}

// A failed save names the document and the reason, never only a temporary file.
TEST(DocumentStoreNames, AFailedSaveNamesTheDocumentAndTheReason) {
    ScratchDir dir;
    const fs::path nowhere = dir / "missing" / "x.vrld";
    Status missing = save_document_file(nowhere, sample_document("new"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Failed to open file: " + nowhere.string() +
                                           ": Folder does not exist: " + (dir / "missing").string());

    const fs::path path = dir / "doc.vrld";
    Document bad = sample_document("new");
    bad.char_styles()[0].name.assign(300, 'n');
    Status refused = save_document_file(path, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::BufferTooSmall);
    EXPECT_EQ(refused.error().message, "Failed to save " + path.string() + ": Buffer too small");
    EXPECT_TRUE(names_in(dir.path()).empty());

    // The temporary's log cannot even be looked for (no descriptor is left): the reason is
    // given, the temporary's name is not.
    class NoDescriptorForLogs final : public testing::ForwardingFileSystem {
    public:
        int open(const std::string& p, OpenOptions o) override {
            return p.ends_with(".quorvel-save.wal") ? -EMFILE : ForwardingFileSystem::open(p, o);
        }
    } layer;
    Status no_descriptor = save_document_file(path, sample_document("new"), layer);
    ASSERT_FALSE(no_descriptor);
    EXPECT_EQ(no_descriptor.error().message,
              "Failed to open file: " + path.string() + ": Too many open files");
    EXPECT_TRUE(names_in(dir.path()).empty());

    // A folder the user may not write, beside a document the user may: the folder is named.
    const fs::path folder = dir / "shared";
    fs::create_directory(folder);
    const fs::path shared = folder / "doc.vrld";
    ASSERT_TRUE(save_document_file(shared, sample_document("old")));
    fs::permissions(shared, fs::perms(0666));
    fs::permissions(folder, fs::perms(0555));
    Status not_writable;
    {
        testing::AsOrdinaryUser user;
        ASSERT_TRUE(user.ok());
        not_writable = save_document_file(shared, sample_document("new"));
    }
    fs::permissions(folder, fs::perms(0755));
    ASSERT_FALSE(not_writable);
    EXPECT_EQ(not_writable.error().message, "Failed to open file: " + shared.string() +
                                                ": Folder is not writable: " + folder.string() +
                                                ": Permission denied");
    expect_same_document(sample_document("old"), load_document_file(shared).value());
}

// A save whose folder is not there says so, naming the folder: one never made (Save As), and one
// renamed or removed while its document was open (Save).
TEST(DocumentStoreNames, ASaveIntoAFolderThatIsGoneNamesTheFolder) {
    struct Case {
        const char* what;
        bool saved_there;  // the document was saved in the folder first
        std::function<void(const fs::path& folder)> act;
    };
    auto remove = [](const fs::path& folder) { fs::remove_all(folder); };
    const Case cases[] = {
        {"never made", false, remove},
        {"renamed", true, [](const fs::path& folder) { fs::rename(folder, folder.parent_path() / "moved"); }},
        {"removed", true, remove},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const fs::path folder = dir / "docs";
        const fs::path doc = folder / "f.vrld";
        fs::create_directory(folder);
        if (c.saved_there) {
            ASSERT_TRUE(save_document_file(doc, sample_document("old")));
        }
        c.act(folder);
        const auto before = names_in(dir.path());
        const Status saved = save_document_file(doc, sample_document("new"));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message,
                  "Failed to open file: " + doc.string() + ": Folder does not exist: " + folder.string());
        EXPECT_EQ(names_in(dir.path()), before);
    }
}

// A name that cannot even be looked up says why, in the system's words; nothing is written. A
// file that is no document is named when it fails to load.
TEST(DocumentStoreNames, ANameThatCannotBeLookedUpSaysWhy) {
    ScratchDir dir;
    write_file(dir / "plain.txt", Bytes(10, 'x'));
    const fs::path locked = dir / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms(0600));  // no search permission
    fs::permissions(dir.path(), fs::perms(0755));
    struct Case {
        const char* what;
        fs::path path;
        int err;
    };
    const Case cases[] = {
        {"a name of 256 bytes", dir / (std::string(251, 'n') + ".vrld"), ENAMETOOLONG},
        {"a path through a file", dir / "plain.txt" / "doc.vrld", ENOTDIR},
        {"a folder that may not be searched", locked / "doc.vrld", EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Status saved;
        {
            testing::AsOrdinaryUser user;
            ASSERT_TRUE(user.ok());
            saved = save_document_file(c.path, sample_document("new"));
        }
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message,
                  "Failed to open file: " + c.path.string() + ": " + std::strerror(c.err));
    }
    fs::permissions(locked, fs::perms(0755));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"locked", "plain.txt"}));

    auto not_a_document = load_document_file(dir / "plain.txt");
    ASSERT_FALSE(not_a_document);
    EXPECT_EQ(not_a_document.error().message,
              (dir / "plain.txt").string() + ": Invalid file header (not a valid .vrld file)");
}

// A save refused because a committed log of the document cannot be applied (an entry fails its
// checksum) names the document, under the name it was saved by, and keeps the log and the file
// as they were.
TEST(DocumentStoreNames, ASaveRefusedForADamagedLogNamesTheDocument) {
    for (const bool through_link : {false, true}) {
        SCOPED_TRACE(through_link ? "saved through a link" : "saved by its own name");
        ScratchDir dir;
        const fs::path real = dir / "doc.vrld";
        const fs::path link = dir / "link.vrld";
        const fs::path saved_as = through_link ? link : real;
        ASSERT_TRUE(save_document_file(real, paragraphs("A", 10)));
        if (through_link) fs::create_symlink("doc.vrld", link);
        leave_committed_log(saved_as, real, paragraphs("X", 40), false, true);
        const fs::path log = dir / "doc.vrld.wal";
        Bytes damaged = file_bytes(log);
        ASSERT_GT(damaged.size(), kWalHeaderSize + 8 + 100);
        damaged[kWalHeaderSize + 8 + 100] ^= 0x01;  // inside the first entry's image
        write_file(log, damaged);
        const Bytes before = file_bytes(real);
        const auto names_before = names_in(dir.path());

        const Status saved = save_document_file(saved_as, paragraphs("B", 20));
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().code, ErrorCode::Corrupted);
        EXPECT_EQ(saved.error().message, "Failed to save " + saved_as.string() + ": " + log.string() + ": Corrupted log");
        EXPECT_EQ(file_bytes(real), before);
        EXPECT_EQ(file_bytes(log), damaged);
        EXPECT_EQ(names_in(dir.path()), names_before);
    }
}

// The next save of a document removes the temporaries (and their logs) that interrupted saves
// of it left, and nothing else: not a temporary that another holder has locked, not a file of
// another document, not a file named like a temporary that holds anything but what a save writes
// there (text that merely begins as a database, a log or an unwritten page would), a link or a
// FIFO. What a crash can leave of a save's files goes: a header written in part or torn, a log
// whose header never reached the disk beside its temporary.
// A temporary is hidden and carries the program's mark; a file under the form that temporaries
// once had ("<doc>.<hex>.tmp") is the user's, whatever it holds, and stays.
TEST(DocumentStoreLeftovers, TheNextSaveRemovesOnlyItsOwnUnheldTemporaries) {
    ScratchDir dir;
    const fs::path path = dir / "doc.vrld";
    ASSERT_TRUE(save_document_file(path, sample_document("old")));
    const Bytes database = file_bytes(path);
    const Bytes log = {'W', 'L', 'O', 'G', 1, 0, 0, 0, 1};
    const Bytes zeros(4096, 0);
    const Bytes text = {'n', 'o', 't', 'e', 's'};
    // Text that begins as a database, a log or an unwritten page would (each longer than a
    // log header).
    const Bytes zeros_then_text = {0, 0, 0, 0, 'n', 'o', 't', 'e', 's'};
    const Bytes vrld_text = {'V', 'R', 'L', 'D', ' ', 'n', 'o', 't', 'e', 's'};
    const Bytes wlog_text = {'W', 'L', 'O', 'G', ' ', 'n', 'o', 't', 'e', 's'};
    // What a crash can leave of a temporary before its first sync: sectors of the header a new
    // database starts with, each one written or still zero.
    Bytes fresh_header(kPageSize, 0);
    {
        FileHeader header;
        header.init_defaults();
        header.serialize(fresh_header.data());
    }
    const Bytes first_sector(fresh_header.begin(), fresh_header.begin() + 512);
    Bytes stamp_sector_only(kPageSize, 0);
    std::copy(fresh_header.end() - 512, fresh_header.end(), stamp_sector_only.end() - 512);
    // A header rewrite cut by a crash: its sectors come from two writes and the stamp fails.
    Bytes torn_header = database;
    torn_header[28] ^= 0x01;
    // A log whose entries reached the disk and whose header did not.
    Bytes headless_log(kWalHeaderSize + kWalEntrySize, 0);
    std::copy(database.begin(), database.begin() + kPageSize, headless_log.begin() + kWalHeaderSize + 8);
    const std::string long_a = std::string(240, 'l') + "-a.vrld";
    const std::string long_b = std::string(240, 'l') + "-b.vrld";

    // Left by interrupted saves of doc.vrld: removed.
    const std::vector<std::pair<std::string, Bytes>> leftovers = {
        {".doc.vrld.00001a2b.quorvel-save", database},
        {".doc.vrld.00001a2b.quorvel-save.wal", log},
        {".doc.vrld.000000ff.quorvel-save", {}},
        {".doc.vrld.00000000.quorvel-save", zeros},
        {".doc.vrld.00c0ffee.quorvel-save.wal", log},
        {".doc.vrld.00000009.quorvel-save.wal", {}},
        {".doc.vrld.000000e1.quorvel-save", first_sector},
        {".doc.vrld.000000e2.quorvel-save", stamp_sector_only},
        {".doc.vrld.000000e3.quorvel-save", torn_header},
        {".doc.vrld.000000e3.quorvel-save.wal", log},
        {".doc.vrld.000000e4.quorvel-save", zeros},
        {".doc.vrld.000000e4.quorvel-save.wal", headless_log},
        // A log header cut short by a crash (shorter than a header), alone or beside its
        // temporary: whatever its bytes, no log is ever that short.
        {".doc.vrld.000000e5.quorvel-save.wal", {'W', 'L', 'O', 'G', 2}},
        {".doc.vrld.000000e6.quorvel-save", database},
        {".doc.vrld.000000e6.quorvel-save.wal", {'n', 'o', 't', 'e', 's'}},
    };
    // Anything else: kept. The old form of a temporary's name first, whatever the file holds.
    const std::vector<std::pair<std::string, Bytes>> others = {
        {"doc.vrld.1a2b.tmp", database},
        {"doc.vrld.1a2b.tmp.wal", log},
        {"doc.vrld.ff.tmp", {}},
        {"doc.vrld.0.tmp", zeros},
        {"doc.vrld.2024.tmp", database},
        {"doc.vrld.c0ffee.tmp.wal", log},
        {"doc.vrld.9.tmp.wal", {}},
        {"doc.vrld.tmp", database},
        {"doc.vrld.00001a2b.quorvel-save", database},
        {".doc.vrld.1a2b.quorvel-save", database},
        {".doc.vrld.000001a2b.quorvel-save", database},
        {".doc.vrld.0000AB12.quorvel-save", database},
        {".doc.vrld.0000xyz1.quorvel-save", database},
        {".doc.vrld.00001a2b.quorvel-save.bak", database},
        {".doc.vrld.00001a2b.tmp", database},
        {".other.vrld.00000012.quorvel-save", database},
        {".xdoc.vrld.00000012.quorvel-save", database},
        {".doc.vrld.00000005.quorvel-save", text},
        {".doc.vrld.00000006.quorvel-save.wal", vrld_text},
        {".doc.vrld.0000000a.quorvel-save", zeros_then_text},
        {".doc.vrld.0000000b.quorvel-save", vrld_text},
        {".doc.vrld.0000000c.quorvel-save.wal", zeros_then_text},
        {".doc.vrld.0000000d.quorvel-save.wal", wlog_text},
        {".doc.vrld.0000000e.quorvel-save.wal", headless_log},
        {".doc.vrld.00000077.quorvel-save", database},
        {".doc.vrld.00000077.quorvel-save.wal", log},
    };
    for (const auto& [name, bytes] : leftovers) write_file(dir / name, bytes);
    for (const auto& [name, bytes] : others) write_file(dir / name, bytes);
    fs::create_directory(dir / ".doc.vrld.00000007.quorvel-save");
    ASSERT_EQ(::mkfifo((dir / ".doc.vrld.00000008.quorvel-save").c_str(), 0600), 0);
    fs::create_symlink("doc.vrld.tmp", dir / ".doc.vrld.000000aa.quorvel-save");
    // A temporary of a long name, and one of another long name that begins alike, under the
    // names their saves give them.
    std::string temporary_of[2];
    for (int i = 0; i < 2; ++i) {
        WatchedFileSystem watched(false, false);
        ASSERT_TRUE(save_document_file(dir / (i == 0 ? long_a : long_b), sample_document("long"), watched));
        ASSERT_EQ(watched.created.size(), 1u);
        temporary_of[i] = watched.created[0];
        EXPECT_LE(temporary_of[i].size() + 4, 255u);
        EXPECT_TRUE(temporary_of[i].starts_with(".") && temporary_of[i].ends_with(".quorvel-save"))
            << temporary_of[i];
        write_file(dir / temporary_of[i], database);
    }
    ASSERT_NE(temporary_of[0], temporary_of[1]);
    // The held temporary: locked as a live save locks it.
    File held;
    ASSERT_TRUE(held.open(dir / ".doc.vrld.00000077.quorvel-save", false));

    WatchedFileSystem watched(false, false);
    ASSERT_TRUE(save_document_file(path, sample_document("new"), watched));
    ASSERT_EQ(watched.created.size(), 1u);
    EXPECT_EQ(watched.created[0].size(), std::string(".doc.vrld.01234567.quorvel-save").size());
    EXPECT_TRUE(watched.created[0].starts_with(".doc.vrld.") && watched.created[0].ends_with(".quorvel-save"))
        << watched.created[0];
    expect_same_document(sample_document("new"), load_document_file(path).value());
    for (const auto& [name, bytes] : leftovers)
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
    for (const auto& [name, bytes] : others) EXPECT_EQ(file_bytes(dir / name), bytes) << name;
    EXPECT_TRUE(fs::is_directory(dir / ".doc.vrld.00000007.quorvel-save"));
    EXPECT_TRUE(fs::is_fifo(dir / ".doc.vrld.00000008.quorvel-save"));
    EXPECT_TRUE(fs::is_symlink(dir / ".doc.vrld.000000aa.quorvel-save"));

    ASSERT_TRUE(save_document_file(dir / long_a, sample_document("long")));
    EXPECT_FALSE(fs::exists(dir / temporary_of[0]));
    EXPECT_TRUE(fs::exists(dir / temporary_of[1]));

    // Once nobody holds it, the next save takes it for what it is.
    held.close();
    ASSERT_TRUE(save_document_file(path, sample_document("newer")));
    EXPECT_FALSE(fs::exists(dir / ".doc.vrld.00000077.quorvel-save"));
    EXPECT_FALSE(fs::exists(dir / ".doc.vrld.00000077.quorvel-save.wal"));
    for (const auto& [name, bytes] : others) {
        if (name.find("00000077") == std::string::npos) {
            EXPECT_EQ(file_bytes(dir / name), bytes) << name;
        }
    }
}

}  // namespace
}  // namespace tivra
