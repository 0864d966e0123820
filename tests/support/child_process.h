// Real child processes for tests that must see what another process, or a process that dies,
// leaves behind.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tivra::test {

// What run_in_child returns when it did not fork (the test has already failed with the reason),
// when the child did not end within its time and was killed, or when waiting for it failed.
inline constexpr int kChildRefused = -2;
inline constexpr int kChildKilled = -3;
inline constexpr int kChildWaitFailed = -4;

// Runs `body` in a forked copy of this process; the child ends with std::_Exit(exit code of
// body). Returns the child's exit code, -1 when it did not exit normally, kChildKilled when it
// was still running after `limit` (it is then killed and the test fails), kChildWaitFailed when
// waitpid failed (the test fails with the system's reason, e.g. "No child processes" for a child
// reaped elsewhere), or kChildRefused.
//
// A fork copies only the calling thread: a lock that another thread holds at that moment (the
// allocator's, say) stays held for ever in the child. So run_in_child refuses to fork, failing
// the test with the number of threads it saw, unless this is the only thread of the process.
// The thread sanitizer's runtime keeps a thread of its own, so forking tests are left out of the
// ThreadSanitizer suites: there run_in_child always refuses.
//
// `beside`, when given, runs on a thread of this process while the child runs; its argument
// becomes true once the child has ended, and run_in_child returns after `beside` does. That
// thread starts after the fork.
int run_in_child(const std::function<int()>& body,
                 const std::function<void(const std::atomic<bool>& child_ended)>& beside = {},
                 std::chrono::seconds limit = std::chrono::seconds(120));

// Waits for `pid`, a child this process forked, until `limit` has passed, then kills it. Returns
// its exit code, -1 when it did not exit normally, kChildKilled when it was killed or
// kChildWaitFailed (the test fails with the reason in both cases).
int wait_for_child(int pid, std::chrono::seconds limit = std::chrono::seconds(120));

// The number of threads this process runs now.
int running_threads();

// Starts a program (no shell) with its standard streams on /dev/null; returns its process id, or
// -1. Descriptors not marked close-on-exec are inherited, as with any spawned program.
int spawn_program(const std::vector<std::string>& argv);
// Kills and reaps a process started by spawn_program.
void stop_program(int pid);

}  // namespace tivra::test
