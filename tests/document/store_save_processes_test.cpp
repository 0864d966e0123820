// Saves of one document by several processes at once, on the real file system.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "document/document_save.h"
#include "document/document_store.h"
#include "tests/document/store_fixtures.h"
#include "tests/support/child_process.h"

namespace tivra {
namespace {

namespace fs = std::filesystem;
using store_test::sample_document;
using store_test::ScratchDir;

constexpr int kProcesses = 6;
constexpr int kSavesEach = 40;

// Runs kProcesses savers of `path` at once, each saving kSavesEach times and writing one line per
// save into "<reports>/<n>": "ok", or the error. 0 when every saver ended by itself in time.
int run_savers(const fs::path& path, const fs::path& reports) {
    std::vector<pid_t> savers;
    for (int n = 0; n < kProcesses; ++n) {
        const pid_t pid = ::fork();
        if (pid < 0) break;
        if (pid == 0) {
            std::ofstream out(reports / std::to_string(n));
            for (int i = 0; i < kSavesEach; ++i) {
                const Status saved = save_document_file(path, sample_document("saver " + std::to_string(n)));
                out << (saved ? std::string("ok") : saved.error().message) << "\n";
            }
            out.close();
            std::_Exit(0);
        }
        savers.push_back(pid);
    }
    int result = static_cast<int>(savers.size()) == kProcesses ? 0 : 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!savers.empty()) {
        for (auto it = savers.begin(); it != savers.end();) {
            int status = 0;
            const pid_t done = ::waitpid(*it, &status, WNOHANG);
            if (done == 0) {
                ++it;
                continue;
            }
            if (done < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) result = 2;
            it = savers.erase(it);
        }
        if (savers.empty()) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            for (const pid_t pid : savers) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            return 3;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return result;
}

// Every save either completes or is refused because another process holds the document at that
// moment: no save fails because another save's cleanup of leftovers took or removed its
// temporary, and none leaves anything behind.
TEST(DocumentStoreSaveProcesses, ConcurrentSavesFailOnlyWithTheTargetsLockRefusal) {
    ScratchDir dir;
    ScratchDir reports;
    const fs::path path = dir / "doc.vrld";
    ASSERT_TRUE(save_document_file(path, sample_document("first")));

    // The savers are forked from a child, which runs one thread as this test process does.
    ASSERT_EQ(test::run_in_child([&] { return run_savers(path, reports.path()); }), 0);

    const std::string refusal = "File is already locked by another process: " + path.string();
    std::map<std::string, int> outcomes;
    int lines = 0;
    for (int n = 0; n < kProcesses; ++n) {
        std::ifstream in(reports / std::to_string(n));
        for (std::string line; std::getline(in, line); ++lines)
            ++outcomes[line == refusal ? "refused" : line];
    }
    EXPECT_EQ(lines, kProcesses * kSavesEach);
    EXPECT_GT(outcomes["ok"], 0);
    for (const auto& [outcome, count] : outcomes)
        EXPECT_TRUE(outcome == "ok" || outcome == "refused") << count << " x " << outcome;

    auto loaded = load_document_file(path);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_NE(loaded->metadata().title.find(" saver "), std::string::npos) << loaded->metadata().title;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"doc.vrld"});
}

}  // namespace
}  // namespace tivra
