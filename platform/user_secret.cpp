/*
 * Seals and opens small secrets with libsodium's secretbox under a 32-byte key kept in a per-user
 * key file. Both public entry points go through load_key: it starts the library, resolves the key
 * path (the test override first, else the home folder from the password database), requires a
 * private folder and then reads the key through read_key. user_protect may create the folder and
 * the key on the way; user_unprotect never does. The key lives only in a stack KeyBuffer, which
 * wipes it on scope exit, and g_path_mutex guards the test override path.
 */
#include "platform/user_secret.h"

#include "platform/fd_io.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace tivra::platform {

namespace {

// Written at the front of every blob and compared first by user_unprotect, so a blob without these
// four bytes is rejected before the key file is touched.
constexpr char kMagic[4] = {'Q', 'V', 'P', '1'};
constexpr size_t kMagicSize = sizeof(kMagic);
constexpr size_t kKeySize = crypto_secretbox_KEYBYTES;
constexpr size_t kNonceSize = crypto_secretbox_NONCEBYTES;
constexpr size_t kMacSize = crypto_secretbox_MACBYTES;
static_assert(kKeySize == 32 && kNonceSize == 24 && kMacSize == 16);

std::mutex g_path_mutex;
std::string g_test_key_path;

// The key stays in this buffer only while it is used and is wiped afterwards.
struct KeyBuffer {
    std::array<unsigned char, kKeySize> bytes{};
    ~KeyBuffer() { sodium_memzero(bytes.data(), bytes.size()); }
};

bool sodium_ready() {
    // The function-local static runs sodium_init once, thread-safely, and caches the outcome, so a
    // failed start is reported by every later call.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Sets *why (when asked for) to `text`; returns false for the caller's failure path.
bool fail(std::string* why, const std::string& text) {
    if (why != nullptr) *why = text;
    return false;
}

std::string error_text(int error) {
    return std::strerror(error);
}

// Creates the missing folders of `folder` with mode 0700 (existing ones are left as they are).
bool make_folders(const std::string& folder) {
    // Recursion climbs with folder_of until an existing folder is found, then creates the missing
    // ones on the way back down: with only /home/u present, /home/u/.config/quorvel makes .config
    // and then quorvel. An existing non-folder fails with errno set to ENOTDIR for the caller's
    // message.
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    if (errno != ENOENT) return false;
    const std::string parent = folder_of(folder);
    // The equality test ends the recursion when folder_of returns the same path.
    if (parent != folder && !make_folders(parent)) return false;
    // EEXIST counts as success, so a folder made at the same moment by another process is
    // accepted.
    return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// A folder another user could write to would let that user swap the key file.
bool folder_is_private(const std::string& folder) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // On the folder only group and other write bits matter; the key file itself must have no group
    // or other bits at all.
    return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

enum class KeyRead { Ok, Missing, Unsafe };

KeyRead read_key(const std::string& path, KeyBuffer& key, std::string* why) {
    // O_NOFOLLOW refuses a symlink as the last component, and O_NONBLOCK keeps a FIFO from
    // blocking the open; the type check below then rejects anything that is not a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        // Only ENOENT lets load_key create a key; any other open error is Unsafe, so an existing
        // file is never replaced.
        if (error == ENOENT) return KeyRead::Missing;
        fail(why, "the key file " + path + " cannot be opened: " + error_text(error));
        return KeyRead::Unsafe;
    }
    struct stat st {};
    const char* problem = nullptr;
    // The checks use the opened descriptor, so they describe the same file that is then read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = "is not a regular file";
    } else if (st.st_uid != geteuid()) {
        problem = "belongs to another user";
    } else if ((st.st_mode & 077) != 0) {
        problem = "can be read or written by other users";
    } else if (st.st_size != static_cast<off_t>(kKeySize) || !read_fully(fd, key.bytes.data(), kKeySize)) {
        problem = "does not hold a key of 32 bytes";
    }
    close(fd);
    if (problem == nullptr) return KeyRead::Ok;
    fail(why, "the key file " + path + " " + problem);
    return KeyRead::Unsafe;
}

// Writes a fresh random key to a private temporary file and links it to its final name,
// so that a reader never sees a partial key; when another process created the key first,
// its key is used.
bool create_key(const std::string& path, std::string* why) {
    KeyBuffer fresh;
    randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
    std::string temp = path + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail(why, "the key file " + path + " cannot be created: " + error_text(errno));
    // The key is synced before it gets its final name, so that name only ever points at a file
    // whose 32 bytes were written and synced.
    bool ok = fchmod(fd, 0600) == 0 && write_fully(fd, fresh.bytes.data(), kKeySize) && fsync(fd) == 0;
    // errno is captured before close can change it.
    int error = ok ? 0 : errno;
    close(fd);
    if (ok) {
        // Unlike rename, link fails with EEXIST instead of replacing, so when another process
        // created the key first its key stays and is the one read back.
        ok = link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST;
        if (!ok) error = errno;
    }
    // The temporary name is removed in every case; on success the key remains reachable through
    // the hard link at path.
    unlink(temp.c_str());
    if (!ok) return fail(why, "the key file " + path + " cannot be created: " + error_text(error));
    sync_folder(folder_of(path));
    return true;
}

bool load_key(KeyBuffer& key, bool create_missing, std::string* why) {
    if (!sodium_ready()) return fail(why, "the encryption library cannot be started");
    const std::string path = user_key_path();
    if (path.empty()) return fail(why, "the user's home folder is unknown");
    const std::string folder = folder_of(path);
    if (create_missing && !make_folders(folder)) {
        return fail(why, "the folder " + folder + " cannot be created: " + error_text(errno));
    }
    if (!folder_is_private(folder)) {
        return fail(
            why, "the folder " + folder + " is missing, belongs to another user or can be written by others");
    }
    KeyRead state = read_key(path, key, why);
    if (state == KeyRead::Missing && create_missing) {
        if (!create_key(path, why)) return false;
        // Reading back instead of using the fresh bytes means the key that won the link race, and
        // only after it passes every check, is used.
        state = read_key(path, key, why);
    }
    if (state == KeyRead::Missing) return fail(why, "the key file " + path + " is missing");
    return state == KeyRead::Ok;
}

}  // namespace

// The buffer starts at the sysconf hint (16384 when none is reported) and doubles on ERANGE while
// below 1 MiB: 16384, 32768, and so on up to 1048576.
std::string user_home_folder() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    // An empty or relative pw_dir counts as unknown, so the default key path is absolute.
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return {};
    return found->pw_dir;
}


std::string user_key_path() {
    {
        std::lock_guard<std::mutex> lock(g_path_mutex);
        // The lock covers only reading the override; the password lookup runs unlocked.
        if (!g_test_key_path.empty()) return g_test_key_path;
    }
    const std::string home = user_home_folder();
    if (home.empty()) return {};
    return home + "/.config/quorvel/user.key";
}

void set_user_key_path_for_tests(std::string path) {
    std::lock_guard<std::mutex> lock(g_path_mutex);
    g_test_key_path = std::move(path);
}

std::optional<std::string> user_protect(std::string_view plain, std::string* why) {
    KeyBuffer key;
    if (!load_key(key, true, why)) return std::nullopt;
    // Magic, nonce, then secretbox output: a 10-byte secret gives 4 + 24 + 16 + 10 = 54 bytes.
    std::string blob(kMagicSize + kNonceSize + kMacSize + plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    std::copy(kMagic, kMagic + kMagicSize, blob.begin());
    unsigned char* nonce = out + kMagicSize;
    // A fresh random nonce per call makes two seals of the same secret differ; it is stored in the
    // clear because opening needs it.
    randombytes_buf(nonce, kNonceSize);
    if (crypto_secretbox_easy(nonce + kNonceSize, reinterpret_cast<const unsigned char*>(plain.data()),
                              plain.size(), nonce, key.bytes.data()) != 0) {
        fail(why, "the key cannot be sealed");
        return std::nullopt;
    }
    return blob;
}

std::optional<std::string> user_unprotect(std::string_view blob) {
    // 44 bytes is the smallest blob, the one that holds an empty secret.
    if (blob.size() < kMagicSize + kNonceSize + kMacSize) return std::nullopt;
    if (blob.substr(0, kMagicSize) != std::string_view(kMagic, kMagicSize)) return std::nullopt;
    KeyBuffer key;
    // create_missing is false, so opening never creates a key.
    if (!load_key(key, false, nullptr)) return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data()) + kMagicSize;
    const unsigned char* sealed = nonce + kNonceSize;
    const size_t sealed_size = blob.size() - kMagicSize - kNonceSize;
    // The length check above ensures sealed_size is at least 16, so this subtraction cannot wrap.
    std::string plain(sealed_size - kMacSize, '\0');
    // Fails when the MAC does not verify, for example for a changed blob or one sealed under
    // another key.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), sealed, sealed_size, nonce,
                                   key.bytes.data()) != 0) {
        return std::nullopt;
    }
    return plain;
}

}  // namespace tivra::platform
