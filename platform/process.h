// Child processes started by the program: local services that outlive the call (started
// detached) and short tools whose first output line is read (with a time limit).
//
// Every child is started from an argument list, never through a shell, looked up on PATH
// when argv[0] holds no slash. It runs in a new session, with standard input, output and
// error on /dev/null (except the pipe of `read_first_line`) and no descriptor above 2
// inherited. No child is left as a zombie: detached children are reparented to init, and
// `read_first_line` reaps the one it started, killing it at its time limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tivra {

struct ProcessStart {
    bool started = false;
    int error_number = 0;  // errno of the failed start (ENOENT for a missing program); 0 when started
};

// Starts argv[0] with its arguments and returns at once; nothing waits for the child.
// `working_dir` empty: the program's current folder. An empty argv starts nothing (EINVAL).
ProcessStart start_detached(const std::vector<std::string>& argv, const std::string& working_dir = "");

struct FirstLine {
    enum class Outcome {
        Line,         // the child wrote at least one byte before exiting or the time limit
        CannotStart,  // the program could not be started; error_number says why
        Failed,       // it started but wrote nothing before it ended or was killed
    };
    Outcome outcome = Outcome::Failed;
    std::string line;      // the first line as read, its line feed included when one came in time
    int error_number = 0;  // for CannotStart
};

// Runs argv[0] and reads its standard output up to and including the first line feed, at
// most `max_bytes` bytes. Its exit status does not matter. The child is killed (SIGKILL to
// its session) when it has not exited within `timeout_ms`, and always reaped before return.
FirstLine read_first_line(const std::vector<std::string>& argv, size_t max_bytes, uint32_t timeout_ms);

}  // namespace tivra
