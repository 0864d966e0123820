// What a session writes, and where: a transaction that changes nothing writes nothing (also on a
// file the user may only read, and after a rollback); a session whose name another program
// renamed a file over writes no log beside that file and reports no flush done; a removed file or
// a closed folder is refused with the system's reason; a database whose log name cannot fit the
// file system is made, and only its first write is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/database.h"
#include "core/wal.h"
#include "tests/core/storage_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/forwarding_file_system.h"

namespace tivra::test {
namespace {

namespace fs = std::filesystem;

// The POSIX layer counting every call that changes a file or a folder.
class ChangeCounter final : public testing::ForwardingFileSystem {
public:
    int open(const std::string& p, OpenOptions o) override {
        if (o.create || o.truncate) ++changes;
        return ForwardingFileSystem::open(p, o);
    }
    int64_t write_at(int h, const void* d, size_t n, uint64_t o) override {
        ++changes;
        return ForwardingFileSystem::write_at(h, d, n, o);
    }
    int truncate(int h, uint64_t l) override {
        ++changes;
        return ForwardingFileSystem::truncate(h, l);
    }
    int sync(int h) override {
        ++changes;
        return ForwardingFileSystem::sync(h);
    }
    int sync_dir(const std::string& d) override {
        ++changes;
        return ForwardingFileSystem::sync_dir(d);
    }
    int remove(const std::string& p) override {
        ++changes;
        return ForwardingFileSystem::remove(p);
    }

    int changes = 0;
};

// A database of a few records at `path`.
void make_database(const fs::path& path) {
    auto db = Database::create(path, false);
    ASSERT_TRUE(db) << db.error().message;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE((*db)->content_tree()->insert(span(key_n(i)), span("value")));
    ASSERT_TRUE((*db)->flush());
}

// A document and another database, which a test renames over the document's name.
struct NameTakenOver {
    NameTakenOver() {
        make_database(doc);
        make_other(other);
        other_bytes = read_all(other);
    }

    static void make_other(const fs::path& path) {
        auto db = Database::create(path, false);
        ASSERT_TRUE(db) << db.error().message;
        ASSERT_TRUE((*db)->content_tree()->insert(span("other"), span("record")));
    }

    // The other database is under the document's name as it was made, with no log beside it.
    void expect_other_file_whole_under_the_name() const {
        EXPECT_FALSE(fs::exists(Wal::log_path(doc)));
        EXPECT_EQ(read_all(doc), other_bytes);
        auto db = Database::open(doc, false);
        ASSERT_TRUE(db) << db.error().message;
        EXPECT_EQ(dump_tree(*(*db)->content_tree()), (TreeContents{{"other", "record"}}));
    }

    TempDir dir;
    const fs::path doc = file_in(dir, "doc.vrld");
    const fs::path other = file_in(dir, "other.vrld");
    std::vector<uint8_t> other_bytes;
};

// Begin, a read and commit: the commit succeeds and ends the transaction, and nothing is
// written, no log made, whether or not the user may write the file.
TEST(SessionWrites, ATransactionThatChangesNothingWritesNothing) {
    struct Case {
        const char* what;
        bool read_only;  // the file and its folder may only be read, opened as an ordinary user
    };
    const Case cases[] = {{"a writable file", false}, {"a file the user may only read", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path folder = file_in(dir, "docs");
        fs::create_directory(folder);
        const fs::path path = folder / "t.vrld";
        make_database(path);
        const auto before = read_all(path);
        if (c.read_only) {
            fs::permissions(path, fs::perms(0444));
            fs::permissions(folder, fs::perms(0555));
            fs::permissions(dir.path(), fs::perms(0755));
        }
        ChangeCounter layer;
        {
            std::optional<testing::AsOrdinaryUser> user;
            if (c.read_only) {
                user.emplace();
                ASSERT_TRUE(user->ok());
            }
            auto db = Database::open(path, false, layer);
            ASSERT_TRUE(db) << db.error().message;
            (*db)->begin();
            ASSERT_TRUE((*db)->content_tree()->get(span(key_n(3))));
            const Status committed = (*db)->commit();
            ASSERT_TRUE(committed) << committed.error().message;
            EXPECT_FALSE((*db)->in_transaction());
            const Status flushed = (*db)->flush();
            EXPECT_TRUE(flushed) << flushed.error().message;
        }
        fs::permissions(folder, fs::perms(0755));
        EXPECT_EQ(layer.changes, 0);
        EXPECT_EQ(read_all(path), before);
        EXPECT_FALSE(fs::exists(Wal::log_path(path)));
    }
}

constexpr int kWriteRefused = 3;

// A session of `doc` that, when `written_first`, has already written and flushed once; then
// another program renames `other` over `doc`; then the session writes and commits, dying at the
// commit. The other file stays whole, and no log is left beside it to be replayed into it.
TEST(SessionWrites, ASessionWritesNoLogBesideAFileRenamedOverItsName) {
    struct Case {
        const char* what;
        bool written_first;
        std::string refusal;  // how the write is refused, before the document's name
    };
    const std::string taken = "another file has taken its name since it was opened";
    const Case cases[] = {
        {"before the session's first write", false, "Failed to open file: "},
        {"after the session has written", true, "WriteFile failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const NameTakenOver files;
        const fs::path& doc = files.doc;
        const fs::path& other = files.other;
        const fs::path message = file_in(files.dir, "message");
        const int status = run_in_child([&] {
            testing::DiesAtCommit layer;
            layer.armed = false;
            auto db = Database::open(doc, false, layer);
            if (!db) return 1;
            if (c.written_first) {
                if (!(*db)->content_tree()->insert(span("first"), span("write"))) return 2;
                if (!(*db)->flush()) return 2;
            }
            layer.armed = true;
            fs::rename(other, doc);
            Status refused = (*db)->content_tree()->insert(span("late"), span("write"));
            if (refused) refused = (*db)->flush();
            if (refused) return 0;
            const std::string& text = refused.error().message;
            write_all(message, std::vector<uint8_t>(text.begin(), text.end()));
            return kWriteRefused;
        });
        ASSERT_EQ(status, kWriteRefused) << (status == 0 ? "the session committed a log" : "");
        const auto said = read_all(message);
        EXPECT_EQ(std::string(said.begin(), said.end()), c.refusal + doc.string() + ": " + taken);
        files.expect_other_file_whole_under_the_name();
    }
}

// The POSIX layer running `act` once, while armed, at one moment of a flush: when the flush
// creates its log, or right after the sync that commits it. It may also fail the removal of a log
// (`log_removal_error`) and the write that takes back a log's commit (`take_back_error`), each
// once, after it has acted.
class ActsAtTheLog final : public testing::ForwardingFileSystem {
public:
    enum class When { LogCreated, LogCommitted };
    ActsAtTheLog(When when, std::function<void()> act) : when_(when), act_(std::move(act)) {}

    int open(const std::string& p, OpenOptions o) override {
        const bool log = p.ends_with(".wal");
        if (log && o.create && when_ == When::LogCreated) act_once();
        const int h = ForwardingFileSystem::open(p, o);
        if (log && h >= 0) log_ = h;
        return h;
    }
    int64_t write_at(int h, const void* d, size_t n, uint64_t o) override {
        // The log's commit byte: set to commit, cleared to take the commit back.
        if (h == log_ && n == 1 && o == 8) {
            if (*static_cast<const uint8_t*>(d) == 1) committing_ = true;
            if (*static_cast<const uint8_t*>(d) == 0 && acted_ && take_back_error != 0)
                return -std::exchange(take_back_error, 0);
        }
        return ForwardingFileSystem::write_at(h, d, n, o);
    }
    int sync(int h) override {
        const int result = ForwardingFileSystem::sync(h);
        if (std::exchange(committing_, false) && when_ == When::LogCommitted) act_once();
        return result;
    }
    int remove(const std::string& p) override {
        if (acted_ && p.ends_with(".wal") && log_removal_error != 0)
            return std::exchange(log_removal_error, 0);
        return ForwardingFileSystem::remove(p);
    }

    bool armed = false;
    int log_removal_error = 0;
    int take_back_error = 0;

private:
    void act_once() {
        if (!std::exchange(armed, false)) return;
        act_();
        acted_ = true;
    }

    When when_;
    std::function<void()> act_;
    bool acted_ = false;
    int log_ = -1;
    bool committing_ = false;
};

// Another program renames a file over the session's name after the session has looked at its
// name for the flush: when the flush makes its log, or just after the log's commit. The flush (or
// the transaction's commit) fails, and the other file keeps its bytes with no log beside it.
TEST(SessionWrites, AFlushFailsWhenItsNameIsTakenBeforeItsCommitIsConfirmed) {
    using When = ActsAtTheLog::When;
    struct Case {
        const char* what;
        When when;
        bool transaction;  // the change is a transaction's, ended by commit
    };
    const Case cases[] = {
        {"a flush, the log created", When::LogCreated, false},
        {"a flush, the log committed", When::LogCommitted, false},
        {"a commit, the log created", When::LogCreated, true},
        {"a commit, the log committed", When::LogCommitted, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const NameTakenOver files;
        const fs::path& doc = files.doc;
        const fs::path& other = files.other;
        ActsAtTheLog layer(c.when, [&] { fs::rename(other, doc); });
        {
            auto db = Database::open(doc, false, layer);
            ASSERT_TRUE(db) << db.error().message;
            if (c.transaction) (*db)->begin();
            ASSERT_TRUE((*db)->content_tree()->insert(span("late"), span("write")));
            layer.armed = true;
            const Status done = c.transaction ? (*db)->commit() : (*db)->flush();
            EXPECT_FALSE(layer.armed) << "the file was not renamed";
            ASSERT_FALSE(done) << "the change was reported done";
            EXPECT_EQ(done.error().message, "WriteFile failed: " + doc.string() +
                                                ": another file has taken its name since it was opened");
            EXPECT_EQ((*db)->in_transaction(), c.transaction);
        }
        files.expect_other_file_whole_under_the_name();
    }
}

// A commit that the look at the name after it refuses is taken back through the log itself:
// neither a folder renamed at that moment (the log goes with it) nor a log that cannot be removed
// beside another file renamed over the name leaves a committed log, so nothing of a change
// reported failed is applied anywhere. Only when the commit byte cannot be cleared does the
// change stay pending, and the failure says so; the session's next flush then applies it to its
// own file, never to the other.
TEST(SessionWrites, ACommitRefusedAfterItsCommitPointIsTakenBackThroughItsLog) {
    using When = ActsAtTheLog::When;
    const std::string taken = ": another file has taken its name since it was opened";
    // docs/doc.vrld, its second name docs/kept.vrld (to reach the session's file once another
    // takes its name) and docs/other.vrld.
    struct Scene {
        TempDir dir;
        const fs::path folder = file_in(dir, "docs");
        const fs::path moved = file_in(dir, "moved");
        const fs::path doc = folder / "doc.vrld";
        const fs::path kept = folder / "kept.vrld";
        const fs::path other = folder / "other.vrld";
    };
    auto committed_log_beside = [](const fs::path& file) {
        auto found = Wal::find_committed_wal(file);
        EXPECT_TRUE(found) << found.error().message;
        return found && *found;
    };
    auto has_late_write = [](const fs::path& file) {
        auto db = Database::open(file, false);
        EXPECT_TRUE(db) << db.error().message;
        return db && (*db)->content_tree()->get(span("late")).has_value();
    };
    struct Case {
        const char* what;
        std::function<void(const Scene&)> act;
        int log_removal_error;
        int take_back_error;
        std::function<std::string(const Scene&)> refusal;
        std::function<void(const Scene&)> check;
    };
    const Case cases[] = {
        {"the folder renamed", [](const Scene& s) { fs::rename(s.folder, s.moved); }, 0, 0,
         [](const Scene& s) { return "WriteFile failed: " + s.doc.string() + ": No such file or directory"; },
         [&](const Scene& s) {
             const fs::path moved_doc = s.moved / "doc.vrld";
             EXPECT_FALSE(committed_log_beside(moved_doc));
             EXPECT_FALSE(has_late_write(moved_doc)) << "the moved document has the change reported failed";
         }},
        {"another file renamed over the name, the log's removal failing",
         [](const Scene& s) { fs::rename(s.other, s.doc); }, EIO, 0,
         [&](const Scene& s) { return "WriteFile failed: " + s.doc.string() + taken; },
         [&](const Scene& s) {
             EXPECT_FALSE(committed_log_beside(s.doc)) << "a committed log stays beside the other file";
             EXPECT_FALSE(has_late_write(s.doc));
             EXPECT_FALSE(has_late_write(s.kept));
         }},
        {"another file renamed over the name, its commit not taken back",
         [](const Scene& s) { fs::rename(s.other, s.doc); }, 0, EIO,
         [&](const Scene& s) {
             return "WriteFile failed: " + s.doc.string() + taken +
                    "; the change could not be taken back and stays pending: WAL header write failed: " +
                    s.doc.string() + ".wal: " + std::strerror(EIO);
         },
         [&](const Scene& s) {
             EXPECT_FALSE(fs::exists(Wal::log_path(s.doc)));
             EXPECT_FALSE(has_late_write(s.doc));
             EXPECT_TRUE(has_late_write(s.kept)) << "the pending change did not reach the session's file";
         }},
    };
    for (const Case& c : cases) {
        for (const bool transaction : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (transaction ? ", a commit" : ", a flush"));
            const Scene scene;
            fs::create_directory(scene.folder);
            make_database(scene.doc);
            NameTakenOver::make_other(scene.other);
            fs::create_hard_link(scene.doc, scene.kept);
            ActsAtTheLog layer(When::LogCommitted, [&] { c.act(scene); });
            layer.log_removal_error = c.log_removal_error;
            layer.take_back_error = c.take_back_error;
            const bool pending = c.take_back_error != 0;
            {
                auto db = Database::open(scene.doc, false, layer);
                ASSERT_TRUE(db) << db.error().message;
                if (transaction) (*db)->begin();
                ASSERT_TRUE((*db)->content_tree()->insert(span("late"), span("write")));
                layer.armed = true;
                const Status done = transaction ? (*db)->commit() : (*db)->flush();
                EXPECT_FALSE(layer.armed) << "the layer did not act";
                ASSERT_FALSE(done) << "the change was reported done";
                EXPECT_EQ(done.error().message, c.refusal(scene));
                // A change taken back is the caller's to retry or roll back; a pending one has
                // ended its transaction.
                EXPECT_EQ((*db)->in_transaction(), transaction && !pending);
                // The next flush applies what is pending to the session's own file, and is
                // refused again: the name is not its file's.
                const Status again = (*db)->flush();
                EXPECT_FALSE(again);
            }
            c.check(scene);
        }
    }
}

// A session that has written once, whose file is then removed or whose folder loses its search
// permission: its next write is refused with the system's reason, naming the file.
TEST(SessionWrites, AWriteAfterTheFileIsRemovedOrItsFolderClosedSaysWhy) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& doc)> act;
        const char* reason;
    };
    const Case cases[] = {
        {"the file removed", [](const fs::path& doc) { fs::remove(doc); }, "No such file or directory"},
        {"its folder closed",
         [](const fs::path& doc) { fs::permissions(doc.parent_path(), fs::perms(0666)); },
         "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path folder = file_in(dir, "docs");
        fs::create_directory(folder);
        const fs::path doc = folder / "doc.vrld";
        make_database(doc);
        fs::permissions(doc, fs::perms(0666));
        fs::permissions(folder, fs::perms(0777));
        fs::permissions(dir.path(), fs::perms(0755));
        std::optional<testing::AsOrdinaryUser> user(std::in_place);
        ASSERT_TRUE(user->ok());
        auto db = Database::open(doc, false);
        ASSERT_TRUE(db) << db.error().message;
        ASSERT_TRUE((*db)->content_tree()->insert(span("first"), span("write")));
        ASSERT_TRUE((*db)->flush());
        user.reset();  // the owner of the folder changes it
        c.act(doc);
        user.emplace();
        ASSERT_TRUE((*db)->content_tree()->insert(span("late"), span("write")));
        const Status refused = (*db)->flush();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "WriteFile failed: " + doc.string() + ": " + c.reason);
        db->reset();
        user.reset();
        fs::permissions(folder, fs::perms(0755));
        EXPECT_FALSE(fs::exists(Wal::log_path(doc)));
    }
}

// A transaction that wrote pages and was rolled back leaves nothing to write: the next
// transaction that only reads writes nothing, whatever the rolled back one did to the pages.
TEST(SessionWrites, ARollbackLeavesNothingToWrite) {
    struct Case {
        const char* what;
        std::function<Status(BTree&)> change;
    };
    auto insert_many = [](BTree& tree) {
        Status s;
        for (int i = 100; i < 400 && s; ++i) s = tree.insert(span(key_n(i)), span(std::string(300, 'x')));
        return s;
    };
    auto remove_all = [](BTree& tree) {
        Status s;
        for (int i = 0; i < 5 && s; ++i) s = tree.remove(span(key_n(i)));
        return s;
    };
    const Case cases[] = {
        {"a page changed", [](BTree& tree) { return tree.insert(span("k"), span("v")); }},
        {"pages taken past the end of the file", insert_many},
        {"pages freed", remove_all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path path = file_in(dir, "t.vrld");
        make_database(path);
        const auto before = read_all(path);
        ChangeCounter layer;
        {
            auto db = Database::open(path, false, layer);
            ASSERT_TRUE(db) << db.error().message;
            (*db)->begin();
            const Status changed = c.change(*(*db)->content_tree());
            ASSERT_TRUE(changed) << changed.error().message;
            (*db)->rollback();
            layer.changes = 0;
            (*db)->begin();
            ASSERT_TRUE((*db)->content_tree()->get(span(key_n(3))));
            const Status committed = (*db)->commit();
            ASSERT_TRUE(committed) << committed.error().message;
            EXPECT_EQ(layer.changes, 0);
        }
        EXPECT_EQ(layer.changes, 0) << "closing the session wrote";
        EXPECT_EQ(read_all(path), before);
    }
}

// A name whose log name is longer than a folder entry may be (a name of 252 to 255 bytes) can
// have no log: the database is made and opens again, and the first write through the log is
// refused, naming the log. A name just short enough for its log takes writes as usual.
TEST(SessionWrites, ACreateUnderANameWithNoRoomForItsLogWorks) {
    struct Case {
        size_t length;
        bool log_fits;
    };
    for (const Case c : {Case{251, true}, Case{254, false}, Case{255, false}}) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes");
        TempDir dir;
        const fs::path path = file_in(dir, std::string(c.length - 5, 'n') + ".vrld");
        {
            auto db = Database::create(path, false);
            ASSERT_TRUE(db) << db.error().message;
            ASSERT_TRUE((*db)->content_tree()->insert(span("k"), span("v")));
            const Status flushed = (*db)->flush();
            if (c.log_fits) {
                EXPECT_TRUE(flushed) << flushed.error().message;
            } else {
                ASSERT_FALSE(flushed);
                EXPECT_EQ(flushed.error().message,
                          "Failed to create WAL file: " + path.string() + ".wal: File name too long");
            }
        }
        auto again = Database::open(path, false);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(dump_tree(*(*again)->content_tree()).size(), c.log_fits ? 1u : 0u);
    }
}

}  // namespace
}  // namespace tivra::test
