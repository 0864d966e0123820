// The embedding service (tools/embedding_server/server.py) as a child process on a free
// port of 127.0.0.1, for tests and benchmarks. Header-only so that benchmarks, which do
// not link the test support library, can use it too.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tivra::testing {

class EmbeddingServiceProcess {
public:
    // Starts `python3 <script> --port 0 --model all-MiniLM-L6-v2` and reads its first line,
    // "listening 127.0.0.1:<port> model=<backend>". url() stays empty when it did not start.
    explicit EmbeddingServiceProcess(const std::string& script) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execlp("python3", "python3", script.c_str(), "--port", "0", "--model", "all-MiniLM-L6-v2",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        while (line.size() < 200 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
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
