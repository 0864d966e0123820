// A document replaced under its name (a save renames its temporary over it) while a session or
// another save opens it: the file locked is always the one the name leads to once the lock is
// held, so no commit lands in a file that has lost its name, and no save replaces a document
// that a session holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/file.h"
#include "document/document_save.h"
#include "document/document_store.h"
#include "tests/document/store_fixtures.h"
#include "tests/support/forwarding_file_system.h"

namespace tivra {
namespace {

namespace fs = std::filesystem;
using store_test::expect_same_document;
using store_test::sample_document;
using store_test::ScratchDir;

// The POSIX layer running `before_lock` once, as the first lock of a handle opened under the
// name `doc` is about to be taken: between the open and the lock, as another process could.
class RacedLock final : public testing::ForwardingFileSystem {
public:
    explicit RacedLock(std::string doc) : doc_(std::move(doc)) {}
    int open(const std::string& p, OpenOptions o) override {
        const int h = ForwardingFileSystem::open(p, o);
        if (p == doc_ && h >= 0) doc_handles_.insert(h);
        return h;
    }
    int lock_exclusive(int h) override {
        if (doc_handles_.count(h) == 0) return ForwardingFileSystem::lock_exclusive(h);
        ++locks;
        if (before_lock) std::exchange(before_lock, nullptr)();
        return ForwardingFileSystem::lock_exclusive(h);
    }
    bool same_file(int h, const std::string& p) override {
        return !always_replaced && ForwardingFileSystem::same_file(h, p);
    }

    std::function<void()> before_lock;
    bool always_replaced = false;  // the name never leads to the file opened
    int locks = 0;                 // of `doc`, each after an open

private:
    std::string doc_;
    std::set<int> doc_handles_;
};

const std::vector<float> kVector = {0.25f, -1.5f, 3.0f};

// The document at `doc` is `expected` and holds the session's commit.
void expect_document_with_commit(const fs::path& doc, const Document& expected) {
    expect_same_document(expected, load_document_file(doc).value());
    auto store = DocumentStore::open(doc);
    ASSERT_TRUE(store) << store.error().message;
    auto vector = (*store)->get_embedding(7);
    ASSERT_TRUE(vector) << "the session's commit was lost: " << vector.error().message;
    EXPECT_EQ(*vector, kVector);
}

TEST(ReplacedName, ASessionOpenedWhileASaveReplacesTheDocumentKeepsItsCommit) {
    ScratchDir dir;
    const fs::path doc = dir / "doc.vrld";
    ASSERT_TRUE(save_document_file(doc, sample_document("A")));
    RacedLock layer(doc.string());
    layer.before_lock = [&] { ASSERT_TRUE(save_document_file(doc, sample_document("B"))); };
    {
        auto session = DocumentStore::open(doc, layer);
        ASSERT_TRUE(session) << session.error().message;
        ASSERT_TRUE((*session)->put_embeddings({{7, kVector}}));
    }
    EXPECT_EQ(layer.locks, 2) << "opened again once the name led to the saved file";
    expect_document_with_commit(doc, sample_document("B"));
}

// A save whose target is replaced by another save, and then opened by a session, between the
// target's open and its lock: the save must not rename its file over the document the session
// holds. It is refused as locked, and the session's commit stays in the document.
TEST(ReplacedName, ASaveNeverReplacesADocumentASessionTookMeanwhile) {
    ScratchDir dir;
    const fs::path doc = dir / "doc.vrld";
    ASSERT_TRUE(save_document_file(doc, sample_document("A")));
    RacedLock layer(doc.string());
    std::unique_ptr<DocumentStore> session;
    layer.before_lock = [&] {
        ASSERT_TRUE(save_document_file(doc, sample_document("B")));
        auto opened = DocumentStore::open(doc);
        ASSERT_TRUE(opened) << opened.error().message;
        session = std::move(*opened);
    };
    const Status saved = save_document_file(doc, sample_document("C"), layer);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "File is already locked by another process: " + doc.string());
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->put_embeddings({{7, kVector}}));
    session.reset();
    expect_document_with_commit(doc, sample_document("B"));
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.path()), {}), std::vector<fs::path>{doc});
}

// A name that keeps leading to another file is opened a bounded number of times, then refused
// as locked.
TEST(ReplacedName, ANameThatNeverLeadsToTheFileOpenedIsRefusedAsLocked) {
    ScratchDir dir;
    const fs::path doc = dir / "doc.vrld";
    ASSERT_TRUE(save_document_file(doc, sample_document("A")));
    RacedLock layer(doc.string());
    layer.always_replaced = true;
    auto opened = load_document_file(doc, layer);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "File is already locked by another process: " + doc.string());
    EXPECT_EQ(layer.locks, kOpenAttempts);
}

}  // namespace
}  // namespace tivra
