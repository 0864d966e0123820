// Bounded waits for tests. A test that waits for something another thread or process must do
// gives up after a limit, so a stuck test ends in seconds with a message and an exit code of its
// own instead of running into the CTest timeout.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tivra::testing {

// The limit for a wait that a healthy run passes in milliseconds, even on a loaded machine.
inline constexpr std::chrono::seconds kWaitLimit{30};

// Exit code of a test process that gave up on a wait it could not leave any other way.
inline constexpr int kStuckExitCode = 97;

// Polls `done` until it returns true or `limit` has passed; returns its last answer.
template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Ends the process at once, saying which wait never ended. For waits that leave threads behind
// which a failed assertion could not get past (a join, a held reply).
[[noreturn]] inline void end_stuck(const char* what) {
    std::fprintf(stderr, "stuck: %s did not happen within %lld s\n", what,
                 static_cast<long long>(kWaitLimit.count()));
    std::fflush(stderr);
    std::_Exit(kStuckExitCode);
}

// wait_until, ending the process through end_stuck when the wait runs out.
template <typename Done>
void wait_or_end(Done done, const char* what) {
    if (!wait_until(done)) end_stuck(what);
}

}  // namespace tivra::testing
