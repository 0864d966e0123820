/*
 * Tests sealing secrets with user_protect and opening them with user_unprotect under a per-user
 * key file, which the fixture points into a temporary folder through set_user_key_path_for_tests.
 * The tests check the blob's size and magic, that the key file and its folder are created private
 * on first use, and that altered, truncated or foreign blobs are refused. They also check that an
 * unsafe key file or folder makes both calls fail with an exact reason without the key being
 * touched, and that concurrent first uses leave one key file. TearDown clears the override, and an
 * empty override falls back to the default under the home folder.
 */
#include "platform/user_secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/http_test_server.h"

namespace tivra::platform {
namespace {

namespace fs = std::filesystem;

// Returns the permission and special bits of `path` itself; lstat does not follow a symbolic link.
// On failure the test records it, and the zeroed struct gives 0.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Points the key file into a fresh folder for each test, never at the real home.
class UserSecretTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = dir_.path() + "/conf/quorvel";
        key_path_ = folder_ + "/user.key";
        // Set before any call, so the first user_protect of each test creates both conf/quorvel
        // and the key inside the fresh folder.
        set_user_key_path_for_tests(key_path_);
    }
    void TearDown() override { set_user_key_path_for_tests(""); }

    tivra::testing::TempDir dir_;
    std::string folder_;
    std::string key_path_;
};

TEST_F(UserSecretTest, SealsAndOpensWithAPrivateKeyFileMadeOnFirstUse) {
    ASSERT_FALSE(fs::exists(key_path_));
    const auto blob = user_protect("sk-SECRET");
    ASSERT_TRUE(blob.has_value());
    // A fixed 44 bytes plus one byte for each byte of the secret: sk-SECRET has 9, so 53.
    EXPECT_EQ(blob->size(), 44u + 9u);
    EXPECT_EQ(blob->substr(0, 4), "QVP1");
    EXPECT_EQ(blob->find("sk-SECRET"), std::string::npos);

    // Both the key file and the folder made for it are owner-only, and the key itself is 32 bytes.
    EXPECT_EQ(mode_of(key_path_), 0600u);
    EXPECT_EQ(mode_of(folder_), 0700u);
    EXPECT_EQ(fs::file_size(key_path_), 32u);

    EXPECT_EQ(user_unprotect(*blob), "sk-SECRET");
    // A fresh nonce each time: sealing the same key twice gives different blobs.
    const auto again = user_protect("sk-SECRET");
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(*again, *blob);
    EXPECT_EQ(user_unprotect(*again), "sk-SECRET");
    // Binary and empty secrets survive too.
    const std::string binary("a\0b\xFF\r\n", 6);
    // The length constructor keeps the embedded NUL, which a literal read as a C string would cut
    // at the first byte; both six bytes and zero bytes must round-trip.
    EXPECT_EQ(user_unprotect(user_protect(binary).value()), binary);
    EXPECT_EQ(user_unprotect(user_protect("").value()), "");
}

TEST_F(UserSecretTest, RefusesBlobsThatWereAlteredOrSealedElsewhere) {
    const std::string blob = user_protect("sk-SECRET").value();

    std::string flipped = blob;
    // Flipping one bit of the last byte, changing the fourth magic character and cutting to 43
    // bytes, one below the fixed 44, give three blobs that must all be refused.
    flipped.back() ^= 0x01;
    std::string wrong_magic = blob;
    wrong_magic[3] = '2';
    const std::string too_short = blob.substr(0, 43);

    // Pointing the path at another folder makes user_protect create a second key there, so
    // `foreign` is sealed under a different key. The path is restored before anything is opened.
    set_user_key_path_for_tests(dir_.path() + "/other/user.key");
    const std::string foreign = user_protect("sk-SECRET").value();
    set_user_key_path_for_tests(key_path_);

    // The empty string is checked too; the size is printed to tell the cases apart on failure.
    for (const auto& bad : {flipped, wrong_magic, too_short, foreign, std::string()}) {
        EXPECT_FALSE(user_unprotect(bad).has_value()) << bad.size();
    }
}

TEST(UserKeyPath, DefaultsToAPrivateFileUnderTheHomeFolder) {
    // Cleared explicitly because this plain TEST has no fixture; the default must be absolute and
    // end in the home-relative tail.
    set_user_key_path_for_tests("");
    const std::string path = user_key_path();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    const std::string tail = "/.config/quorvel/user.key";
    ASSERT_GT(path.size(), tail.size());
    EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
}

TEST_F(UserSecretTest, OpeningNeverCreatesAKey) {
    // A 47-byte blob with the right magic, above the 43 bytes of too_short. Opening it with no key
    // on disk must fail and must leave no key file behind.
    const std::string blob = std::string("QVP1") + std::string(24 + 16 + 3, 'x');
    EXPECT_FALSE(user_unprotect(blob).has_value());
    EXPECT_FALSE(fs::exists(key_path_));
}

TEST_F(UserSecretTest, AnUnsafeKeyFileOrFolderMakesProtectionFail) {
    const std::string blob = user_protect("sk-SECRET").value();
    const std::string key = tivra::testing::read_file_bytes(key_path_);

    // The reason expected for both permission cases on the key file; the folder, size and link
    // cases each expect their own text.
    const std::string shared = "the key file " + key_path_ + " can be read or written by other users";
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::function<void()> repair;
        std::string why;  // the reason user_protect gives
    } cases[] = {
        {"key readable by the group and others", [&] { chmod(key_path_.c_str(), 0644); },
         [&] { chmod(key_path_.c_str(), 0600); }, shared},
        {"key readable by the group", [&] { chmod(key_path_.c_str(), 0640); },
         [&] { chmod(key_path_.c_str(), 0600); }, shared},
        {"folder writable by the group", [&] { chmod(folder_.c_str(), 0770); },
         [&] { chmod(folder_.c_str(), 0700); },
         "the folder " + folder_ + " is missing, belongs to another user or can be written by others"},
        {"key of the wrong size", [&] { std::ofstream(key_path_, std::ios::app) << "x"; },
         [&] { fs::resize_file(key_path_, 32); },
         "the key file " + key_path_ + " does not hold a key of 32 bytes"},
        {"key is a symbolic link",
         [&] {
             // Moves the real key aside and puts a link in its place. The expected reason ends
             // with the system message for ELOOP, which is what an open that refuses to follow a
             // link reports.
             fs::rename(key_path_, dir_.path() + "/real.key");
             fs::create_symlink(dir_.path() + "/real.key", key_path_);
         },
         [&] {
             fs::remove(key_path_);
             fs::rename(dir_.path() + "/real.key", key_path_);
         },
         "the key file " + key_path_ + " cannot be opened: Too many levels of symbolic links"},
    };
    // Each case spoils one thing, checks that sealing fails with the exact reason and that the
    // earlier blob no longer opens, then repairs it. It then checks that the key bytes are
    // unchanged and the blob opens again. Repairing before the next case keeps the cases
    // independent.
    for (const auto& c : cases) {
        c.spoil();
        std::string why;
        EXPECT_FALSE(user_protect("sk-SECRET", &why).has_value()) << c.what;
        EXPECT_EQ(why, c.why) << c.what;
        EXPECT_FALSE(user_unprotect(blob).has_value()) << c.what;
        c.repair();
        // The key was neither replaced nor repaired behind the user's back.
        EXPECT_EQ(tivra::testing::read_file_bytes(key_path_), key) << c.what;
        EXPECT_EQ(user_unprotect(blob), "sk-SECRET") << c.what;
    }
}

TEST_F(UserSecretTest, AKeyFileOfAnotherUserIsRefused) {
    const std::string blob = user_protect("sk-SECRET").value();
    // The blob is made first, while the key still belongs to the caller. chown needs root, so the
    // test is skipped for other users; 65534 is the id files.h calls nobody.
    if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    ASSERT_EQ(chown(key_path_.c_str(), 65534, 65534), 0);
    std::string why;
    EXPECT_FALSE(user_protect("sk-SECRET", &why).has_value());
    EXPECT_EQ(why, "the key file " + key_path_ + " belongs to another user");
    EXPECT_FALSE(user_unprotect(blob).has_value());
    // The key goes back to root, the running user, so the next refusal can come only from the
    // folder now belonging to another user.
    ASSERT_EQ(chown(key_path_.c_str(), 0, 0), 0);
    ASSERT_EQ(chown(folder_.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(user_protect("sk-SECRET").has_value());
}

TEST_F(UserSecretTest, ConcurrentFirstUsesAgreeOnOneKey) {
    constexpr int kThreads = 8;
    std::vector<std::optional<std::string>> blobs(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Eight threads each seal a distinct secret while no key file exists yet. Each blob must
        // later open to its own secret under the key left on disk, which fails for any thread that
        // sealed with a key that did not survive.
        threads.emplace_back([&blobs, i] { blobs[i] = user_protect("k" + std::to_string(i)); });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(blobs[i].has_value()) << i;
        EXPECT_EQ(user_unprotect(*blobs[i]), "k" + std::to_string(i)) << i;
    }
    // Only the key file is left: no temporary file survived the race.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tivra::platform
