#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace tivra::test {

int run_in_child(const std::function<int()>& body,
                 const std::function<void(const std::atomic<bool>& child_ended)>& beside) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) std::_Exit(body());
    std::atomic<bool> ended{false};
    std::thread companion;
    if (beside) companion = std::thread([&] { beside(ended); });
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    ended.store(true);
    if (companion.joinable()) companion.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int spawn_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

void stop_program(int pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace tivra::test
