#include "platform/stream_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/files.h"

namespace tivra::platform {
namespace {

using tivra::testing::read_file_bytes;
using tivra::testing::TempDir;

TEST(AtomicFileWriter, ASecondWriterForTheSameTargetCannotTouchTheFirstOnesFile) {
    TempDir dir;
    const std::string path = dir / "index.bin";
    const std::string first = "the first writer's complete content";

    AtomicFileWriter a(path);
    ASSERT_TRUE(a.is_open());
    a.write(first.data(), first.size());
    {
        // Sharing the temporary file would let this writer empty it, commit its own bytes,
        // and then have the first writer's bytes land inside the committed file.
        AtomicFileWriter b(path);
        EXPECT_FALSE(b.is_open());
        b.write("XY", 2);
        EXPECT_FALSE(b.commit());
    }
    EXPECT_TRUE(a.commit());
    EXPECT_EQ(read_file_bytes(path), first);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // Once the first writer is done, the next one gets the file.
    AtomicFileWriter c(path);
    ASSERT_TRUE(c.is_open());
    c.write("next", 4);
    EXPECT_TRUE(c.commit());
    EXPECT_EQ(read_file_bytes(path), "next");
}

TEST(AtomicFileWriter, ATemporaryFileLeftByACrashedWriterIsTakenOverAndEmptied) {
    TempDir dir;
    const std::string path = dir / "index.bin";
    dir.write("index.bin.tmp", "leftover bytes of an unfinished save");

    AtomicFileWriter w(path);
    ASSERT_TRUE(w.is_open());
    w.write("new", 3);
    EXPECT_TRUE(w.commit());
    EXPECT_EQ(read_file_bytes(path), "new");
}

// Under the temporary file's name, a FIFO, a folder or a link is never written: the writer
// fails at once, without waiting for a reader and without emptying what a link leads to.
TEST(AtomicFileWriter, ATemporaryNameThatIsNoRegularFileFailsAtOnce) {
    TempDir dir;
    const std::string path = dir / "index.bin";
    const std::string elsewhere = dir.write("elsewhere.txt", "kept");
    ASSERT_EQ(::mkfifo((path + ".tmp").c_str(), 0600), 0);
    bool opened = true;
    tivra::testing::run_draining_fifo(path + ".tmp", [&] { opened = AtomicFileWriter(path).is_open(); });
    EXPECT_FALSE(opened);
    std::filesystem::remove(path + ".tmp");

    std::filesystem::create_directory(path + ".tmp");
    EXPECT_FALSE(AtomicFileWriter(path).is_open());
    std::filesystem::remove(path + ".tmp");

    std::filesystem::create_symlink(elsewhere, path + ".tmp");
    EXPECT_FALSE(AtomicFileWriter(path).is_open());
    EXPECT_EQ(read_file_bytes(elsewhere), "kept");
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tivra::platform
