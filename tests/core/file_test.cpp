#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/file.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/sim_disk.h"
#include "tests/support/storage_check.h"

namespace tivra::test {
namespace {

std::array<uint8_t, kPageSize> filled(uint8_t b) {
    std::array<uint8_t, kPageSize> page;
    page.fill(b);
    return page;
}

TEST(LockedFile, SecondOpenOfAHeldFileFailsAndTheHolderKeepsWorking) {
    TempDir dir;
    const auto path = file_in(dir, "a.vrld");
    File holder;
    ASSERT_TRUE(holder.open(path, true));
    for (bool create : {false, true}) {
        File other;
        Status s = other.open(path, create);
        EXPECT_EQ(s.error().code, ErrorCode::IoError);
        EXPECT_EQ(s.error().message, "File is already locked by another process: " + path.string());
        EXPECT_FALSE(other.is_open());
    }
    auto page = filled(7);
    ASSERT_TRUE(holder.write_page(0, ByteSpan(page)));
    EXPECT_EQ(*holder.page_count(), 1u);  // the failed create did not truncate it
    holder.close();
    File after;
    EXPECT_TRUE(after.open(path, false));
}

// The POSIX layer refusing every lock with `err`.
class RefusesLocks final : public testing::ForwardingFileSystem {
public:
    explicit RefusesLocks(int err) : err_(err) {}
    int lock_exclusive(int) override { return err_; }

private:
    int err_;
};

// A create whose lock fails removes the empty file it made, which no open would take; a file that
// was there before, or that another process holds, stays. The failure names the file and says
// why: held by another process, or the system's reason.
TEST(LockedFile, ACreateWhoseLockFailsRemovesOnlyTheFileItMade) {
    struct Case {
        const char* what;
        bool existed;
        bool new_only;
        int err;
        bool kept;
        const char* message;  // before the file's name, and the reason after it
        const char* reason;
    };
    const Case cases[] = {
        {"a new name", false, false, ENOLCK, false, "Failed to lock file: ", ": No locks available"},
        {"a new name, only new", false, true, ENOLCK, false, "Failed to lock file: ", ": No locks available"},
        {"an existing file", true, false, ENOLCK, true, "Failed to lock file: ", ": No locks available"},
        {"a new name held by another process", false, false, EWOULDBLOCK, true,
         "File is already locked by another process: ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto path = file_in(dir, "a.vrld");
        if (c.existed) write_all(path, {1, 2, 3});
        RefusesLocks layer(c.err);
        File file(layer);
        Status s = file.open(path, FileOpenMode{.create = true, .new_only = c.new_only});
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, c.message + path.string() + c.reason);
        EXPECT_FALSE(file.is_open());
        EXPECT_EQ(std::filesystem::exists(path), c.kept);
        if (c.existed) {
            EXPECT_EQ(read_all(path), (std::vector<uint8_t>{1, 2, 3}));
        }
    }
}

TEST(LockedFile, MovedFileKeepsHandleAndLock) {
    TempDir dir;
    File a;
    ASSERT_TRUE(a.open(file_in(dir, "m.vrld"), true));
    File b(std::move(a));
    EXPECT_FALSE(a.is_open());
    EXPECT_TRUE(b.is_open());
    File c;
    EXPECT_FALSE(c.open(file_in(dir, "m.vrld"), false));
    File d;
    ASSERT_TRUE(d.open(file_in(dir, "n.vrld"), true));
    d = std::move(b);  // closes n.vrld, takes over m.vrld
    File e;
    EXPECT_TRUE(e.open(file_in(dir, "n.vrld"), false));
    EXPECT_FALSE(c.open(file_in(dir, "m.vrld"), false));
}

TEST(LockedFile, CreateEmptiesAnExistingFile) {
    TempDir dir;
    const auto path = file_in(dir, "ten.vrld");
    write_all(path, std::vector<uint8_t>(10 * kPageSize, 0x55));
    File f;
    ASSERT_TRUE(f.open(path, true));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(*f.allocate_page(), 0u);
}

TEST(LockedFile, PagesPastTheEndReadAsZeros) {
    TempDir dir;
    const auto path = file_in(dir, "three.vrld");
    write_all(path, std::vector<uint8_t>(3 * kPageSize, 0x55));
    File f;
    ASSERT_TRUE(f.open(path, false));
    auto page = filled(0xEE);
    ASSERT_TRUE(f.read_page(5, MutableByteSpan(page)));
    EXPECT_EQ(page, filled(0));
}

TEST(LockedFile, TrailingPartialPageIsNotCountedAndAllocationRoundsUp) {
    TempDir dir;
    const auto path = file_in(dir, "partial.vrld");
    write_all(path, std::vector<uint8_t>(5000, 0x55));
    File f;
    ASSERT_TRUE(f.open(path, false));
    EXPECT_EQ(*f.page_count(), 1u);
    EXPECT_EQ(*f.allocate_page(), 1u);
    EXPECT_EQ(std::filesystem::file_size(path), 8192u);
    auto page = filled(0xEE);
    ASSERT_TRUE(f.read_page(1, MutableByteSpan(page)));
    EXPECT_EQ(page, filled(0));
}

TEST(LockedFile, ErrorsOfEachCall) {
    TempDir dir;
    File f;
    Status missing = f.open(file_in(dir, "none.vrld"), false);
    EXPECT_EQ(missing.error().code, ErrorCode::IoError);
    EXPECT_EQ(missing.error().message,
              "Failed to open file: " + file_in(dir, "none.vrld").string() + ": No such file or directory");

    std::array<uint8_t, kPageSize> page{};
    EXPECT_EQ(f.read_page(0, MutableByteSpan(page)).error().message, "ReadFile failed: Bad file descriptor");
    EXPECT_EQ(f.write_page(0, ByteSpan(page)).error().message, "WriteFile failed: Bad file descriptor");
    EXPECT_EQ(f.page_count().error().message, "GetFileSizeEx failed: Bad file descriptor");
    EXPECT_EQ(f.flush().error().message, "FlushFileBuffers failed: Bad file descriptor");

    ASSERT_TRUE(f.open(file_in(dir, "small.vrld"), true));
    std::vector<uint8_t> small(kPageSize - 1);
    Status r = f.read_page(0, MutableByteSpan(small.data(), small.size()));
    Status w = f.write_page(0, ByteSpan(small));
    for (const Status& s : {r, w}) {
        EXPECT_EQ(s.error().code, ErrorCode::BufferTooSmall);
        EXPECT_EQ(s.error().message, "Buffer too small");
    }
    EXPECT_EQ(*f.page_count(), 0u);
}

TEST(LockedFile, ShortWritesAreContinuedAndAWriteThatStopsFails) {
    SimDisk disk;
    File f(disk);
    ASSERT_TRUE(f.open("/d/f.vrld", true));
    auto page = filled(0x42);
    disk.fail_call(disk.calls(), SimDisk::Fault::ShortWrite);
    ASSERT_TRUE(f.write_page(0, ByteSpan(page)));
    EXPECT_EQ(*disk.contents("/d/f.vrld"), std::vector<uint8_t>(page.begin(), page.end()));

    disk.fail_call(disk.calls(), SimDisk::Fault::ShortWrite);
    disk.fail_call(disk.calls() + 1, SimDisk::Fault::Enospc);
    EXPECT_EQ(f.write_page(1, ByteSpan(page)).error().message,
              "WriteFile failed: /d/f.vrld: No space left on device");
}

}  // namespace
}  // namespace tivra::test
