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

// The POSIX layer running `before_taking_name` once, as a file is about to be renamed to `doc`:
// the last step of a save before its temporary takes the document's name.
class RacedRename final : public testing::ForwardingFileSystem {
public:
    explicit RacedRename(std::string doc) : doc_(std::move(doc)) {}
    int rename(const std::string& f, const std::string& t) override {
        run_before(t);
        return ForwardingFileSystem::rename(f, t);
    }
    int rename_noreplace(const std::string& f, const std::string& t) override {
        run_before(t);
        return ForwardingFileSystem::rename_noreplace(f, t);
    }

    std::function<void()> before_taking_name;

private:
    void run_before(const std::string& to) {
        if (to == doc_ && before_taking_name) std::exchange(before_taking_name, nullptr)();
    }
    std::string doc_;
};

const std::vector<float> kFirst = {0.5f, 1.5f};
// How long the other process may take to commit, and to end.
constexpr std::chrono::seconds kChildLimit{60};
const std::vector<float> kSecond = {-2.0f};

// Another process that creates a database at `path` and commits a record (7) to it. `dies`: it
// ends at that commit, leaving its committed log. Otherwise it keeps the database open, and
// commits a second record (8) when `finish` is called. Its word to go on travels over a socket
// sent to without SIGPIPE: a process that ended early fails the test with its exit code instead
// of ending the test program.
class Creator {
public:
    Creator(const fs::path& path, bool dies) {
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, go) != 0) {
            ADD_FAILURE() << "no pipe for the other process: " << std::strerror(errno);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            testing::DiesAtCommit layer;
            layer.armed = false;
            auto store = DocumentStore::create(path, layer);
            if (!store) std::_Exit(1);
            layer.armed = dies;
            if (!(*store)->put_embeddings({{7, kFirst}})) std::_Exit(2);
            char c = 1;
            if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) std::_Exit(3);
            if (!(*store)->put_embeddings({{8, kSecond}})) std::_Exit(4);
            store->reset();
            std::_Exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        // Back once the record is committed: the process has written it, or died at its commit
        // (which closes the pipe). A process that does neither in time is killed by wait().
        pollfd committed{.fd = ready[0], .events = POLLIN, .revents = 0};
        const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kChildLimit).count();
        if (::poll(&committed, 1, static_cast<int>(limit_ms)) != 1)
            ADD_FAILURE() << "the other process did not commit in time";
        ::close(ready[0]);
        if (dies) {
            ::close(std::exchange(go_, -1));
            wait();
        }
    }
    ~Creator() { finish(); }

    // Lets a process that stayed commit its second record, and waits for it to end; its exit
    // code (0 when it did what it was asked), or -1.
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

TEST(SaveOfANewName, NeverTakesTheNameFromAFileAnotherProcessCreatedMeanwhile) {
    ASSERT_EQ(test::running_threads(), 1) << "a fork needs a process of one thread";
    struct Case {
        const char* what;
        bool dies;  // the other process ends at its commit
    };
    const Case cases[] = {
        {"the other process dies at its commit", true},
        {"the other process stays and commits again", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const fs::path doc = dir / "doc.vrld";
        RacedRename layer(doc.string());
        std::optional<Creator> creator;
        layer.before_taking_name = [&] { creator.emplace(doc, c.dies); };
        const Status saved = save_document_file(doc, sample_document("saved"), layer);
        ASSERT_TRUE(creator);
        EXPECT_EQ(creator->finish(), 0);
        ASSERT_FALSE(saved) << "the save took the name of the other process's file";
        EXPECT_EQ(saved.error().message,
                  "Failed to save " + doc.string() +
                      ": another process has made a file under its name since the save began");

        // The other process's database is under the name with every record it committed; its
        // committed log (left by the one that died) is applied into it, nowhere else.
        auto store = DocumentStore::open(doc);
        ASSERT_TRUE(store) << store.error().message;
        EXPECT_EQ((*store)->get_embedding(7).value(), kFirst);
        if (!c.dies) {
            EXPECT_EQ((*store)->get_embedding(8).value(), kSecond);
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
             Creator creator(doc, true);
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
