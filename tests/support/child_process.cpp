/*
 * Test helpers that run code in a forked child or start a separate program, and then wait on or
 * end them within a time limit. run_in_child forks only when the process has a single thread,
 * counted from /proc/self/task. It then waits through wait_for_child, which polls via wait_or_kill
 * and turns time-outs and wait failures into failed tests and the negative codes the header
 * declares. spawn_program and stop_program pair up: the first starts a program with its standard
 * streams on /dev/null, the second kills and reaps it.
 */
#include "tests/support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tivra::test {

namespace {

#if defined(__SANITIZE_THREAD__)
// True in builds that define __SANITIZE_THREAD__; run_in_child then always refuses.
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Waits for `pid` until `limit` has passed; then kills it. Returns its wait status, or -1 when it
// was killed, or -2 with the errno in `wait_error` when waitpid itself failed (ECHILD: the child
// was reaped elsewhere).
int wait_or_kill(pid_t pid, std::chrono::seconds limit, int& wait_error) {
    // Polls with WNOHANG every 2 ms instead of blocking, so the deadline can be checked, and
    // retries on EINTR. After SIGKILL, a blocking waitpid reaps the child so no zombie remains,
    // and the status is dropped in favour of -1.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) {
            wait_error = errno;
            return -2;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

int running_threads() {
    // One entry per thread, skipping . and ..; -1 when the folder cannot be opened, which
    // run_in_child treats as not being a single thread.
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int n = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(tasks);
    return n;
}

int run_in_child(const std::function<int()>& body,
                 const std::function<void(const std::atomic<bool>& child_ended)>& beside,
                 std::chrono::seconds limit) {
    if (kThreadSanitizer) {
        ADD_FAILURE() << "run_in_child does not fork under the thread sanitizer, whose runtime runs a "
                         "thread of its own; keep forking tests out of the ThreadSanitizer suites";
        return kChildRefused;
    }
    // A thread that was just joined can still be listed for a moment after the join returns.
    int threads = running_threads();
    // Rechecks for up to about a second (100 × 10 ms) so a just-joined thread can drop out of the
    // listing.
    for (int i = 0; i < 100 && threads != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        threads = running_threads();
    }
    if (threads != 1) {
        ADD_FAILURE() << "run_in_child refuses to fork while this process runs " << threads
                      << " threads: a lock another thread holds at the fork stays held in the child. "
                         "Start the test's threads (servers, workers) inside the child instead.";
        return kChildRefused;
    }
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    // _Exit skips atexit handlers, static destructors and stdio flushing, so nothing copied from
    // the parent runs or is written twice.
    if (pid == 0) std::_Exit(body());
    std::atomic<bool> ended{false};
    std::thread companion;
    // The companion starts only after the fork, so it never counts against the check above. It
    // holds `ended` by reference and is joined before that local goes away.
    if (beside) companion = std::thread([&] { beside(ended); });
    const int code = wait_for_child(pid, limit);
    // Set once the wait returns, whatever its outcome, so `beside` can finish; run_in_child
    // returns only after it does.
    ended.store(true);
    if (companion.joinable()) companion.join();
    return code;
}

int wait_for_child(int pid, std::chrono::seconds limit) {
    int wait_error = 0;
    const int status = wait_or_kill(pid, limit, wait_error);
    if (status == -2) {
        ADD_FAILURE() << "waiting for the child process failed: " << std::strerror(wait_error);
        return kChildWaitFailed;
    }
    if (status < 0) {
        ADD_FAILURE() << "the child process was still running after " << limit.count() << " s and was killed";
        return kChildKilled;
    }
    // A child ended by a signal yields -1; a normal exit yields its code, 0 to 255.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int spawn_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 0, 1 and 2 are each opened on /dev/null in the child, so the program's output
    // stays out of the test log.
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0]; its error code is not passed on, only -1.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void stop_program(int pid) {
    // Ignores ids of 0 or below, which includes the -1 that spawn_program returns on failure.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace tivra::test
