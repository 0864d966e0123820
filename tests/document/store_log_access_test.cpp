// A log that exists but cannot be opened, read or removed is never taken for an absent one: the
// open, create, load or save that needs it fails, names the log and the reason, and leaves the
// file and the log byte for byte as they were; once the log can be reached again, the document
// opens with what the log holds. No write ever lands under a log that would be replayed over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/wal.h"
#include "document/document_save.h"
#include "document/document_store.h"
#include "tests/document/store_fixtures.h"
#include "tests/document/store_log_fixtures.h"
#include "tests/support/forwarding_file_system.h"

namespace tivra {
namespace {

namespace fs = std::filesystem;
using store_test::file_bytes;
using store_test::leave_committed_log;
using store_test::names_in;
using store_test::sample_document;
using store_test::ScratchDir;
using Bytes = std::vector<uint8_t>;

// How the file layer fails the one log it watches.
enum class LogFault { Open, Read, RemovalRefused, RemovalFails };

// The POSIX layer, failing one call on the log `log` as a folder without permission, a failing
// disk or too many open files would.
class FailingLog final : public testing::ForwardingFileSystem {
public:
    FailingLog(std::string log, LogFault fault) : log_(std::move(log)), fault_(fault) {}
    int open(const std::string& p, OpenOptions o) override {
        if (p == log_ && fault_ == LogFault::Open) return -EACCES;
        const int h = ForwardingFileSystem::open(p, o);
        if (p == log_ && h >= 0) log_handles_.insert(h);
        return h;
    }
    void close(int h) override {
        log_handles_.erase(h);
        ForwardingFileSystem::close(h);
    }
    int64_t read_at(int h, void* d, size_t n, uint64_t o) override {
        if (fault_ == LogFault::Read && log_handles_.count(h)) return -EIO;
        return ForwardingFileSystem::read_at(h, d, n, o);
    }
    int removable(const std::string& p) override {
        if (p == log_ && fault_ == LogFault::RemovalRefused) return EACCES;
        return ForwardingFileSystem::removable(p);
    }
    int remove(const std::string& p) override {
        if (p == log_ && (fault_ == LogFault::RemovalRefused || fault_ == LogFault::RemovalFails))
            return fault_ == LogFault::RemovalRefused ? EACCES : EIO;
        return ForwardingFileSystem::remove(p);
    }

private:
    std::string log_;
    LogFault fault_;
    std::set<int> log_handles_;
};

enum class Entry { Open, Create, Load, Save };

const char* entry_name(Entry e) {
    switch (e) {
        case Entry::Open: return "Database::open";
        case Entry::Create: return "Database::create";
        case Entry::Load: return "load_document_file";
        default: return "save_document_file";
    }
}

// "doc.vrld" saved with document "old", then a committed log of document "new" beside it whose
// pages have not reached the file: the file holds "old", only the log holds "new".
struct Scene {
    ScratchDir dir;
    fs::path doc;
    fs::path log;
    Bytes file;
    Bytes logged;

    Scene() : doc(dir.path() / "doc.vrld"), log(dir.path() / "doc.vrld.wal") {
        EXPECT_TRUE(save_document_file(doc, sample_document("old")));
        file = file_bytes(doc);
        leave_committed_log(doc, sample_document("new"));
        logged = file_bytes(log);
    }
};

Status run(Entry entry, const fs::path& doc, FileSystem& layer) {
    switch (entry) {
        case Entry::Open: {
            auto db = Database::open(doc, false, layer);
            return db ? Status() : Status(Failure(db.error()));
        }
        case Entry::Create: {
            auto db = Database::create(doc, false, layer);
            return db ? Status() : Status(Failure(db.error()));
        }
        case Entry::Load: {
            auto loaded = load_document_file(doc, layer);
            return loaded ? Status() : Status(Failure(loaded.error()));
        }
        default:
            return save_document_file(doc, sample_document("newest"), layer);
    }
}

TEST(LogAccess, ALogThatCannotBeOpenedReadOrRemovedFailsEveryEntryPointAndIsKept) {
    const Entry entries[] = {Entry::Open, Entry::Create, Entry::Load, Entry::Save};
    struct Fault {
        LogFault fault;
        const char* name;
        const char* what;  // the words before "<log>: <reason>"
        std::string reason;
        bool replayed;  // the file holds the log's pages afterwards (replay is idempotent)
    };
    const Fault faults[] = {
        {LogFault::Open, "open refused", "", "Permission denied", false},
        {LogFault::Read, "read fails", "ReadFile failed: ", "Input/output error", false},
        {LogFault::RemovalRefused, "folder refuses removal", "Cannot remove stale log: ", "Permission denied",
         false},
        {LogFault::RemovalFails, "removal fails after replay",
         "Cannot remove stale log: ", "Input/output error", true},
    };
    for (const Fault& f : faults) {
        for (const Entry entry : entries) {
            SCOPED_TRACE(std::string(f.name) + " / " + entry_name(entry));
            Scene scene;
            const auto names_before = names_in(scene.dir.path());
            FailingLog layer(scene.log.string(), f.fault);
            const Status status = run(entry, scene.doc, layer);
            ASSERT_FALSE(status);
            std::string expected = f.what + scene.log.string() + ": " + f.reason;
            if (entry == Entry::Save) expected = "Failed to save " + scene.doc.string() + ": " + expected;
            EXPECT_EQ(status.error().message, expected);
            // Create applies the log before it removes it, as the others do.
            EXPECT_EQ(file_bytes(scene.log), scene.logged);
            if (!f.replayed) {
                EXPECT_EQ(file_bytes(scene.doc), scene.file);
            }
            EXPECT_EQ(names_in(scene.dir.path()), names_before);

            // With the log reachable again the document is what the log holds: nothing the
            // refused call meant to write landed under it.
            auto loaded = load_document_file(scene.doc);
            ASSERT_TRUE(loaded) << loaded.error().message;
            EXPECT_EQ(loaded->metadata().title, sample_document("new").metadata().title);
            EXPECT_FALSE(fs::exists(scene.log));
        }
    }
}

// Where no file stands yet: a create whose stale log cannot be removed (a failure the folder's
// permissions did not foretell) leaves no empty file behind, and a save that cannot look at its
// target when it comes to replace it (the open that locks it and the look fail with EIO) does
// not take the target for absent, so the target's committed log is neither removed unapplied
// nor replayed; both fail, naming what stopped them, and the folder holds what it held.
TEST(LogAccess, ACreateOrSaveThatCannotTellWhetherAFileIsThereWritesNothing) {
    {
        SCOPED_TRACE("create beside a stale log whose removal fails");
        Scene scene;
        fs::remove(scene.doc);
        FailingLog layer(scene.log.string(), LogFault::RemovalFails);
        auto created = Database::create(scene.doc, false, layer);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().message,
                  "Cannot remove stale log: " + scene.log.string() + ": Input/output error");
        EXPECT_EQ(names_in(scene.dir.path()), std::vector<std::string>{"doc.vrld.wal"});
        EXPECT_EQ(file_bytes(scene.log), scene.logged);
    }
    {
        SCOPED_TRACE("save whose target cannot be looked at before it is replaced");
        class Layer final : public testing::ForwardingFileSystem {
        public:
            explicit Layer(std::string doc) : doc_(std::move(doc)) {}
            // The save looks at its target when it starts; after that, the open that would lock
            // it and every look at it fail.
            int ownership(const std::string& p, Ownership& out) override {
                if (p == doc_ && ++looks_ >= 2) return EIO;
                return ForwardingFileSystem::ownership(p, out);
            }
            int open(const std::string& p, OpenOptions o) override {
                return p == doc_ ? -EIO : ForwardingFileSystem::open(p, o);
            }

        private:
            std::string doc_;
            int looks_ = 0;
        };
        Scene scene;
        const auto names_before = names_in(scene.dir.path());
        Layer layer(scene.doc.string());
        const Status saved = save_document_file(scene.doc, sample_document("newest"), layer);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message, "Failed to open file: " + scene.doc.string() + ": Input/output error");
        EXPECT_EQ(file_bytes(scene.doc), scene.file);
        EXPECT_EQ(file_bytes(scene.log), scene.logged);
        EXPECT_EQ(names_in(scene.dir.path()), names_before);
    }
}

// A create over a document with a committed log keeps what is committed until the document is
// emptied: when the emptying fails, the log has been applied to the file, which the next load
// gives; the message names the document and gives the reason.
TEST(LogAccess, ACreateWhoseEmptyingFailsKeepsTheCommittedLog) {
    class Layer final : public testing::ForwardingFileSystem {
    public:
        explicit Layer(std::string doc) : doc_(std::move(doc)) {}
        int open(const std::string& p, OpenOptions o) override {
            const int h = ForwardingFileSystem::open(p, o);
            if (p == doc_ && h >= 0) doc_handle_ = h;
            return h;
        }
        int truncate(int h, uint64_t length) override {
            return h == doc_handle_ && length == 0 ? EIO : ForwardingFileSystem::truncate(h, length);
        }

    private:
        std::string doc_;
        int doc_handle_ = -1;
    };
    Scene scene;
    Layer layer(scene.doc.string());
    auto created = Database::create(scene.doc, false, layer);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message, "Failed to open file: " + scene.doc.string() + ": Input/output error");
    EXPECT_FALSE(fs::exists(scene.log));
    auto loaded = load_document_file(scene.doc);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->metadata().title, sample_document("new").metadata().title);
}

// Moved aside, the named log no longer keeps the document closed: it opens as its file holds.
TEST(LogAccess, WithTheNamedLogMovedAsideTheDocumentOpensAsItsFileHolds) {
    Scene scene;
    FailingLog layer(scene.log.string(), LogFault::Open);
    auto refused = load_document_file(scene.doc, layer);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find(scene.log.string()), std::string::npos);
    fs::rename(scene.log, scene.dir.path() / "aside");
    auto loaded = load_document_file(scene.doc);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->metadata().title, sample_document("old").metadata().title);
    EXPECT_EQ(file_bytes(scene.doc), scene.file);
}

// A failed save removes its temporary's log before the temporary: a crash between the two
// removals then leaves a temporary (which the next save's cleanup takes by its header) rather
// than a log whose temporary is gone. The temporary's data sync fails, so its flush keeps a
// committed log.
TEST(LogAccess, AFailedSaveRemovesItsTemporarysLogBeforeTheTemporary) {
    class Layer final : public testing::ForwardingFileSystem {
    public:
        int open(const std::string& p, OpenOptions o) override {
            const int h = ForwardingFileSystem::open(p, o);
            if (h >= 0 && p.ends_with(".quorvel-save")) temporary_ = h;
            return h;
        }
        // The first sync makes the new file durable; every later one fails, so the log stays.
        int sync(int h) override {
            return h == temporary_ && ++syncs_ >= 2 ? EIO : ForwardingFileSystem::sync(h);
        }
        int remove(const std::string& p) override {
            const int err = ForwardingFileSystem::remove(p);
            if (err == 0) removed.push_back(fs::path(p).filename().string());
            return err;
        }
        std::vector<std::string> removed;

    private:
        int temporary_ = -1;
        int syncs_ = 0;
    };
    ScratchDir dir;
    const fs::path doc = dir.path() / "doc.vrld";
    ASSERT_TRUE(save_document_file(doc, sample_document("old")));
    const Bytes before = file_bytes(doc);
    Layer layer;
    ASSERT_FALSE(save_document_file(doc, sample_document("new"), layer));
    ASSERT_EQ(layer.removed.size(), 2u);
    EXPECT_TRUE(layer.removed[0].ends_with(".quorvel-save.wal")) << layer.removed[0];
    EXPECT_EQ(layer.removed[0], layer.removed[1] + ".wal");
    EXPECT_EQ(file_bytes(doc), before);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.vrld"});
}

}  // namespace
}  // namespace tivra
