/*
 * Exercises the atomic write helper: a replaced file gets the new bytes and the new mode with no
 * temporary left beside it, and a failed write leaves the folder as it was.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/files.h"
#include "tests/support/http_test_server.h"

namespace tivra::platform {
namespace {

namespace fs = std::filesystem;

// Counts every entry in the folder, so a leftover temporary beside the target shows up as a second
// entry.
size_t entries_in(const std::string& folder) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(WriteFileAtomically, ReplacesContentAndModeLeavingNoTemporaryFile) {
    tivra::testing::TempDir dir;
    const std::string path = dir.write("settings.ini", "old content that is longer");
    chmod(path.c_str(), 0644);

    // The length-taking string constructor keeps the embedded NUL, so all 7 bytes, CR LF included,
    // must come back unchanged.
    ASSERT_TRUE(write_file_atomically(path, std::string("new\r\n\0x", 7), 0600));
    EXPECT_EQ(tivra::testing::read_file_bytes(path), std::string("new\r\n\0x", 7));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteFileAtomically, FailsWithoutTouchingAnything) {
    tivra::testing::TempDir dir;
    // A missing parent folder is not created.
    EXPECT_FALSE(write_file_atomically(dir.path() + "/missing/settings.ini", "x", 0600));
    EXPECT_FALSE(fs::exists(dir.path() + "/missing"));

    // A folder in the way cannot be replaced by a file: it stays, and no temporary is left.
    fs::create_directory(dir.path() + "/taken");
    dir.write("taken/inside", "keep");
    EXPECT_FALSE(write_file_atomically(dir.path() + "/taken", "x", 0600));
    EXPECT_EQ(tivra::testing::read_file_bytes(dir.path() + "/taken/inside"), "keep");
    // The one remaining entry is the folder itself.
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

}  // namespace
}  // namespace tivra::platform
