// The database exports: ".vrld" files used as raw key/value stores through their content
// tree, addressed by handles.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/text.h"
#include "core/wal.h"
#include "exports/library_state.h"
#include "exports/library_text.h"
#include "exports/tivra.h"

using namespace tivra;
using namespace tivra::library;

namespace {

// Largest key plus value one entry can hold; checked before anything is read.
constexpr int64_t kMaxEntryBytes = 4056;

// A byte argument: a length of 0 is empty whatever the pointer; a negative length, or no
// bytes behind a positive one, is refused.
bool valid_bytes(const uint8_t* data, int length) {
    return length >= 0 && (data != nullptr || length == 0);
}

ByteSpan span_of(const uint8_t* data, int length) {
    return length == 0 ? ByteSpan{} : ByteSpan{data, static_cast<size_t>(length)};
}

// Why the calling thread's last database call failed (NUL-terminated, cut at a character
// boundary when longer); empty after one that succeeded. A plain array: an object with a
// destructor per thread would keep the library from being unloaded.
constexpr size_t kDbErrorSize = 8192;
thread_local char t_db_error[kDbErrorSize];

void set_db_error(std::string_view message) noexcept {
    const size_t n =
        message.size() < kDbErrorSize ? message.size() : utf8_floor_boundary(message, kDbErrorSize - 1);
    std::memcpy(t_db_error, message.data(), n);
    t_db_error[n] = '\0';
}

// Records a refusal and gives the failure value of the int results.
int refuse(std::string_view reason) noexcept {
    set_db_error(reason);
    return -1;
}

// The refusal of a key and value larger together than one entry holds; its words without the
// limit when even that text cannot be made (memory ran out).
int refuse_entry_too_large() noexcept {
    try {
        return refuse("Key and value too large (more than " + std::to_string(kMaxEntryBytes) +
                      " bytes together)");
    } catch (...) {
        return refuse("Key and value too large");
    }
}

constexpr std::string_view kUnknownHandle = "No database is open under this handle";
constexpr std::string_view kInvalidBytes =
    "Invalid argument: a negative length, or no bytes behind a positive one";

// Whether the engine's `message` names `file`, or its log, where its messages put a name: at the
// start or after ": ", and followed by ": ", the end, or the log's suffix and then one of those
// ("<file>: Corrupted page", "Failed to create WAL file: <file>.wal: ..."). The name found
// inside another word (a file named "d" in "already") does not count.
bool names_file(std::string_view message, std::string_view file) {
    auto ends_name = [&](size_t at) {
        const std::string_view rest = message.substr(at);
        return rest.empty() || rest.starts_with(": ");
    };
    for (size_t at = message.find(file); at != std::string_view::npos; at = message.find(file, at + 1)) {
        if (at != 0 && !message.substr(0, at).ends_with(": ")) continue;
        const size_t end = at + file.size();
        if (ends_name(end)) return true;
        if (message.substr(end).starts_with(kWalSuffix) && ends_name(end + kWalSuffix.size())) return true;
    }
    return false;
}

// The reason a call on `db` failed, naming its file: the engine's message when it names the file
// already, else the file in front of it ("<file>: Key already exists").
std::string reason_naming_file(Database& db, std::string_view message) {
    const std::string file = db.file().path().string();
    if (names_file(message, file)) return std::string(message);
    return file + ": " + std::string(message);
}

// How a call on a handle treats the engine's NotFound.
enum class Absence {
    Fails,        // a failure like any other
    IsTheAnswer,  // the key is simply absent: -1 with no reason
};

// Runs `operation` (giving a Status) on the open database behind `handle` under the database
// lock and records its outcome for tivra_db_error: 0 and "" when it succeeds; -1 and the reason,
// naming the file, when it fails or the handle is not open; -1 and "" for an absent key where
// `absence` says that this is the answer.
template <typename Operation>
int on_database(uint64_t handle, Operation&& operation, Absence absence = Absence::Fails) noexcept {
    try {
        std::lock_guard lock(g_db_mutex);
        const auto it = g_db_handles.find(handle);
        if (it == g_db_handles.end()) return refuse(kUnknownHandle);
        Database& db = *it->second;
        const Status status = operation(db);
        if (status) {
            set_db_error("");
            return 0;
        }
        if (absence == Absence::IsTheAnswer && status.error().is(ErrorCode::NotFound)) return refuse("");
        return refuse(reason_naming_file(db, status.error().message));
    } catch (const std::exception& e) {
        return refuse(e.what());
    } catch (...) {
        return refuse("unknown error");
    }
}

// "Failed to open file: <file>: <reason>" for a create or open that threw ("Failed to open file:
// <reason>" when it threw before the file's name was known, converting the path); without the
// file and the reason when even that text cannot be made (memory ran out).
void set_thrown_error(const std::string& file, const char* reason) noexcept {
    try {
        set_db_error("Failed to open file: " + (file.empty() ? std::string() : file + ": ") + reason);
    } catch (...) {
        set_db_error("Failed to open file");
    }
}

// Runs a create or open and records its outcome for tivra_db_error on every path: the
// failure's message, why it threw, or nothing once the handle is handed out.
template <typename Open>
uint64_t open_with(const tivra_char16* path, Open&& open) noexcept {
    std::string file;
    try {
        const auto utf8 = utf16_argument(path);
        if (!utf8 || utf8->empty()) {
            set_db_error("Invalid path");
            return 0;
        }
        file = *utf8;
        std::lock_guard lock(g_db_mutex);
        auto opened = open(std::filesystem::path(file));
        if (!opened) {
            set_db_error(opened.error().message);
            return 0;
        }
        const uint64_t handle = g_next_db_handle;
        g_db_handles.emplace(handle, std::move(opened.value()));
        ++g_next_db_handle;
        set_db_error("");
        return handle;
    } catch (const std::exception& e) {
        set_thrown_error(file, e.what());
    } catch (...) {
        set_thrown_error(file, "unknown error");
    }
    return 0;
}

}  // namespace

uint64_t tivra_db_create(const tivra_char16* path) {
    return open_with(path, [](const std::filesystem::path& p) { return Database::create(p, false); });
}

uint64_t tivra_db_open(const tivra_char16* path) {
    return open_with(path, [](const std::filesystem::path& p) { return Database::open(p, false); });
}

char* tivra_db_error(void) {
    return copy_to_c_string(t_db_error);
}

void tivra_db_close(uint64_t handle) {
    // The final flush runs here, not only in the destructor, so that its failure can be told.
    on_database(handle, [](Database& db) {
        db.rollback();  // does nothing outside a transaction
        return db.flush();
    });
    guarded_void([&] {
        std::lock_guard lock(g_db_mutex);
        g_db_handles.erase(handle);  // destroying the database closes it: lock released
    });
}

int tivra_db_flush(uint64_t handle) {
    return on_database(handle, [](Database& db) { return db.flush(); });
}

void tivra_db_begin(uint64_t handle) {
    on_database(handle, [](Database& db) {
        db.begin();
        return Status{};
    });
}

int tivra_db_commit(uint64_t handle) {
    return on_database(handle, [](Database& db) { return db.commit(); });
}

void tivra_db_rollback(uint64_t handle) {
    on_database(handle, [](Database& db) {
        db.rollback();
        return Status{};
    });
}

int tivra_db_insert(uint64_t handle, const uint8_t* key, int key_len, const uint8_t* value, int value_len) {
    if (!valid_bytes(key, key_len) || !valid_bytes(value, value_len)) return refuse(kInvalidBytes);
    if (int64_t{key_len} + int64_t{value_len} > kMaxEntryBytes) return refuse_entry_too_large();
    return on_database(handle, [&](Database& db) {
        return db.content_tree()->insert(span_of(key, key_len), span_of(value, value_len));
    });
}

int tivra_db_remove(uint64_t handle, const uint8_t* key, int key_len) {
    if (!valid_bytes(key, key_len)) return refuse(kInvalidBytes);
    return on_database(
        handle, [&](Database& db) { return db.content_tree()->remove(span_of(key, key_len)); },
        Absence::IsTheAnswer);
}

int tivra_db_search(uint64_t handle, const uint8_t* key, int key_len, uint8_t* buffer, int buffer_len,
                    int* out_len) {
    if (!valid_bytes(key, key_len)) return refuse(kInvalidBytes);
    if (buffer_len < 0) return refuse("Invalid argument: a negative buffer length");
    return on_database(
        handle,
        [&](Database& db) -> Status {
            auto found = db.content_tree()->get(span_of(key, key_len));
            if (!found) return Failure(found.error());
            const std::vector<uint8_t>& bytes = found.value();
            const int size = static_cast<int>(bytes.size());
            if (out_len != nullptr) *out_len = size;
            if (buffer != nullptr && size <= buffer_len && size > 0)
                std::memcpy(buffer, bytes.data(), bytes.size());
            return {};
        },
        Absence::IsTheAnswer);
}

void tivra_free_string(char* s) {
    std::free(s);
}
