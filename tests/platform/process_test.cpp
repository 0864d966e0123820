// Real child processes started through the process layer: what they inherit, their
// session, a missing program's error, no zombie left, and the first-line reader's
// outcomes and time limit.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace tivra {
namespace {

namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
protected:
    // A random suffix keeps each test's folder apart; the destructor removes it together with
    // every script and output file written there.
    ProcessTest()
        : dir_(fs::temp_directory_path() / ("quorvel_process_" + std::to_string(std::random_device{}()))) {
        fs::create_directories(dir_);
    }
    ~ProcessTest() override { fs::remove_all(dir_); }

    // Waits until `path` holds a complete line, up to 5 seconds.
    static std::string wait_for_line(const fs::path& path) {
        // 500 tries of 10 ms make the 5 seconds; only text ending in a newline counts, so a line
        // still being written is not taken, and an empty string means the time ran out.
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(path);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!text.empty() && text.back() == '\n') return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }

    // Children of this process that are zombies.
    static int zombie_children() {
        int count = 0;
        const std::string self = std::to_string(::getpid());
        for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
            std::ifstream in(entry.path() / "stat");
            std::string stat;
            if (!std::getline(in, stat)) continue;
            // A stat line reads like "123 (sh) Z 456 ..."; the name in parentheses may hold spaces
            // or ')', so the last ')' is the anchor: here close is 7, the state is at 9 and the
            // parent id starts at 11.
            const size_t close = stat.rfind(')');
            // Entries that are not processes have no stat file and are skipped, as are lines too
            // short to hold a state and a parent id.
            if (close == std::string::npos || close + 4 > stat.size()) continue;
            const char state = stat[close + 2];
            const std::string rest = stat.substr(close + 4);
            const std::string ppid = rest.substr(0, rest.find(' '));
            if (state == 'Z' && ppid == self) ++count;
        }
        return count;
    }

    // Polls every 10 ms until the bound and checks once more at the end, because a child may be
    // reaped a little after it exits.
    static bool no_zombie_within(std::chrono::milliseconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            if (zombie_children() == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return zombie_children() == 0;
    }

    fs::path script(const std::string& name, const std::string& body) {
        const fs::path path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        // Execute permission lets the script be started directly through its #!/bin/sh line.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    fs::path dir_;
};

TEST_F(ProcessTest, DetachedChildInheritsNoDescriptorAndLeadsItsOwnSession) {
    // A descriptor without close-on-exec, as a library might leave one.
    const int leaked = ::dup2(::open("/dev/null", O_RDONLY), 57);
    ASSERT_EQ(leaked, 57);
    const fs::path out = dir_ / "out.txt";
    // With sh -c the argument after the script becomes $0, so the output path arrives there; the
    // script writes its pid, its session id (field 6 of its stat), whether descriptor 57 is open,
    // and its working directory.
    const ProcessStart start = start_detached(
        {"/bin/sh", "-c",
         "s=$(cut -d' ' -f6 /proc/$$/stat); f=closed; [ -e /proc/$$/fd/57 ] && f=open; "
         "w=$(pwd); echo \"$$ $s $f $w\" > \"$0\"",
         out.string()},
        dir_.string());
    ::close(leaked);
    ASSERT_TRUE(start.started);
    EXPECT_EQ(start.error_number, 0);

    const std::string line = wait_for_line(out);
    ASSERT_FALSE(line.empty());
    std::istringstream fields(line);
    std::string pid, sid, fd57, cwd;
    fields >> pid >> sid >> fd57 >> cwd;
    EXPECT_EQ(sid, pid) << "the child leads a new session";
    EXPECT_EQ(fd57, "closed");
    // Both sides are made canonical because the temporary folder may be reached through a link.
    EXPECT_EQ(fs::canonical(cwd), fs::canonical(dir_));
    EXPECT_TRUE(no_zombie_within(std::chrono::seconds(5)));
}

TEST_F(ProcessTest, StartFailuresReportTheirErrorNumber) {
    const ProcessStart missing = start_detached({"quorvel-no-such-program-xyz"});
    EXPECT_FALSE(missing.started);
    EXPECT_EQ(missing.error_number, ENOENT);

    // An empty argument list is refused with EINVAL instead of starting anything.
    const ProcessStart empty = start_detached({});
    EXPECT_FALSE(empty.started);
    EXPECT_EQ(empty.error_number, EINVAL);

    const FirstLine line = read_first_line({"quorvel-no-such-program-xyz"}, 511, 1000);
    EXPECT_EQ(line.outcome, FirstLine::Outcome::CannotStart);
    EXPECT_EQ(line.error_number, ENOENT);
}

TEST_F(ProcessTest, FirstLineOutcomes) {
    struct Case {
        const char* name;
        std::string body;
        size_t max_bytes;
        FirstLine::Outcome outcome;
        std::string line;
    };
    // Line means some stdout arrived, whatever the exit status; Failed means none did, and stderr
    // never counts. The newline is kept when present, only the first line is read, and a max_bytes
    // of 4 cuts "0123456789" to "0123".
    const Case cases[] = {
        {"good", "echo 'NVIDIA RTX A2000, 512, 6138, 3, 41'; echo second", 511, FirstLine::Outcome::Line,
         "NVIDIA RTX A2000, 512, 6138, 3, 41\n"},
        {"failing_with_line", "echo 'No devices were found'; exit 9", 511, FirstLine::Outcome::Line,
         "No devices were found\n"},
        {"no_line_end", "printf 'abc'", 511, FirstLine::Outcome::Line, "abc"},
        {"silent_failure", "exit 1", 511, FirstLine::Outcome::Failed, ""},
        {"cut_long_line", "echo 0123456789", 4, FirstLine::Outcome::Line, "0123"},
        {"stderr_only", "echo oops >&2; exit 1", 511, FirstLine::Outcome::Failed, ""},
    };
    for (const Case& c : cases) {
        const fs::path path = script(c.name, c.body);
        const FirstLine got = read_first_line({path.string()}, c.max_bytes, 5000);
        EXPECT_EQ(got.outcome, c.outcome) << c.name;
        EXPECT_EQ(got.line, c.line) << c.name;
    }
    EXPECT_TRUE(no_zombie_within(std::chrono::seconds(5)));
}

TEST_F(ProcessTest, FirstLineKillsAChildThatOutlivesItsTimeLimit) {
    // The child and the grandchild it starts both hang; the whole session is killed.
    const fs::path hang = script("hang", "sleep 60 & sleep 60");
    const auto begin = std::chrono::steady_clock::now();
    // The 10 s bound, far below the 60 s sleeps, shows the reader gives up at its 300 ms limit.
    const FirstLine silent = read_first_line({hang.string()}, 511, 300);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_EQ(silent.outcome, FirstLine::Outcome::Failed);

    const fs::path slow = script("slow", "echo 'GPU, 1, 2, 3, 4'; sleep 60");
    // A line already read is returned as Line even though the child is still sleeping, and the
    // check after shows the child was not left as a zombie.
    const FirstLine early = read_first_line({slow.string()}, 511, 300);
    EXPECT_EQ(early.outcome, FirstLine::Outcome::Line);
    EXPECT_EQ(early.line, "GPU, 1, 2, 3, 4\n");
    EXPECT_TRUE(no_zombie_within(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tivra
