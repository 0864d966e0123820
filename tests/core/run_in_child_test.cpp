// The child-process helper that the crash and lock tests rely on: it never forks beside a
// running thread, and a child that cannot finish is killed instead of holding the run.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/child_process.h"

namespace tivra::test {
namespace {

TEST(RunInChild, RefusesToForkBesideAnotherThreadAndKillsAChildPastItsLimit) {
    EXPECT_EQ(run_in_child([] { return 7; }), 7);

    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    int refused = 0;
    EXPECT_NONFATAL_FAILURE(refused = run_in_child([] { return 0; }), "runs 2 threads");
    EXPECT_EQ(refused, kChildRefused);
    stop.store(true);
    other.join();

    int killed = 0;
    EXPECT_NONFATAL_FAILURE(killed = run_in_child(
                                [] {
                                    ::pause();
                                    return 0;
                                },
                                {}, std::chrono::seconds(1)),
                            "was killed");
    EXPECT_EQ(killed, kChildKilled);
}

// A child that is reaped elsewhere (here by the system, with SIGCHLD ignored) is reported with
// the error of the failed wait, not as a child still running that was killed.
TEST(RunInChild, AFailedWaitIsReportedWithItsError) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    int lost = 0;
    EXPECT_NONFATAL_FAILURE(lost = run_in_child([] { return 0; }, {}, std::chrono::seconds(30)),
                            "waiting for the child process failed: No child processes");
    ASSERT_EQ(::sigaction(SIGCHLD, &previous, nullptr), 0);
    EXPECT_EQ(lost, kChildWaitFailed);
}

}  // namespace
}  // namespace tivra::test
