// The embedding service (tools/embedding_server/server.py) as a child process on a free
// port of 127.0.0.1, for tests and benchmarks. Header-only so that benchmarks, which do
// not link the test support library, can use it too.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace tivra::testing {

class EmbeddingServiceProcess {
public:
    // Starts `python3 <script> --port 0 --model all-MiniLM-L6-v2` and reads its first line,
    // "listening 127.0.0.1:<port> model=<backend>", waiting at most 60 s for it. url() stays
    // empty when it did not start. The program is spawned, not forked: a fork beside a running
    // thread would copy that thread's held locks into a child that then waits on them for ever.
    explicit EmbeddingServiceProcess(const std::string& script) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string port = "0", model_name = "all-MiniLM-L6-v2";
        char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                        const_cast<char*>("--port"),  const_cast<char*>(port.c_str()),
                        const_cast<char*>("--model"), const_cast<char*>(model_name.c_str()),
                        nullptr};
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (pid_ > 0 && line.size() < 200 && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{out[0], POLLIN, 0};
            if (poll(&readable, 1, 100) <= 0) continue;
            char c;
            if (read(out[0], &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        close(out[0]);
        const size_t colon = line.find("127.0.0.1:");
        const size_t space = line.find(' ', colon == std::string::npos ? 0 : colon);
        if (colon == std::string::npos || space == std::string::npos) return;
        url_ = "http://" + line.substr(colon, space - colon);
        const size_t model = line.find("model=");
        if (model != std::string::npos) backend_ = line.substr(model + 6);
    }
    ~EmbeddingServiceProcess() { kill_now(); }
    EmbeddingServiceProcess(const EmbeddingServiceProcess&) = delete;
    EmbeddingServiceProcess& operator=(const EmbeddingServiceProcess&) = delete;

    void kill_now() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    const std::string& url() const { return url_; }
    const std::string& backend() const { return backend_; }

private:
    pid_t pid_ = -1;
    std::string url_;
    std::string backend_;
};

}  // namespace tivra::testing
