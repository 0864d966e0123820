#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/http_test_server.h"

namespace tivra::platform {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t entries_in(const std::string& folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(WriteFileAtomically, ReplacesContentAndModeLeavingNoTemporaryFile) {
    tivra::testing::TempDir dir;
    const std::string path = dir.write("settings.ini", "old content that is longer");
    chmod(path.c_str(), 0644);

    ASSERT_TRUE(write_file_atomically(path, std::string("new\r\n\0x", 7), 0600));
    EXPECT_EQ(read_bytes(path), std::string("new\r\n\0x", 7));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteFileAtomically, FailsWithoutTouchingAnything) {
    tivra::testing::TempDir dir;
    EXPECT_FALSE(write_file_atomically(dir.path() + "/missing/settings.ini", "x", 0600));
    EXPECT_FALSE(fs::exists(dir.path() + "/missing"));

    // A folder in the way cannot be replaced by a file: it stays, and no temporary is left.
    fs::create_directory(dir.path() + "/taken");
    dir.write("taken/inside", "keep");
    EXPECT_FALSE(write_file_atomically(dir.path() + "/taken", "x", 0600));
    EXPECT_EQ(read_bytes(dir.path() + "/taken/inside"), "keep");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(ReadRegularFile, ReadsOnlyRegularFilesWithinTheLimit) {
    tivra::testing::TempDir dir;
    const std::string small = dir.write("small", std::string("a\0b", 3));
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    EXPECT_EQ(read_regular_file(small, 3), std::string("a\0b", 3));
    EXPECT_EQ(read_regular_file(dir.write("empty", ""), 0), "");
    // Each of these returns at once with no value: a FIFO without a writer would block a
    // plain read forever and /dev/zero never ends.
    for (const std::string& bad : {small + "x", dir.path(), fifo, std::string("/dev/zero")}) {
        EXPECT_FALSE(read_regular_file(bad, 1 << 20).has_value()) << bad;
    }
    EXPECT_FALSE(read_regular_file(small, 2).has_value());
}

}  // namespace
}  // namespace tivra::platform
