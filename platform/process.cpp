#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace tivra {

namespace {

// The C argument vector over `argv`'s strings (valid while `argv` lives).
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const std::string& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
    out.push_back(nullptr);
    return out;
}

// Spawn attributes and file actions shared by both kinds of start: a new session,
// default signal handling and mask, stdin and stderr on /dev/null, stdout on
// `stdout_fd` (or /dev/null when -1), every descriptor above 2 closed.
class SpawnSetup {
public:
    SpawnSetup(int stdout_fd, const std::string& working_dir) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
        ok_ = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0;
        if (stdout_fd >= 0) {
            ok_ = ok_ && posix_spawn_file_actions_adddup2(&actions_, stdout_fd, 1) == 0;
        } else {
            ok_ = ok_ && posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0;
        }
        ok_ = ok_ && posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0;
        ok_ = ok_ && posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
        if (!working_dir.empty()) {
            ok_ = ok_ && posix_spawn_file_actions_addchdir_np(&actions_, working_dir.c_str()) == 0;
        }
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigfillset(&defaults);
        ok_ = ok_ && posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
              posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
              posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                   POSIX_SPAWN_SETSIGDEF) == 0;
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // The child's pid, or the negated error number.
    pid_t spawn(const std::vector<std::string>& argv) {
        if (argv.empty() || argv.front().empty()) return -EINVAL;
        if (!ok_) return -ENOMEM;
        std::vector<char*> args = c_argv(argv);
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), environ);
        return rc == 0 ? pid : -rc;
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    bool ok_ = false;
};

pid_t wait_retrying(pid_t pid, int* status, int flags) {
    for (;;) {
        const pid_t r = ::waitpid(pid, status, flags);
        if (r >= 0 || errno != EINTR) return r;
    }
}

}  // namespace

ProcessStart start_detached(const std::vector<std::string>& argv, const std::string& working_dir) {
    SpawnSetup setup(-1, working_dir);
    const pid_t pid = setup.spawn(argv);
    if (pid < 0) return ProcessStart{false, static_cast<int>(-pid)};
    // Nothing waits for the child's result, but someone must collect its exit status or
    // it stays a zombie until the program ends. A thread per started service does that.
    try {
        std::thread([pid] {
            int status = 0;
            wait_retrying(pid, &status, 0);
        }).detach();
    } catch (...) {
        // No thread: the child is reaped when the program ends.
    }
    return ProcessStart{true, 0};
}

FirstLine read_first_line(const std::vector<std::string>& argv, size_t max_bytes, uint32_t timeout_ms) {
    FirstLine result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.outcome = FirstLine::Outcome::CannotStart;
        result.error_number = errno;
        return result;
    }
    pid_t pid;
    {
        SpawnSetup setup(fds[1], "");
        pid = setup.spawn(argv);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        result.outcome = FirstLine::Outcome::CannotStart;
        result.error_number = static_cast<int>(-pid);
        return result;
    }

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    auto remaining_ms = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    };

    bool got_line_end = false;
    bool timed_out = false;
    while (!got_line_end && result.line.size() < max_bytes) {
        pollfd pfd{fds[0], POLLIN, 0};
        const int ready = ::poll(&pfd, 1, remaining_ms());
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        char c;
        const ssize_t n = ::read(fds[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of output
        result.line.push_back(c);
        got_line_end = c == '\n';
    }
    ::close(fds[0]);  // a child still writing gets SIGPIPE

    int status = 0;
    while (!timed_out && wait_retrying(pid, &status, WNOHANG) == 0) {
        if (remaining_ms() == 0) {
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (timed_out) {
        ::kill(-pid, SIGKILL);  // the child leads its own session and process group
        ::kill(pid, SIGKILL);
        wait_retrying(pid, &status, 0);
    }
    result.outcome = result.line.empty() ? FirstLine::Outcome::Failed : FirstLine::Outcome::Line;
    return result;
}

}  // namespace tivra
