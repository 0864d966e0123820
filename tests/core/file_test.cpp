/*
 * Tests of File, which opens a page file under an exclusive lock and reads, writes, counts and
 * allocates fixed-size pages, and of FileHold, which recognizes a file later by what it finds at
 * its name, without taking a lock. The tests use real files in a TempDir, a ForwardingFileSystem
 * subclass that refuses locks, and SimDisk, which cuts a write short or fails it at a chosen call
 * index. Failures are checked by error code and by exact message, which names the path and, where
 * there is one, the system's reason.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/file.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/sim_disk.h"
#include "tests/support/storage_check.h"

namespace tivra::test {
namespace {

// A whole page with every byte set to b, used both as data to write and as the expected result of
// a read.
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
    // Both open modes are refused while the holder's lock stands; with create true the refusal
    // must come before any truncation, which the page count below confirms.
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
    // Closing released the lock, so a plain open now succeeds.
    EXPECT_TRUE(after.open(path, false));
}

// The POSIX layer refusing every lock with `err`.
class RefusesLocks final : public testing::ForwardingFileSystem {
public:
    explicit RefusesLocks(int err) : err_(err) {}
    // Every lock attempt, on any descriptor, returns err, so open sees this failure instead of the
    // system's result.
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
    // EWOULDBLOCK is reported as held by another process with no reason suffix, and the file
    // stays; ENOLCK is reported with the system's text, and a file that open itself made is
    // removed.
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
        // Three bytes, not a page, so the comparison below shows the refused create kept the old
        // content rather than truncating it.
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
    // The move leaves the source closed; the lock travels with the handle, so c's open of m.vrld
    // still fails.
    File b(std::move(a));
    EXPECT_FALSE(a.is_open());
    EXPECT_TRUE(b.is_open());
    File c;
    EXPECT_FALSE(c.open(file_in(dir, "m.vrld"), false));
    File d;
    ASSERT_TRUE(d.open(file_in(dir, "n.vrld"), true));
    d = std::move(b);  // closes n.vrld, takes over m.vrld
    File e;
    // The move assignment released n.vrld's lock, so it opens again.
    EXPECT_TRUE(e.open(file_in(dir, "n.vrld"), false));
    EXPECT_FALSE(c.open(file_in(dir, "m.vrld"), false));
}

TEST(LockedFile, CreateEmptiesAnExistingFile) {
    TempDir dir;
    const auto path = file_in(dir, "ten.vrld");
    // Ten pages of 0x55; create truncates them to zero bytes, so the first allocation returns id
    // 0.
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
    // Page 5 lies past the end of a three-page file; the read succeeds and overwrites the 0xEE
    // fill with zeros instead of failing.
    ASSERT_TRUE(f.read_page(5, MutableByteSpan(page)));
    EXPECT_EQ(page, filled(0));
}

TEST(LockedFile, TrailingPartialPageIsNotCountedAndAllocationRoundsUp) {
    TempDir dir;
    const auto path = file_in(dir, "partial.vrld");
    // 5000 bytes is one full page plus 904 bytes, so the count is 1; allocation returns id 1 and
    // extends the file to two pages, 8192 bytes, and the read below shows the 0x55 tail bytes no
    // longer appear in page 1.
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

    // f was never opened, so each call fails with the bad-descriptor reason, and each message
    // starts with its own call's name.
    std::array<uint8_t, kPageSize> page{};
    EXPECT_EQ(f.read_page(0, MutableByteSpan(page)).error().message, "ReadFile failed: Bad file descriptor");
    EXPECT_EQ(f.write_page(0, ByteSpan(page)).error().message, "WriteFile failed: Bad file descriptor");
    EXPECT_EQ(f.page_count().error().message, "GetFileSizeEx failed: Bad file descriptor");
    EXPECT_EQ(f.flush().error().message, "FlushFileBuffers failed: Bad file descriptor");

    ASSERT_TRUE(f.open(file_in(dir, "small.vrld"), true));
    // One byte short of a page: read and write both refuse it, and the zero page count afterwards
    // shows the write put nothing in the file.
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
    // An index of disk.calls() targets the very next call, the page write; File continues the
    // short write until the whole page is on disk.
    disk.fail_call(disk.calls(), SimDisk::Fault::ShortWrite);
    ASSERT_TRUE(f.write_page(0, ByteSpan(page)));
    EXPECT_EQ(*disk.contents("/d/f.vrld"), std::vector<uint8_t>(page.begin(), page.end()));

    disk.fail_call(disk.calls(), SimDisk::Fault::ShortWrite);
    // The first write is cut short and its continuation then fails with ENOSPC, so write_page
    // reports that error with the path.
    disk.fail_call(disk.calls() + 1, SimDisk::Fault::Enospc);
    EXPECT_EQ(f.write_page(1, ByteSpan(page)).error().message,
              "WriteFile failed: /d/f.vrld: No space left on device");
}

// A held file is told by itself: a touch or a byte-identical copy over it is the same file, a
// change in place or another file under its name is not, and the file found then is held in
// turn. The hold takes no lock, so the file stays open to every other writer.
TEST(HeldFile, IsToldByItsBytesAndHoldsNoLock) {
    // A file of `pages` pages of `fill` (a change in place within one tick of the clock is told by
    // its size).
    const auto write_file = [](const std::string& path, uint8_t fill, uint64_t pages = 1) {
        File f;
        // Opening with create truncates the existing file, so a later call writes in place over
        // the same file rather than making a new one.
        ASSERT_TRUE(f.open(path, true));
        const auto page = filled(fill);
        for (uint64_t id = 0; id < pages; ++id) ASSERT_TRUE(f.write_page(id, ByteSpan(page)));
    };
    const auto rename_over = [&](const std::string& path, uint8_t fill) {
        write_file(path + ".new", fill);
        ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
    };
    struct Case {
        const char* what;
        std::function<void(const std::string&)> meanwhile;
        NameHolds holds;
        bool found;  // whether the file found is held
    };
    const Case cases[] = {
        {"nothing", [](const std::string&) {}, NameHolds::Same, false},
        {"touched",
         [](const std::string& path) {
             // Sets only the modification time, to one second, and leaves the access time as it
             // was.
             const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         },
         NameHolds::Same, false},
        {"a byte-identical copy over it", [&](const std::string& path) { rename_over(path, 1); },
         NameHolds::Same, false},
        {"written in place", [&](const std::string& path) { write_file(path, 2, 2); }, NameHolds::Changed,
         true},
        {"another file over it", [&](const std::string& path) { rename_over(path, 3); }, NameHolds::Other,
         true},
        {"a FIFO over it",
         [](const std::string& path) {
             ASSERT_EQ(::unlink(path.c_str()), 0);
             // The name now leads to a FIFO: another file, but not one that is held.
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         },
         NameHolds::Other, false},
        {"removed", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }, NameHolds::Nothing,
         false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own file, named after its description.
        const std::string path = file_in(dir, std::string(c.what) + ".vrld").string();
        // Fill 1 matches the copy in the byte-identical case.
        write_file(path, 1);
        // locked closes at the end of the lambda, so the hold outlives the handle and lock it was
        // made from.
        Result<FileHold> hold = [&] {
            File locked;
            EXPECT_TRUE(locked.open(path, false));
            return FileHold::of(posix_file_system(), locked.handle(), path);
        }();
        ASSERT_TRUE(hold);
        {
            File other;
            // Opening takes the exclusive lock, so this succeeds only if the hold took none.
            EXPECT_TRUE(other.open(path, false)) << "the hold took a lock";
        }
        c.meanwhile(path);
        Result<FileHold::Look> look = hold->look(path);
        ASSERT_TRUE(look);
        EXPECT_EQ(look->holds, c.holds);
        EXPECT_EQ(look->found.held(), c.found);
        // The file found is itself as it is now.
        if (look->found.held()) {
            // Looking again through the newly found hold, with no change in between, gives Same.
            Result<FileHold::Look> again = look->found.look(path);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->holds, NameHolds::Same);
        }
    }
}

}  // namespace
}  // namespace tivra::test
