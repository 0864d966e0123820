// A save under a name that has no file, while another process creates a database of that name
// just before the save's temporary takes it: the save never takes the name from that file, so
// none of that process's commits is lost with a file that has no name, nor replayed into the
// saved document.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/file.h"
#include "core/wal.h"
#include "document/document_save.h"
#include "document/document_store.h"
#include "tests/document/store_fixtures.h"
#include "tests/document/store_log_fixtures.h"
#include "tests/support/child_process.h"
#include "tests/support/forwarding_file_system.h"

namespace tivra {
namespace {

namespace fs = std::filesystem;
using store_test::names_in;
using store_test::sample_document;
using store_test::ScratchDir;

// The POSIX layer running `start` once, at the save's first call on the document's names (its
// look for a committed log there, or its taking of the name) after the save has made its
// temporary, and `finish` once, right after the save's temporary has tried to take the name:
// another process acting in the last steps of a save.
class RacedTakingOfTheName final : public testing::ForwardingFileSystem {
public:
    explicit RacedTakingOfTheName(const fs::path& doc)
        : doc_(doc.string()), log_(Wal::log_path(doc).string()) {}
    int open(const std::string& p, OpenOptions o) override {
        if (o.create && p.ends_with(".quorvel-save")) temporary_made_ = true;
        if (temporary_made_ && p == log_) run_once(start);
        return ForwardingFileSystem::open(p, o);
    }
    int rename_noreplace(const std::string& f, const std::string& t) override {
        if (t != doc_) return ForwardingFileSystem::rename_noreplace(f, t);
        run_once(start);
        const int result = ForwardingFileSystem::rename_noreplace(f, t);
        run_once(finish);
        return result;
    }

    std::function<void()> start;
    std::function<void()> finish;

private:
    static void run_once(std::function<void()>& f) {
        if (f) std::exchange(f, nullptr)();
    }
    std::string doc_;
    std::string log_;
    bool temporary_made_ = false;
};

const std::vector<float> kFirst = {0.5f, 1.5f};
// How long the other process may take to commit, and to end.
constexpr std::chrono::seconds kChildLimit{60};
const std::vector<float> kSecond = {-2.0f};

// Where the other process of a Creator stops after its first commit.
enum class Stop {
    DiesAtCommit,      // it ends at that commit, leaving its committed log
    AfterCommit,       // it waits once the commit is done
    BeforeLogRemoval,  // it waits once its log is committed, before removing it
};

// The other process's file layer: DiesAtCommit, and, when `hold` is set and armed, `hold` runs at
// the first removal of a log after a log's commit byte was written: the end of a commit whose log
// is committed and whose pages are in place.
class HeldBeforeLogRemoval final : public testing::ForwardingFileSystem {
public:
    explicit HeldBeforeLogRemoval(FileSystem& below) : ForwardingFileSystem(below) {}
    int64_t write_at(int h, const void* d, size_t n, uint64_t o) override {
        // Pages go out whole: a write of one byte at 8 is a log's commit byte.
        if (n == 1 && o == 8 && *static_cast<const uint8_t*>(d) == 1) committed_ = true;
        return ForwardingFileSystem::write_at(h, d, n, o);
    }
    int remove(const std::string& p) override {
        if (armed && committed_ && hold && p.ends_with(kWalSuffix)) std::exchange(hold, nullptr)();
        return ForwardingFileSystem::remove(p);
    }

    bool armed = false;
    std::function<void()> hold;

private:
    bool committed_ = false;
};

// Another process that creates a database at `path` and commits a record (7) to it, stopping
// where `stop` says; once told to finish (finish()), it commits a second record (8) and ends. Its
// word to go on travels over a socket sent to without SIGPIPE: a process that ended early fails
// the test with its exit code instead of ending the test program.
class Creator {
public:
    Creator(const fs::path& path, Stop stop) {
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, go) != 0) {
            ADD_FAILURE() << "no pipe for the other process: " << std::strerror(errno);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            auto wait_for_word = [&] {
                char c = 1;
                if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) std::_Exit(3);
            };
            testing::DiesAtCommit dies;
            HeldBeforeLogRemoval layer(dies);
            dies.armed = false;
            auto store = DocumentStore::create(path, layer);
            if (!store) std::_Exit(1);
            dies.armed = stop == Stop::DiesAtCommit;
            layer.armed = stop == Stop::BeforeLogRemoval;
            layer.hold = wait_for_word;
            if (!(*store)->put_embeddings({{7, kFirst}})) std::_Exit(2);
            if (stop == Stop::AfterCommit) wait_for_word();
            if (!(*store)->put_embeddings({{8, kSecond}})) std::_Exit(4);
            store->reset();
            std::_Exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        // Back once the record is committed: the process has stopped where it was asked to, or
        // died at its commit (which closes the pipe). A process that does neither in time is
        // killed by wait().
        pollfd committed{.fd = ready[0], .events = POLLIN, .revents = 0};
        const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kChildLimit).count();
        if (::poll(&committed, 1, static_cast<int>(limit_ms)) != 1)
            ADD_FAILURE() << "the other process did not commit in time";
        ::close(ready[0]);
        if (stop == Stop::DiesAtCommit) {
            ::close(std::exchange(go_, -1));
            wait();
        }
    }
    ~Creator() { finish(); }

    // Lets a process that stayed go on and commit its second record, and waits for it to end; its
    // exit code (0 when it did what it was asked), or -1.
    int finish() {
        if (go_ >= 0) {
            const char c = 1;
            (void)::send(go_, &c, 1, MSG_NOSIGNAL);
            ::close(go_);
            go_ = -1;
        }
        return wait();
    }

private:
    int wait() {
        if (pid_ > 0) {
            code_ = test::wait_for_child(pid_, kChildLimit);
            pid_ = -1;
        }
        return code_;
    }

    pid_t pid_ = -1;
    int go_ = -1;
    int code_ = -1;
};

// The other process starts in the save's last steps (as the save looks for a log under the name,
// or takes the name) and goes on once the save's temporary has tried to take the name. A process
// held between its commit and its log's removal that then commits again keeps both commits: no
// log of it is moved, or put back over its later commit.
TEST(SaveOfANewName, NeverTakesTheNameFromAFileAnotherProcessCreatedMeanwhile) {
    ASSERT_EQ(test::running_threads(), 1) << "a fork needs a process of one thread";
    struct Case {
        const char* what;
        Stop stop;
    };
    const Case cases[] = {
        {"the other process dies at its commit", Stop::DiesAtCommit},
        {"the other process stays and commits again", Stop::AfterCommit},
        {"the other process is held before removing its log, then commits again", Stop::BeforeLogRemoval},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const fs::path doc = dir / "doc.vrld";
        RacedTakingOfTheName layer(doc);
        std::optional<Creator> creator;
        int finished = -1;
        layer.start = [&] { creator.emplace(doc, c.stop); };
        layer.finish = [&] { finished = creator->finish(); };
        const Status saved = save_document_file(doc, sample_document("saved"), layer);
        ASSERT_TRUE(creator);
        EXPECT_EQ(finished, 0);
        ASSERT_FALSE(saved) << "the save took the name of the other process's file";
        EXPECT_EQ(saved.error().message,
                  "Failed to save " + doc.string() +
                      ": another process has made a file under its name since the save began");

        // The other process's database is under the name with every record it committed; its
        // committed log (left by the one that died) is applied into it, nowhere else.
        auto store = DocumentStore::open(doc);
        ASSERT_TRUE(store) << store.error().message;
        auto first = (*store)->get_embedding(7);
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(*first, kFirst);
        if (c.stop != Stop::DiesAtCommit) {
            auto second = (*store)->get_embedding(8);
            ASSERT_TRUE(second) << "the second commit is lost: " << second.error().message;
            EXPECT_EQ(*second, kSecond);
        }
        store->reset();
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.vrld"});
    }
}

// The POSIX layer running `act` once, right after the save's `act_after`-th look at whether a
// file stands under the document's name: another process acting between that look and the next
// step of the save.
class ActsAfterALook final : public testing::ForwardingFileSystem {
public:
    ActsAfterALook(std::string doc, int act_after, std::function<void()> act)
        : doc_(std::move(doc)), act_after_(act_after), act_(std::move(act)) {}
    int ownership(const std::string& p, Ownership& o) override {
        const int looked = ForwardingFileSystem::ownership(p, o);
        if (p == doc_ && ++looks_ == act_after_) std::exchange(act_, nullptr)();
        return looked;
    }
    bool acted() const { return !act_; }

private:
    std::string doc_;
    int act_after_;
    std::function<void()> act_;
    int looks_ = 0;
};

// Whatever another process does to the document's name after any look of the save at it, the save
// never replaces a file it did not lock, never loses a commit made to such a file, and never
// fails for want of a file it was about to replace.
TEST(SaveOfANewName, WhatAnotherProcessDoesAfterTheSavesLookIsKept) {
    ASSERT_EQ(test::running_threads(), 1) << "a fork needs a process of one thread";
    const std::vector<uint8_t> theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    constexpr auto kTheirMode = fs::perms::owner_read | fs::perms::owner_write;
    const std::string made_meanwhile =
        ": another process has made a file under its name since the save began";
    struct Case {
        const char* what;
        bool saved_before;
        std::function<void(const fs::path& doc)> act;
        std::function<void(const fs::path& doc, const Status& saved)> check;
    };
    const Case cases[] = {
        {"a file made under the name", false,
         [&](const fs::path& doc) {
             store_test::write_file(doc, theirs);
             fs::permissions(doc, kTheirMode);
         },
         [&](const fs::path& doc, const Status& saved) {
             ASSERT_FALSE(saved);
             EXPECT_EQ(saved.error().message, "Failed to save " + doc.string() + made_meanwhile);
             EXPECT_EQ(store_test::file_bytes(doc), theirs);
             EXPECT_EQ(fs::status(doc).permissions(), kTheirMode);
         }},
        {"a create that commits and dies", false,
         [&](const fs::path& doc) {
             Creator creator(doc, Stop::DiesAtCommit);
             EXPECT_EQ(creator.finish(), 0);
         },
         [&](const fs::path& doc, const Status& saved) {
             ASSERT_FALSE(saved);
             EXPECT_EQ(saved.error().message, "Failed to save " + doc.string() + made_meanwhile);
             auto store = DocumentStore::open(doc);
             ASSERT_TRUE(store) << store.error().message;
             auto record = (*store)->get_embedding(7);
             ASSERT_TRUE(record) << "the commit of the process that died is lost: " << record.error().message;
             EXPECT_EQ(*record, kFirst);
         }},
        {"the document removed", true, [](const fs::path& doc) { fs::remove(doc); },
         [](const fs::path& doc, const Status& saved) {
             ASSERT_TRUE(saved) << saved.error().message;
             auto loaded = load_document_file(doc);
             ASSERT_TRUE(loaded) << loaded.error().message;
             store_test::expect_same_document(sample_document("saved"), *loaded);
         }},
    };
    for (const Case& c : cases) {
        for (int look = 1;; ++look) {
            SCOPED_TRACE(std::string(c.what) + " after look " + std::to_string(look));
            ScratchDir dir;
            const fs::path doc = dir / "doc.vrld";
            if (c.saved_before) {
                ASSERT_TRUE(save_document_file(doc, sample_document("before")));
            }
            ActsAfterALook layer(doc.string(), look, [&] { c.act(doc); });
            const Status saved = save_document_file(doc, sample_document("saved"), layer);
            if (!layer.acted()) {
                EXPECT_GT(look, 1) << "the save never looked at its name";
                break;
            }
            c.check(doc, saved);
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.vrld"});
        }
    }
}

// A caller's check of the file under the name runs while the save holds its lock, before anything
// is written over it: a save from another window after the caller's own look at the name (here
// after each of the save's looks) is seen there, and the file it saved is kept whole.
TEST(SaveOfAKnownFile, TheCheckUnderTheLockSeesAnotherSaveMadeAfterTheLook) {
    const std::string taken = ": another file has taken its name since it was opened";
    for (int look = 1;; ++look) {
        SCOPED_TRACE("another save after look " + std::to_string(look));
        ScratchDir dir;
        const fs::path doc = dir / "doc.vrld";
        ASSERT_TRUE(save_document_file(doc, sample_document("opened")));
        struct stat known {};
        ASSERT_EQ(::stat(doc.c_str(), &known), 0);

        bool locked_during_check = false;
        const TargetCheck same_file = [&]() -> Status {
            File other(posix_file_system());
            locked_during_check = !other.open(doc, false);
            struct stat now {};
            if (::stat(doc.c_str(), &now) != 0 || now.st_ino != known.st_ino || now.st_dev != known.st_dev)
                return Failure(Error(ErrorCode::IoError, doc.string() + taken));
            return Status();
        };
        ActsAfterALook layer(doc.string(), look,
                             [&] { ASSERT_TRUE(save_document_file(doc, sample_document("other window"))); });
        const Status saved = save_document_file(doc, sample_document("saved"), layer, nullptr, same_file);
        if (!layer.acted()) {
            EXPECT_GT(look, 1) << "the save never looked at its name";
            break;
        }
        EXPECT_TRUE(locked_during_check) << "the check ran without the lock";
        ASSERT_FALSE(saved) << "the other window's save was replaced";
        EXPECT_EQ(saved.error().message, doc.string() + taken);
        auto loaded = load_document_file(doc);
        ASSERT_TRUE(loaded) << loaded.error().message;
        store_test::expect_same_document(sample_document("other window"), *loaded);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.vrld"});
    }
}

// The POSIX layer running `act` once at one step of a save over an existing document: as the
// save opens the document to lock it (`before` that open and `after` it), or right after its last
// look at its temporary, the step before its rename.
class ActsAroundTheLock final : public testing::ForwardingFileSystem {
public:
    enum class At { LockOpen, LastLook };
    ActsAroundTheLock(fs::path doc, At at) : doc_(std::move(doc)), at_(at) {}
    int open(const std::string& p, OpenOptions o) override {
        const bool lock_open = p == doc_.string() && !o.create && !locking_;
        locking_ = locking_ || lock_open;
        if (lock_open && at_ == At::LockOpen && before) std::exchange(before, nullptr)();
        const int h = ForwardingFileSystem::open(p, o);
        if (lock_open && at_ == At::LockOpen && after) std::exchange(after, nullptr)();
        return h;
    }
    bool same_file(int h, const std::string& p) override {
        const bool same = ForwardingFileSystem::same_file(h, p);
        if (locking_ && at_ == At::LastLook && p.ends_with(".quorvel-save") && after)
            std::exchange(after, nullptr)();
        return same;
    }

    std::function<void()> before;
    std::function<void()> after;

private:
    fs::path doc_;
    At at_;
    bool locking_ = false;  // the save has opened the document to lock it
};

// Another program acting on the document's name while the save over it locks it, or after the
// lock and before the rename: a file it makes or renames there is never replaced, and the save
// says that another process made a file under the name (never "No such file or directory" with
// a file standing there); a document only removed leaves a free name, which the save takes.
TEST(SaveOfAKnownFile, AFileMadeUnderTheNameWhileTheSaveLocksItIsNeverReplaced) {
    using At = ActsAroundTheLock::At;
    const std::vector<uint8_t> theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    struct Case {
        const char* what;
        At at;
        bool removed_before;  // the document is removed (before the lock's open, or at `at`)
        bool made_after;      // another file is made under the name (after the open, or at `at`)
        bool renamed_over;    // another file is renamed over the name at `at`
    };
    const Case cases[] = {
        {"removed before the lock, a file made after its attempt", At::LockOpen, true, true, false},
        {"removed and a file made after the lock", At::LastLook, true, true, false},
        {"a file renamed over the name after the lock", At::LastLook, false, false, true},
        {"removed after the lock", At::LastLook, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const fs::path doc = dir / "doc.vrld";
        const fs::path other = dir / "other";
        ASSERT_TRUE(save_document_file(doc, sample_document("before")));
        store_test::write_file(other, theirs);
        ActsAroundTheLock layer(doc, c.at);
        auto remove = [&] { fs::remove(doc); };
        auto make = [&] { store_test::write_file(doc, theirs); };
        auto rename_over = [&] { fs::rename(other, doc); };
        if (c.at == At::LockOpen) {
            layer.before = remove;
            layer.after = make;
        } else {
            layer.after = [&] {
                if (c.removed_before) remove();
                if (c.made_after) make();
                if (c.renamed_over) rename_over();
            };
        }
        const Status saved = save_document_file(doc, sample_document("saved"), layer);
        EXPECT_FALSE(layer.before || layer.after) << "the layer did not act";
        if (c.made_after || c.renamed_over) {
            ASSERT_FALSE(saved) << "the other program's file was replaced";
            EXPECT_EQ(saved.error().message,
                      "Failed to save " + doc.string() +
                          ": another process has made a file under its name since the save began");
            EXPECT_EQ(store_test::file_bytes(doc), theirs);
        } else {
            ASSERT_TRUE(saved) << saved.error().message;
            auto loaded = load_document_file(doc);
            ASSERT_TRUE(loaded) << loaded.error().message;
            store_test::expect_same_document(sample_document("saved"), *loaded);
        }
        fs::remove(other);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.vrld"});
    }
}

// A create that fails removes only a file it made: a document another process saved under the
// name just before the create's open is left as it was saved when the create then fails (here
// removing the logs beside it).
TEST(SaveOfANewName, AFailedCreateKeepsADocumentSavedJustBeforeItsOpen) {
    class SavedBeforeOpen final : public testing::ForwardingFileSystem {
    public:
        explicit SavedBeforeOpen(fs::path doc) : doc_(std::move(doc)) {}
        int open(const std::string& p, OpenOptions o) override {
            if (p == doc_.string() && o.create && !saved_) {
                saved_ = true;
                EXPECT_TRUE(save_document_file(doc_, sample_document("saved")));
            }
            return ForwardingFileSystem::open(p, o);
        }
        int remove(const std::string& p) override {
            return p.ends_with(kWalSuffix) ? EIO : ForwardingFileSystem::remove(p);
        }

    private:
        fs::path doc_;
        bool saved_ = false;
    };
    ScratchDir dir;
    const fs::path doc = dir / "doc.vrld";
    SavedBeforeOpen layer(doc);
    auto created = DocumentStore::create(doc, layer);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message,
              "Cannot remove stale log: " + doc.string() + ".wal: " + std::strerror(EIO));
    auto loaded = load_document_file(doc);
    ASSERT_TRUE(loaded) << loaded.error().message;
    store_test::expect_same_document(sample_document("saved"), *loaded);
}

}  // namespace
}  // namespace tivra
