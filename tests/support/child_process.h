// Real child processes for tests that must see what another process, or a process that dies,
// leaves behind.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace tivra::test {

// Runs `body` in a forked copy of this process; the child ends with std::_Exit(exit code of
// body). Returns the child's exit code, or -1 when it did not exit normally.
//
// `beside`, when given, runs on a thread of this process while the child runs; its argument
// becomes true once the child has ended, and run_in_child returns after `beside` does. The
// thread starts after the fork: a thread that held a lock (the allocator's, say) at the moment
// of the fork would leave that lock held for ever in the child.
int run_in_child(const std::function<int()>& body,
                 const std::function<void(const std::atomic<bool>& child_ended)>& beside = {});

// Starts a program (no shell) with its standard streams on /dev/null; returns its process id, or
// -1. Descriptors not marked close-on-exec are inherited, as with any spawned program.
int spawn_program(const std::vector<std::string>& argv);
// Kills and reaps a process started by spawn_program.
void stop_program(int pid);

}  // namespace tivra::test
