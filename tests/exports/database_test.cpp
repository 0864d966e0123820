// The database exports, driven as a C caller would: handles, records, the search buffer
// protocol, transactions, locking, UTF-16 paths and refused arguments.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/page.h"
#include "tests/exports/library_fixture.h"
#include "tests/support/child_process.h"

namespace tivra::testing {
namespace {

class DatabaseExports : public ::testing::Test {
protected:
    uint64_t create(const std::string& name) {
        const std::u16string path = u16(dir_ / name);
        return tivra_db_create(path.c_str());
    }
    uint64_t open(const std::string& name) {
        const std::u16string path = u16(dir_ / name);
        return tivra_db_open(path.c_str());
    }
    // The value under `key`, or "<absent>".
    static std::string get(uint64_t h, const std::string& key) {
        int size = -7;
        if (tivra_db_search(h, bytes(key), length(key), nullptr, 0, &size) != 0) return "<absent>";
        std::string value(static_cast<size_t>(size), '\0');
        EXPECT_EQ(tivra_db_search(h, bytes(key), length(key), reinterpret_cast<uint8_t*>(value.data()), size,
                                  nullptr),
                  0);
        return value;
    }
    static int put(uint64_t h, const std::string& key, const std::string& value) {
        return tivra_db_insert(h, bytes(key), length(key), bytes(value), length(value));
    }
    // The calling thread's tivra_db_error.
    static std::string last_error() { return take(tivra_db_error()); }
    size_t files_in_dir() const {
        size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) ++n;
        return n;
    }

    TempDir dir_;
};

// A refused open or create says why, naming the file that stops it: a log beside the database
// that cannot be applied keeps it closed, and the message names that log. The reason belongs to
// the calling thread's last create or open, and a success clears it.
TEST_F(DatabaseExports, ARefusedOpenOrCreateNamesTheFileThatStopsIt) {
    auto error = [] {
        char* text = tivra_db_error();
        const std::string copy = text != nullptr ? text : "<null>";
        tivra_free_string(text);
        return copy;
    };
    EXPECT_EQ(error(), "");
    const uint64_t h = create("a.vrld");
    ASSERT_NE(h, 0u);
    tivra_db_close(h);
    const std::filesystem::path log = dir_ / "a.vrld.wal";
    // A log header with a commit byte no writer sets.
    {
        std::FILE* f = std::fopen(log.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const unsigned char header[9] = {'W', 'L', 'O', 'G', 1, 0, 0, 0, 2};
        ASSERT_EQ(std::fwrite(header, 1, sizeof header, f), sizeof header);
        std::fclose(f);
    }
    EXPECT_EQ(open("a.vrld"), 0u);
    EXPECT_EQ(error(), log.string() + ": Corrupted log");
    EXPECT_EQ(create("a.vrld"), 0u);
    EXPECT_EQ(error(), log.string() + ": Corrupted log");
    EXPECT_EQ(open("missing.vrld"), 0u);
    EXPECT_NE(error().find(dir_ / "missing.vrld"), std::string::npos);
    // Moved aside, the log no longer keeps the file closed.
    std::filesystem::rename(log, dir_ / "aside");
    const uint64_t again = open("a.vrld");
    ASSERT_NE(again, 0u);
    EXPECT_EQ(error(), "");
    tivra_db_close(again);
}

// Every call on a handle says why it failed, naming the file and the system's reason: a page
// that fails its checksum is a failure, never an absent key; a write that the file, its folder or
// its log's name does not allow is refused, naming the file that refused it. A key that is
// simply absent gives -1 with no reason, and a call that succeeds clears the reason. Each call
// follows a failed open, so a reason left over from an earlier call would show.
TEST_F(DatabaseExports, EveryFailingCallSaysWhyAndAnAbsentKeySaysNothing) {
    namespace fs = std::filesystem;
    struct Outcome {
        int result;
        std::string text;  // tivra_db_error right after the call
    };
    auto said = [](int result) { return Outcome{result, last_error()}; };
    // A database of two records under `file`, closed.
    auto two_records = [](const fs::path& file) {
        const std::u16string path = u16(file);
        const uint64_t h = tivra_db_create(path.c_str());
        EXPECT_NE(h, 0u) << last_error();
        EXPECT_EQ(put(h, "a", "1"), 0);
        EXPECT_EQ(put(h, "b", "2"), 0);
        tivra_db_close(h);
    };
    auto open_file = [](const fs::path& file) {
        const std::u16string path = u16(file);
        const uint64_t h = tivra_db_open(path.c_str());
        EXPECT_NE(h, 0u) << last_error();
        return h;
    };
    auto search = [](uint64_t h, const std::string& key) {
        int size = 0;
        return tivra_db_search(h, bytes(key), length(key), nullptr, 0, &size);
    };
    auto insert_and_commit = [](uint64_t h) {
        tivra_db_begin(h);
        EXPECT_EQ(put(h, "c", "3"), 0) << last_error();
        return tivra_db_commit(h);
    };
    const std::u16string missing = u16(dir_ / "missing.vrld");
    // Opens `file`, makes the call after a failed open and closes the handle again.
    auto on_file = [&](const fs::path& file, const std::function<int(uint64_t)>& call) {
        const uint64_t h = open_file(file);
        EXPECT_EQ(tivra_db_open(missing.c_str()), 0u);
        EXPECT_NE(last_error(), "");
        const Outcome outcome = said(call(h));
        tivra_db_close(h);
        return outcome;
    };
    // Under a folder that every user may enter.
    const fs::path folder = dir_ / "docs";
    fs::create_directory(folder);
    fs::permissions(dir_.path(), fs::perms(0755));
    struct Case {
        const char* what;
        fs::path file;
        // Makes the database at `file`, then the call under test on it.
        std::function<Outcome(const fs::path& file)> run;
        int result;
        std::string reason;  // what the text says after the file's name; "" for no text
    };
    const Case cases[] = {
        {"a page failing its checksum (search)", folder / "damaged.vrld",
         [&](const fs::path& file) {
             two_records(file);
             std::string image = read_file_bytes(file);
             image[kPageSize + 200] ^= 0x01;  // inside page 1, the tree's one leaf
             dir_.write("docs/damaged.vrld", image);
             return on_file(file, [&](uint64_t h) {
                 EXPECT_EQ(search(h, "b"), -1);
                 return search(h, "a");
             });
         },
         -1, ": Corrupted page"},
        {"a file the user may only read (insert)", folder / "read-only.vrld",
         [&](const fs::path& file) {
             two_records(file);
             fs::permissions(file, fs::perms(0444));
             AsOrdinaryUser user;
             EXPECT_TRUE(user.ok());
             return on_file(file, [](uint64_t h) { return put(h, "c", "3"); });
         },
         -1, ": Permission denied"},
        {"a folder the user may only read (commit)", folder / "closed" / "in.vrld",
         [&](const fs::path& file) {
             fs::create_directory(file.parent_path());
             two_records(file);
             fs::permissions(file, fs::perms(0666));
             fs::permissions(file.parent_path(), fs::perms(0555));
             AsOrdinaryUser user;
             EXPECT_TRUE(user.ok());
             return on_file(file, insert_and_commit);
         },
         -1, ".wal: Permission denied"},
        {"a name with no room for its log's (commit)", folder / (std::string(249, 'n') + ".vrld"),
         [&](const fs::path& file) {
             two_records(file);
             return on_file(file, insert_and_commit);
         },
         -1, ".wal: File name too long"},
        {"a file renamed over the handle's name (commit)", folder / "renamed.vrld",
         [&](const fs::path& file) {
             two_records(file);
             two_records(folder / "other.vrld");
             return on_file(file, [&](uint64_t h) {
                 EXPECT_EQ(put(h, "first", "write"), 0);
                 EXPECT_EQ(tivra_db_flush(h), 0);
                 fs::rename(folder / "other.vrld", file);
                 return insert_and_commit(h);
             });
         },
         -1, ": another file has taken its name since it was opened"},
        {"a key that exists already (insert)", folder / "twice.vrld",
         [&](const fs::path& file) {
             two_records(file);
             return on_file(file, [](uint64_t h) { return put(h, "a", "again"); });
         },
         -1, ": Key already exists"},
        {"an absent key (search)", folder / "absent-search.vrld",
         [&](const fs::path& file) {
             two_records(file);
             return on_file(file, [&](uint64_t h) { return search(h, "z"); });
         },
         -1, ""},
        {"an absent key (remove)", folder / "absent-remove.vrld",
         [&](const fs::path& file) {
             two_records(file);
             return on_file(file, [](uint64_t h) { return tivra_db_remove(h, bytes("z"), 1); });
         },
         -1, ""},
        {"a key that is there (search)", folder / "present.vrld",
         [&](const fs::path& file) {
             two_records(file);
             return on_file(file, [&](uint64_t h) { return search(h, "b"); });
         },
         0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = c.run(c.file);
        EXPECT_EQ(outcome.result, c.result);
        if (c.reason.empty()) {
            EXPECT_EQ(outcome.text, "");
        } else {
            const std::string named = c.file.string() + c.reason;
            EXPECT_TRUE(outcome.text.ends_with(named)) << outcome.text << "\nshould end with " << named;
        }
    }
    fs::permissions(folder / "closed", fs::perms(0755));
}

// The reason names the file whatever its name, also one that the engine's own words contain (a
// database "d" in the folder it runs in, whose "d" stands in "already"); a message that names
// the file or its log already is given as it is.
TEST_F(DatabaseExports, TheReasonNamesTheFileWhateverItsName) {
    namespace fs = std::filesystem;
    // Runs the test in the scratch folder, and goes back where it was however the test ends.
    struct InFolder {
        explicit InFolder(const fs::path& folder) { fs::current_path(folder); }
        ~InFolder() { fs::current_path(before); }
        const fs::path before = fs::current_path();
    } in_folder(dir_.path());
    struct Case {
        const char* name;
        std::function<int(uint64_t)> call;
        std::string reason;
    };
    auto insert_twice = [](uint64_t h) {
        EXPECT_EQ(put(h, "a", "1"), 0);
        return put(h, "a", "2");
    };
    const Case cases[] = {
        {"d", insert_twice, "d: Key already exists"},
        {"Key", insert_twice, "Key: Key already exists"},
        {"already", insert_twice, "already: Key already exists"},
        {"e",
         [](uint64_t h) {
             fs::create_directory("e.wal");
             tivra_db_begin(h);
             EXPECT_EQ(put(h, "a", "1"), 0);
             return tivra_db_commit(h);
         },
         "Failed to create WAL file: e.wal: Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string path = u16(c.name);
        const uint64_t h = tivra_db_create(path.c_str());
        ASSERT_NE(h, 0u) << last_error();
        EXPECT_EQ(c.call(h), -1);
        EXPECT_EQ(last_error(), c.reason);
        tivra_db_rollback(h);
        tivra_db_close(h);
    }
}

// A close whose last flush fails says why, naming the file; a close with nothing to write says
// nothing.
TEST_F(DatabaseExports, ACloseWhoseLastFlushFailsSaysWhy) {
    const uint64_t h = create("removed.vrld");
    ASSERT_NE(h, 0u);
    EXPECT_EQ(put(h, "a", "1"), 0);
    std::filesystem::remove(dir_ / "removed.vrld");
    tivra_db_close(h);
    EXPECT_EQ(last_error(), "WriteFile failed: " + (dir_ / "removed.vrld") + ": No such file or directory");

    const uint64_t unchanged = create("unchanged.vrld");
    ASSERT_NE(unchanged, 0u);
    EXPECT_EQ(tivra_db_open(u16(dir_ / "missing.vrld").c_str()), 0u);
    tivra_db_close(unchanged);
    EXPECT_EQ(last_error(), "");
}

TEST_F(DatabaseExports, HandlesAreNewForEveryOpenAndFailuresConsumeNone) {
    const uint64_t first = create("a.vrld");
    ASSERT_NE(first, 0u);
    EXPECT_EQ(open("missing.vrld"), 0u);
    const uint64_t second = create("b.vrld");
    EXPECT_EQ(second, first + 1);

    tivra_db_close(first);
    tivra_db_close(first);  // a second close does nothing
    EXPECT_EQ(tivra_db_flush(first), -1);
    const uint64_t reopened = open("a.vrld");  // the same file again: a new handle
    EXPECT_EQ(reopened, second + 1);
    tivra_db_close(second);
    tivra_db_close(reopened);
}

TEST_F(DatabaseExports, HandlesNotOpenAreRefusedWithoutEffect) {
    const uint64_t closed = create("c.vrld");
    tivra_db_close(closed);
    for (const uint64_t h : {uint64_t{0}, closed, uint64_t{999999}, UINT64_MAX}) {
        SCOPED_TRACE(h);
        uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        int size = -7;
        EXPECT_EQ(tivra_db_flush(h), -1);
        EXPECT_EQ(tivra_db_commit(h), -1);
        EXPECT_EQ(put(h, "k", "v"), -1);
        EXPECT_EQ(tivra_db_remove(h, bytes("k"), 1), -1);
        EXPECT_EQ(tivra_db_search(h, bytes("k"), 1, buffer, 4, &size), -1);
        EXPECT_EQ(size, -7);
        EXPECT_EQ(buffer[0], 0xEE);
        tivra_db_begin(h);
        tivra_db_rollback(h);
        tivra_db_close(h);
    }
}

TEST_F(DatabaseExports, SearchReportsTheSizeAndCopiesOnlyIntoABufferThatFits) {
    const uint64_t h = create("s.vrld");
    ASSERT_EQ(put(h, "k", "abc"), 0);
    struct Case {
        const char* name;
        int buffer_size;  // -1: no buffer
        bool want_size;
        std::string expected_buffer;
    };
    const Case cases[] = {
        {"size only", -1, true, ""},
        {"too small: untouched", 2, true, "\xEE\xEE"},
        {"exact", 3, true, "abc"},
        {"larger: the rest untouched", 6, true, "abc\xEE\xEE\xEE"},
        {"no size pointer", 3, false, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buffer(c.buffer_size < 0 ? 0 : static_cast<size_t>(c.buffer_size), 0xEE);
        int size = -7;
        ASSERT_EQ(tivra_db_search(h, bytes("k"), 1, c.buffer_size < 0 ? nullptr : buffer.data(),
                                  c.buffer_size < 0 ? 0 : c.buffer_size, c.want_size ? &size : nullptr),
                  0);
        EXPECT_EQ(size, c.want_size ? 3 : -7);
        EXPECT_EQ(std::string(buffer.begin(), buffer.end()), c.expected_buffer);
    }
    tivra_db_close(h);
}

TEST_F(DatabaseExports, RecordsAreBytesAndKeysAreUnique) {
    const uint64_t h = create("r.vrld");
    EXPECT_EQ(put(h, "k", "abc"), 0);
    EXPECT_EQ(put(h, "k", "zzz"), -1);  // no replace
    EXPECT_EQ(get(h, "k"), "abc");
    EXPECT_EQ(tivra_db_remove(h, bytes("k"), 1), 0);
    EXPECT_EQ(tivra_db_remove(h, bytes("k"), 1), -1);
    EXPECT_EQ(get(h, "k"), "<absent>");
    EXPECT_EQ(put(h, "k", "new"), 0);
    EXPECT_EQ(get(h, "k"), "new");

    // Zero bytes inside keys and values, and empty keys and values given as NULL.
    const std::string binary_key("\0\xFF\0", 3), binary_value("a\0b", 3);
    EXPECT_EQ(put(h, binary_key, binary_value), 0);
    EXPECT_EQ(tivra_db_insert(h, nullptr, 0, bytes("v"), 1), 0);
    EXPECT_EQ(tivra_db_insert(h, bytes("e"), 1, nullptr, 0), 0);
    tivra_db_close(h);

    const uint64_t again = open("r.vrld");
    EXPECT_EQ(get(again, binary_key), binary_value);
    EXPECT_EQ(get(again, ""), "v");
    int size = -7;
    EXPECT_EQ(tivra_db_search(again, nullptr, 0, nullptr, 0, &size), 0);
    EXPECT_EQ(size, 1);
    EXPECT_EQ(get(again, "e"), "");
    tivra_db_close(again);
}

TEST_F(DatabaseExports, BadArgumentsAreRefusedAndChangeNothing) {
    const uint64_t h = create("bad.vrld");
    const std::string value(4000, 'v');
    const std::string key56(56, 'k'), key57(57, 'q');
    EXPECT_EQ(put(h, key56, value), 0);  // 4056 bytes: the largest entry
    EXPECT_EQ(put(h, key57, value), -1);
    EXPECT_EQ(get(h, key57), "<absent>");

    const uint8_t* k = bytes("key");
    int size = -7;
    uint8_t buffer[8];
    EXPECT_EQ(tivra_db_insert(h, nullptr, 3, k, 3), -1);
    EXPECT_EQ(tivra_db_insert(h, k, 3, nullptr, 3), -1);
    EXPECT_EQ(tivra_db_insert(h, k, -1, k, 3), -1);
    EXPECT_EQ(tivra_db_insert(h, k, 3, k, -3), -1);
    EXPECT_EQ(tivra_db_insert(h, k, INT_MAX, k, INT_MAX), -1);  // the sum must not wrap
    EXPECT_EQ(tivra_db_insert(h, k, INT_MAX, k, INT_MIN), -1);
    EXPECT_EQ(tivra_db_remove(h, nullptr, 2), -1);
    EXPECT_EQ(tivra_db_remove(h, k, -2), -1);
    EXPECT_EQ(tivra_db_search(h, nullptr, 2, buffer, 8, &size), -1);
    EXPECT_EQ(tivra_db_search(h, k, -2, buffer, 8, &size), -1);
    EXPECT_EQ(tivra_db_search(h, bytes(key56), 56, buffer, -1, &size), -1);
    EXPECT_EQ(size, -7);
    EXPECT_EQ(tivra_db_create(nullptr), 0u);
    EXPECT_EQ(tivra_db_open(nullptr), 0u);
    const std::u16string empty;
    EXPECT_EQ(tivra_db_open(empty.c_str()), 0u);
    EXPECT_EQ(get(h, "key"), "<absent>");
    tivra_db_close(h);
}

TEST_F(DatabaseExports, TransactionsCommitAndRollBack) {
    const uint64_t h = create("t.vrld");
    ASSERT_EQ(put(h, "before", "1"), 0);

    tivra_db_begin(h);
    ASSERT_EQ(put(h, "rolled", "x"), 0);
    tivra_db_rollback(h);
    EXPECT_EQ(get(h, "rolled"), "<absent>");
    EXPECT_EQ(get(h, "before"), "1");

    tivra_db_begin(h);
    ASSERT_EQ(put(h, "committed", "y"), 0);
    EXPECT_EQ(tivra_db_commit(h), 0);
    tivra_db_rollback(h);  // no transaction any more: nothing happens
    EXPECT_EQ(get(h, "committed"), "y");

    // A flush inside a transaction writes nothing and fails; the transaction goes on.
    tivra_db_begin(h);
    ASSERT_EQ(put(h, "pending", "z"), 0);
    EXPECT_EQ(tivra_db_flush(h), -1);
    tivra_db_rollback(h);
    EXPECT_EQ(get(h, "pending"), "<absent>");
    EXPECT_EQ(tivra_db_flush(h), 0);

    // Closing inside a transaction rolls it back.
    tivra_db_begin(h);
    ASSERT_EQ(put(h, "open at close", "w"), 0);
    tivra_db_close(h);

    const uint64_t again = open("t.vrld");
    ASSERT_NE(again, 0u);
    EXPECT_EQ(get(again, "before"), "1");
    EXPECT_EQ(get(again, "committed"), "y");
    EXPECT_EQ(get(again, "rolled"), "<absent>");
    EXPECT_EQ(get(again, "pending"), "<absent>");
    EXPECT_EQ(get(again, "open at close"), "<absent>");
    tivra_db_close(again);
}

TEST_F(DatabaseExports, ChangesWithoutTransactionReachTheFileAtClose) {
    const uint64_t h = create("many.vrld");
    for (int i = 0; i < 600; ++i) {
        ASSERT_EQ(put(h, "key" + std::to_string(i), std::string(2000, static_cast<char>('a' + i % 26))), 0);
    }
    tivra_db_close(h);
    const uint64_t again = open("many.vrld");
    for (int i = 0; i < 600; i += 37) {
        EXPECT_EQ(get(again, "key" + std::to_string(i)), std::string(2000, static_cast<char>('a' + i % 26)));
    }
    tivra_db_close(again);
}

TEST_F(DatabaseExports, AnOpenFileIsLockedAgainstThisAndOtherProcesses) {
    const uint64_t h = create("locked.vrld");
    ASSERT_EQ(put(h, "k", "kept"), 0);
    ASSERT_EQ(tivra_db_flush(h), 0);
    const auto size_before = std::filesystem::file_size(dir_ / "locked.vrld");

    EXPECT_EQ(open("locked.vrld"), 0u);
    EXPECT_EQ(create("locked.vrld"), 0u);  // and it must not have emptied the file
    EXPECT_EQ(tivra::test::run_in_child([&] { return open("locked.vrld") == 0 && create("locked.vrld") == 0 ? 0 : 1; }), 0);
    EXPECT_EQ(std::filesystem::file_size(dir_ / "locked.vrld"), size_before);
    EXPECT_EQ(get(h, "k"), "kept");

    tivra_db_close(h);
    EXPECT_EQ(tivra::test::run_in_child([&] {
                  const uint64_t other = open("locked.vrld");
                  return other != 0 && get(other, "k") == "kept" ? 0 : 1;
              }),
              0);
}

TEST_F(DatabaseExports, Utf16PathsNameTheirFileAndLoneSurrogatesAreRefused) {
    const std::string name = "한글\xF0\x9F\x98\x80.vrld";  // Hangul and an emoji (a surrogate pair)
    const uint64_t h = create(name);
    ASSERT_NE(h, 0u);
    EXPECT_TRUE(std::filesystem::exists(dir_ / name));
    tivra_db_close(h);
    const uint64_t reopened = open(name);
    EXPECT_NE(reopened, 0u);
    tivra_db_close(reopened);

    const size_t before = files_in_dir();
    const std::u16string prefix = u16(dir_ / "x");
    for (const std::u16string& tail :
         {std::u16string(u"\xD800.vrld"), std::u16string(u"\xDC00.vrld"), std::u16string(u"a\xD83D")}) {
        const std::u16string path = prefix + tail;
        EXPECT_EQ(tivra_db_create(path.c_str()), 0u);
        EXPECT_EQ(tivra_db_open(path.c_str()), 0u);
        EXPECT_EQ(tivra_index_save(path.c_str()), -1);
        EXPECT_EQ(take(tivra_extract_text(path.c_str())), "");
    }
    EXPECT_EQ(files_in_dir(), before);
}

TEST_F(DatabaseExports, PathsThatAreNotDatabasesFailToOpen) {
    std::filesystem::create_directory(dir_ / "folder");
    dir_.write("empty.vrld", "");
    dir_.write("junk.vrld", std::string(4096, 'X'));
    for (const char* name : {"folder", "empty.vrld", "junk.vrld", "nodir/x.vrld"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(open(name), 0u);
    }
    EXPECT_EQ(create("folder"), 0u);
    EXPECT_EQ(create("nodir/x.vrld"), 0u);
    EXPECT_EQ(read_file_bytes(dir_ / "junk.vrld"), std::string(4096, 'X'));
}

// Damaged files through the exports: a leaf whose checksum fails makes the calls that reach it
// fail (-1) and is never written back, so an insert cannot make the damage permanent; a file in
// which a page is named twice (a checksum that holds) does not open.
TEST_F(DatabaseExports, DamagedPagesFailTheCallsThatReachThem) {
    auto key = [](int i) {
        std::string digits = std::to_string(i);
        return "k" + std::string(6 - digits.size(), '0') + digits;
    };
    auto value = [](int i) { return std::string(50 + i % 100, static_cast<char>('a' + i % 26)); };
    const uint64_t h = create("sound.vrld");
    ASSERT_NE(h, 0u);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(put(h, key(i), value(i)), 0);
    tivra_db_close(h);
    const std::string sound = read_file_bytes(dir_ / "sound.vrld");
    auto page = [](std::string& file, uint64_t id) { return reinterpret_cast<uint8_t*>(file.data() + id * 4096); };
    std::string copy = sound;
    const uint64_t root = load_u64(page(copy, 0) + 28);
    const uint64_t first_leaf = load_u64(page(copy, root) + 24);
    const uint64_t second_leaf = load_u64(page(copy, first_leaf) + 16);

    std::string stale = sound;
    store_u64(page(stale, second_leaf) + 16, 0);  // the checksum is left as it was
    dir_.write("stale.vrld", stale);
    const uint64_t s = open("stale.vrld");
    ASSERT_NE(s, 0u);
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string got = get(s, key(i));
        if (got == "<absent>") {
            ++refused;
            EXPECT_EQ(put(s, key(i) + "x", "new"), -1) << key(i);
        } else {
            EXPECT_EQ(got, value(i)) << key(i);
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_EQ(tivra_db_flush(s), 0);
    tivra_db_close(s);
    EXPECT_EQ(read_file_bytes(dir_ / "stale.vrld").substr(second_leaf * 4096, 4096), stale.substr(second_leaf * 4096, 4096));

    std::string twice = sound;
    store_u64(page(twice, root) + 16, first_leaf);  // the first child named again as the rightmost
    stamp_crc(page(twice, root));
    dir_.write("twice.vrld", twice);
    EXPECT_EQ(open("twice.vrld"), 0u);
    EXPECT_EQ(read_file_bytes(dir_ / "twice.vrld"), twice);
}

TEST(StringExports, FreeingNullDoesNothing) {
    tivra_free_string(nullptr);
}

}  // namespace
}  // namespace tivra::testing
