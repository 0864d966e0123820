/*
 * Tests EditHistory: its undo and redo stacks over ICommand objects, the EditEvent records it
 * appends on each execute, undo and redo, and the text log it loads and saves. FakeCommand only
 * appends to a shared trace string, so the order of calls can be checked. The fixture gives each
 * test its own temporary folder and log path. The log is a line "EDIT_LOG", a record count, then
 * one tab-separated timestamp, action and description per line. The tests cover its parsing
 * limits, CRLF handling, line breaks in descriptions and special files under the log's name.
 */
#include "document/edit_history.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/support/files.h"

namespace tivra {
namespace {

// A command that only records what happened to it.
class FakeCommand : public ICommand {
public:
    // trace is not owned; it must outlive the command, which the fixture's member trace does.
    FakeCommand(std::string name, std::string* trace) : name_(std::move(name)), trace_(trace) {}
    // "+" marks an execute and "-" an undo, so a whole sequence reads as one string such as
    // "+A+B-B".
    void execute() override { *trace_ += "+" + name_; }
    void undo() override { *trace_ += "-" + name_; }
    std::string name() override { return name_; }

private:
    std::string name_;
    std::string* trace_;
};

class EditHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name joins the process id with the test name, so separate tests and runs do
        // not share a log file.
        dir_ = std::filesystem::temp_directory_path() /
               ("edit_history_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        path_ = (dir_ / "edit_history.log").string();
    }
    // remove_all deletes the folder along with any log, FIFO, symlink or folder a test left in it.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The history takes ownership of each command through the unique_ptr.
    void exec(const std::string& name) { history.execute(std::make_unique<FakeCommand>(name, &trace)); }
    // Binary mode sends the exact bytes, including any CR, to the file.
    void write_file(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
    std::string read_file() {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Loads `bytes` into a history that already holds one event; returns whether it loaded.
    bool load(const std::string& bytes) {
        write_file(bytes);
        return history.load_log(path_);
    }

    std::filesystem::path dir_;
    std::string path_;
    std::string trace;
    EditHistory history;
};

TEST_F(EditHistoryTest, UndoRedoStacksAndEvents) {
    EXPECT_FALSE(history.undo());
    EXPECT_FALSE(history.redo());
    EXPECT_EQ(history.undo_name(), "");
    EXPECT_TRUE(history.events().empty());

    exec("A");
    exec("B");
    EXPECT_TRUE(history.undo());
    EXPECT_EQ(history.redo_name(), "B");
    exec("C");  // drops B from the redo stack
    EXPECT_FALSE(history.redo());
    EXPECT_EQ(history.undo_name(), "C");
    // The two undos take back C and then A, leaving nothing to undo; redo then runs A again.
    EXPECT_TRUE(history.undo());
    EXPECT_TRUE(history.undo());
    EXPECT_FALSE(history.can_undo());
    EXPECT_TRUE(history.redo());
    // Each pair in the trace is one call, in order; the redo of A shows as a second "+A", since
    // redo calls execute.
    EXPECT_EQ(trace, "+A+B-B+C-C-A+A");

    // Each successful call adds one event whose action is "execute", "undo" or "redo" and whose
    // description is the command name; the failed undo and redo at the start add nothing.
    std::vector<std::pair<std::string, std::string>> events;
    for (const EditEvent& e : history.events()) events.emplace_back(e.action, e.description);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"execute", "A"}, {"execute", "B"}, {"undo", "B"}, {"execute", "C"},
        {"undo", "C"},    {"undo", "A"},    {"redo", "A"},
    };
    EXPECT_EQ(events, expected);

    history.clear();
    EXPECT_FALSE(history.can_undo());
    EXPECT_FALSE(history.can_redo());
    EXPECT_EQ(history.events().size(), 7u);  // clear keeps the events
}

TEST_F(EditHistoryTest, EventListIsTrimmedToNewest5001) {
    // After 10001 executes, only the newest 5001 events remain, so the oldest kept is "5000" and
    // the newest is "10000".
    for (int i = 0; i < 10001; ++i) exec(std::to_string(i));
    ASSERT_EQ(history.events().size(), 5001u);
    EXPECT_EQ(history.events().front().description, "5000");
    EXPECT_EQ(history.events().back().description, "10000");
}

TEST_F(EditHistoryTest, FormatLogShowsTheLastEventsInLocalTime) {
    // TZ is set to UTC so that local time equals UTC and the clock text is fixed; the old value is
    // restored afterwards for other tests.
    const char* old_tz = getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "UTC", 1);
    tzset();
    // Timestamps are milliseconds: 3723000 ms is 3723 s, or 1 h 2 min 3 s, shown as 01:02:03.
    // 3723999 drops its 999 ms and shows the same second, and 0 shows 00:00:00.
    write_file(
        "EDIT_LOG\n3\n3723000\texecute\tInsert text\n3723999\tundo\tInsert text\n0\tredo\tNew paragraph\n");
    ASSERT_TRUE(history.load_log(path_));
    // Each line is the time, then "[Undo]", "[Redo]" or blanks of the same width for an execute,
    // then the description. format_log(n) keeps the newest n, so 1 gives only the redo line and 0
    // gives nothing.
    EXPECT_EQ(history.format_log(50),
              "01:02:03         Insert text\n"
              "01:02:03  [Undo] Insert text\n"
              "00:00:00  [Redo] New paragraph\n");
    EXPECT_EQ(history.format_log(1), "00:00:00  [Redo] New paragraph\n");
    EXPECT_EQ(history.format_log(0), "");
    if (old_tz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();

    // With 3 loaded and 60 executed events, 63 are available, and format_log(50) still returns
    // just 50 lines.
    for (int i = 0; i < 60; ++i) exec("x");
    std::string text = history.format_log(50);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50);
}

TEST_F(EditHistoryTest, SaveWritesCrLfLinesAndRoundTrips) {
    // The description "A\tB" holds a tab; only the first two tabs split a record, so the rest
    // stays in the description.
    write_file("EDIT_LOG\n2\n1700000000000\texecute\tInsert text\n5\tundo\tA\tB\n");
    ASSERT_TRUE(history.load_log(path_));
    ASSERT_TRUE(history.save_log(path_));
    // Save writes CRLF line ends even though the loaded file used LF, and writes the 13-digit
    // timestamp back unchanged.
    EXPECT_EQ(read_file(), "EDIT_LOG\r\n2\r\n1700000000000\texecute\tInsert text\r\n5\tundo\tA\tB\r\n");

    EditHistory again;
    ASSERT_TRUE(again.load_log(path_));
    ASSERT_EQ(again.events().size(), 2u);
    EXPECT_EQ(again.events()[0].timestamp_ms, 1700000000000u);
    EXPECT_EQ(again.events()[1].description, "A\tB");  // no CR left behind, TAB kept
    // A second save of the reloaded history gives the same bytes, so load and save round-trip.
    ASSERT_TRUE(again.save_log(path_));
    EXPECT_EQ(read_file(), "EDIT_LOG\r\n2\r\n1700000000000\texecute\tInsert text\r\n5\tundo\tA\tB\r\n");

    // Save does not create missing folders; it fails instead.
    EXPECT_FALSE(history.save_log((dir_ / "missing" / "edit_history.log").string()));
}

// A FIFO, a device or a folder under the log's name is never waited on: a load takes it for
// a missing log and a save fails, without reading from it or writing into it.
TEST_F(EditHistoryTest, SpecialFilesAreNeitherReadNorWritten) {
    // What a reader that waited on the FIFO would get from a writer.
    const std::string planted = "EDIT_LOG\r\n1\r\n5\texecute\tplanted\r\n";
    // Each case puts a different kind of special file at the log path: a FIFO, a folder, or a
    // symlink to /dev/null.
    const struct {
        const char* kind;
        std::function<void()> make;
    } cases[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }},
        {"folder", [&] { std::filesystem::create_directory(path_); }},
        {"device", [&] { std::filesystem::create_symlink("/dev/null", path_); }},
    };
    // One event is recorded first, so a failed load can be seen to keep the existing events.
    exec("kept");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        c.make();
        const bool fifo = std::string(c.kind) == "fifo";
        bool loaded = true;
        const auto load = [&] { loaded = history.load_log(path_); };
        // For the FIFO, the load runs through run_releasing_fifo with the planted records; it must
        // still fail, and none of those records may show up as events.
        fifo ? tivra::testing::run_releasing_fifo(path_, load, planted) : load();
        EXPECT_FALSE(loaded);
        ASSERT_EQ(history.events().size(), 1u);
        EXPECT_EQ(history.events()[0].description, "kept");

        bool saved = true;
        const auto save = [&] { saved = history.save_log(path_); };
        std::string written;
        if (fifo) {
            // For the FIFO, written holds what run_draining_fifo returns, which must be empty:
            // nothing may go into the FIFO.
            written = tivra::testing::run_draining_fifo(path_, save);
        } else {
            save();
        }
        EXPECT_FALSE(saved);
        EXPECT_EQ(written, "");
        // symlink_status looks at the path itself, so this proves the FIFO, folder or symlink is
        // still there and was not replaced by a regular file.
        EXPECT_EQ(std::filesystem::symlink_status(path_).type(), fifo ? std::filesystem::file_type::fifo
                                                                 : std::string(c.kind) == "folder"
                                                                     ? std::filesystem::file_type::directory
                                                                     : std::filesystem::file_type::symlink);
        // Each case removes its special file so the next one starts from a free path.
        std::filesystem::remove(path_);
    }
}

TEST_F(EditHistoryTest, LineBreaksInFieldsCannotForgeRecords) {
    write_file("EDIT_LOG\n1\n7\tex\tdesc\n");
    ASSERT_TRUE(history.load_log(path_));
    // The description holds a CR and an LF; written as they are, they would end the record early
    // and start a forged one.
    exec("two\r\nlines");
    ASSERT_TRUE(history.save_log(path_));
    EditHistory again;
    ASSERT_TRUE(again.load_log(path_));
    ASSERT_EQ(again.events().size(), 2u);
    // Each line-break byte becomes one space, so "two\r\nlines" comes back as "two  lines" and the
    // count stays 2.
    EXPECT_EQ(again.events()[1].description, "two  lines");
}

TEST_F(EditHistoryTest, LoadAcceptsAndRejectsFiles) {
    // The count line accepts leading blanks, a sign and trailing junk: " \t+2x" reads as 2, so the
    // third record is not read. -1 reads to the end, while a count that does not fit in 32 bits,
    // either sign, rejects the file. Counted lines that are malformed are skipped but still used
    // up: of count 4, only "12x\ta\tc" parses, and the fifth line is never read. A timestamp of
    // 2^64 drops its line, while UINT64_MAX is kept.
    struct Case {
        const char* name;
        std::string file;
        bool ok;
        std::vector<std::string> descriptions;  // after the load (the old event when it failed)
    } cases[] = {
        {"magic with space", "EDIT_LOG \n1\n1\ta\tb\n", false, {"old"}},
        {"no magic", "LOG\n1\n1\ta\tb\n", false, {"old"}},
        {"empty file", "", false, {"old"}},
        {"count not a number", "EDIT_LOG\nabc\n", false, {"old"}},
        {"count past 32 bits", "EDIT_LOG\n4294967296\n1\ta\tb\n", false, {"old"}},
        {"minus wraps past 32 bits", "EDIT_LOG\n-4294967296\n1\ta\tb\n", false, {"old"}},
        {"count missing", "EDIT_LOG\n", false, {"old"}},
        {"count zero", "EDIT_LOG\n0\n1\ta\tb\n", true, {}},
        {"count with blanks and sign", "EDIT_LOG\n \t+2x\n1\ta\tb\n2\ta\tc\n3\ta\td\n", true, {"b", "c"}},
        {"minus one reads to the end", "EDIT_LOG\n-1\n1\ta\tb\n2\ta\tc\n", true, {"b", "c"}},
        {"count near the limit", "EDIT_LOG\n4294967290\n1\ta\tb\n", true, {"b"}},
        {"fewer lines than counted", "EDIT_LOG\n3\n1\ta\tb\n2\ta\tc\n", true, {"b", "c"}},
        {"malformed lines skipped but counted",
         "EDIT_LOG\n4\nno tabs\nx12\ta\tb\n12x\ta\tc\n13\tonly one tab\n14\ta\td\n",
         true,
         {"c"}},
        {"timestamp past 64 bits",
         "EDIT_LOG\n2\n18446744073709551616\ta\tb\n18446744073709551615\ta\tc\n",
         true,
         {"c"}},
        {"crlf file", "EDIT_LOG\r\n2\r\n1\ta\tb\r\n2\ta\t\r\n", true, {"b", ""}},
    };
    for (const Case& c : cases) {
        EditHistory h;
        // Every case starts from a history loaded with the single event "old". A rejected file
        // leaves "old" in place; an accepted one replaces the events with what it read.
        write_file("EDIT_LOG\n1\n99\texecute\told\n");
        ASSERT_TRUE(h.load_log(path_));
        write_file(c.file);
        EXPECT_EQ(h.load_log(path_), c.ok) << c.name;
        std::vector<std::string> got;
        for (const EditEvent& e : h.events()) got.push_back(e.description);
        EXPECT_EQ(got, c.descriptions) << c.name;
    }
    // A path with no file fails to load.
    EXPECT_FALSE(history.load_log((dir_ / "absent.log").string()));
}

TEST_F(EditHistoryTest, LoadParsesFieldsAndKeepsStacks) {
    exec("A");
    // "12x" parses as 12, an action other than execute, undo or redo is kept as it is, and an
    // empty description is allowed.
    ASSERT_TRUE(load("EDIT_LOG\n2\n12x\tredo\tNew paragraph\n18446744073709551615\tweird\t\n"));
    ASSERT_EQ(history.events().size(), 2u);
    EXPECT_EQ(history.events()[0].timestamp_ms, 12u);
    EXPECT_EQ(history.events()[0].action, "redo");
    EXPECT_EQ(history.events()[1].timestamp_ms, UINT64_MAX);
    EXPECT_EQ(history.events()[1].action, "weird");
    EXPECT_EQ(history.events()[1].description, "");
    // Loading replaces only the events; the undo stack holding A survives.
    EXPECT_TRUE(history.can_undo());
}

TEST_F(EditHistoryTest, LoadKeepsOnlyTheNewest10000Events) {
    std::string file = "EDIT_LOG\n25000\n";
    // 25000 records, numbered 0 to 24999 in both timestamp and description.
    for (int i = 0; i < 25000; ++i) file += std::to_string(i) + "\texecute\t" + std::to_string(i) + "\n";
    ASSERT_TRUE(load(file));
    // Loading keeps the newest 10000, records 15000 through 24999.
    ASSERT_EQ(history.events().size(), 10000u);
    EXPECT_EQ(history.events().front().description, "15000");
    EXPECT_EQ(history.events().back().description, "24999");
    // The next execute trims the list down to 5001, the smaller cap applied when executing.
    exec("next");
    EXPECT_EQ(history.events().size(), 5001u);
}

}  // namespace
}  // namespace tivra
