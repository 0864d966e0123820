// File helpers for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tivra::testing {

// The whole file as bytes; empty when it cannot be read.
std::string read_file_bytes(const std::string& path);

// Makes the file at `path` `length` bytes long without writing what that adds (a sparse file).
// "" when done; otherwise why this file system cannot, for the test to skip with.
std::string make_sparse(const std::string& path, uint64_t length);

// Runs `call` on a thread and, while it runs, keeps opening the FIFO at `fifo` for writing,
// writing `feed` and closing it again: a call that waits in an open of that FIFO for reading
// is released, reads `feed` and then the end of the file, so a test of that fault fails
// instead of hanging. Returns once `call` has; a call still running after kWaitLimit (deadline.h) ends
// the test program with a message (a stuck call cannot be stopped any other way).
void run_releasing_fifo(const std::string& fifo, const std::function<void()>& call,
                        std::string_view feed = {});

// Runs `call` on a thread while this thread holds the FIFO at `fifo` open for reading: a
// call that waits in an open of that FIFO for writing is released and its writes do not
// block (they go into the pipe, which is drained) nor fail; one that waits in an open for
// reading is released as by run_releasing_fifo and reads the end of the file. Returns what
// `call` wrote into the FIFO. The same deadline as run_releasing_fifo.
std::string run_draining_fifo(const std::string& fifo, const std::function<void()>& call);

// While it lives, file permissions bind the thread that made it, and the threads that thread
// starts meanwhile, as they bind an ordinary user: a superuser's file-system user and group
// become "nobody" (65534). It changes nothing for a user who is not the superuser. Only the
// calling thread's file-system ids change, so a test needs no child process to give up the
// superuser's right to read every file.
class AsOrdinaryUser {
public:
    AsOrdinaryUser();
    ~AsOrdinaryUser();
    AsOrdinaryUser(const AsOrdinaryUser&) = delete;
    AsOrdinaryUser& operator=(const AsOrdinaryUser&) = delete;

    // False when the ids could not be changed (the test then cannot check what it meant to).
    bool ok() const { return ok_; }

private:
    bool changed_ = false;
    bool ok_ = true;
};

// A fresh temporary folder, removed with its content by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` inside the folder.
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
    // Writes `content` to path()/name (creating folders on the way) and returns the full path.
    std::string write(std::string_view name, std::string_view content) const;

private:
    std::string path_;
};

}  // namespace tivra::testing
