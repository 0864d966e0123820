// A document the user may read but not write (its mode, its owner, a read-only mount) loads:
// reading needs read access only. Write access is asked for when a committed log must be applied
// (the refusal names the log) and when a session first writes (refused, naming the document and
// the reason). A save over such a document is refused with the reason; whatever is refused
// leaves the document, its log and its folder as they were.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/wal.h"
#include "document/document_save.h"
#include "document/document_store.h"
#include "tests/document/store_fixtures.h"
#include "tests/document/store_log_fixtures.h"
#include "tests/support/files.h"
#include "tests/support/forwarding_file_system.h"

namespace tivra {
namespace {

namespace fs = std::filesystem;
using store_test::expect_same_document;
using store_test::file_bytes;
using store_test::leave_committed_log;
using store_test::names_in;
using store_test::sample_document;
using store_test::ScratchDir;
using Bytes = std::vector<uint8_t>;

// The POSIX layer refusing to write `file` (or, for a read-only mount, anything in `folder`)
// with `err`, as the file's permissions or the mount would.
class WriteRefused final : public testing::ForwardingFileSystem {
public:
    WriteRefused(std::string file, std::string folder, int err)
        : file_(std::move(file)), folder_(std::move(folder)), err_(err) {}
    int open(const std::string& p, OpenOptions o) override {
        if ((o.write || o.create) && refused(p)) return -err_;
        return ForwardingFileSystem::open(p, o);
    }
    int remove(const std::string& p) override { return refused(p) ? err_ : ForwardingFileSystem::remove(p); }
    int rename(const std::string& f, const std::string& t) override {
        return refused(f) || refused(t) ? err_ : ForwardingFileSystem::rename(f, t);
    }
    int rename_noreplace(const std::string& f, const std::string& t) override {
        return refused(f) || refused(t) ? err_ : ForwardingFileSystem::rename_noreplace(f, t);
    }
    int removable(const std::string& p) override {
        return !folder_.empty() && refused(p) ? err_ : ForwardingFileSystem::removable(p);
    }

private:
    bool refused(const std::string& p) const {
        return p == file_ || (!folder_.empty() && fs::path(p).parent_path() == folder_);
    }
    std::string file_;
    std::string folder_;
    int err_;
};

// What a session that first writes, and a save over the document, are told, and that neither
// nor a load changes anything.
void expect_reads_only(const fs::path& doc, FileSystem& layer, const std::string& reason,
                       const std::string& save_reason) {
    const Bytes before = file_bytes(doc);
    const auto names_before = names_in(doc.parent_path());

    auto loaded = load_document_file(doc, layer);
    ASSERT_TRUE(loaded) << loaded.error().message;
    expect_same_document(sample_document("old"), *loaded);

    auto store = DocumentStore::open(doc, layer);
    ASSERT_TRUE(store) << store.error().message;
    const Status written = (*store)->put_embedding(7, {1.0f, 2.0f});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "Failed to open file: " + doc.string() + ": " + reason);
    store->reset();

    const Status saved = save_document_file(doc, sample_document("new"), layer);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "Failed to open file: " + doc.string() + ": " + save_reason);

    EXPECT_EQ(file_bytes(doc), before);
    EXPECT_EQ(names_in(doc.parent_path()), names_before);
}

TEST(ReadOnlyDocument, LoadsWhenNoWriteIsAllowedAndEveryWriteSaysWhy) {
    struct Case {
        const char* what;
        int err;
        bool whole_folder;  // a read-only mount: nothing in the folder may be written
    };
    const Case cases[] = {
        {"the document may not be written", EACCES, false},
        {"a read-only mount", EROFS, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const fs::path doc = dir / "doc.vrld";
        ASSERT_TRUE(save_document_file(doc, sample_document("old")));
        WriteRefused layer(doc.string(), c.whole_folder ? dir.path().string() : "", c.err);
        const std::string reason = std::strerror(c.err);
        // A save writes its new file beside the document: a mount that refuses it refuses that.
        const std::string save_reason =
            c.whole_folder ? "Folder is not writable: " + dir.path().string() + ": " + reason : reason;
        expect_reads_only(doc, layer, reason, save_reason);

        // A committed log must be applied before the document can be read: the refusal names it.
        leave_committed_log(doc, sample_document("new"));
        const fs::path log = dir / "doc.vrld.wal";
        const Bytes file = file_bytes(doc);
        const Bytes logged = file_bytes(log);
        auto refused = load_document_file(doc, layer);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message,
                  c.whole_folder
                      ? "Cannot remove stale log: " + log.string() + ": " + reason
                      : log.string() + ": Committed log cannot be applied: " + doc.string() + ": " + reason);
        EXPECT_EQ(file_bytes(doc), file);
        EXPECT_EQ(file_bytes(log), logged);
        auto applied = load_document_file(doc);
        ASSERT_TRUE(applied) << applied.error().message;
        expect_same_document(sample_document("new"), *applied);
    }
}

// The same with real permissions, opened with an ordinary user's file-system ids: the user's
// own file of mode 0444 in a folder the user may write, and another user's file of mode 0644 in
// that user's folder. A superuser is needed to make the other user's file; without one only the
// first case runs.
TEST(ReadOnlyDocument, LoadsUnderRealPermissions) {
    constexpr unsigned kNobody = 65534;
    const bool superuser = ::geteuid() == 0;
    struct Case {
        const char* what;
        bool own;  // the user's own file, in the user's own folder
        fs::perms mode;
    };
    const Case cases[] = {
        {"own file of mode 0444", true, fs::perms(0444)},
        {"another user's file of mode 0644", false, fs::perms(0644)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.own && !superuser) continue;
        ScratchDir scratch;
        const fs::path folder = scratch / "docs";
        fs::create_directory(folder);
        const fs::path doc = folder / "doc.vrld";
        ASSERT_TRUE(save_document_file(doc, sample_document("old")));
        if (c.own && superuser) {
            ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(::chown(doc.c_str(), kNobody, kNobody), 0);
        }
        fs::permissions(folder, fs::perms(0755));
        fs::permissions(doc, c.mode);
        testing::AsOrdinaryUser user;
        ASSERT_TRUE(user.ok());
        const std::string denied = std::strerror(EACCES);
        expect_reads_only(doc, posix_file_system(), denied,
                          c.own ? denied : "Folder is not writable: " + folder.string() + ": " + denied);
    }
}

}  // namespace
}  // namespace tivra
