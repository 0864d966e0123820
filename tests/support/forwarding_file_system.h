// A file layer for tests that passes every call on to another one (the POSIX layer unless told
// otherwise). A test derives from it and overrides only the calls it watches or changes, calling
// this class's version to pass them on; `on_call` runs before every call that is passed on.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace tivra::testing {

class ForwardingFileSystem : public FileSystem {
public:
    explicit ForwardingFileSystem(FileSystem& real = posix_file_system()) : real_(real) {}

    int open(const std::string& p, OpenOptions o) override { return on_call(), real_.open(p, o); }
    int lock_exclusive(int h) override { return on_call(), real_.lock_exclusive(h); }
    void close(int h) override { on_call(), real_.close(h); }
    int64_t read_at(int h, void* d, size_t n, uint64_t o) override {
        return on_call(), real_.read_at(h, d, n, o);
    }
    int64_t write_at(int h, const void* d, size_t n, uint64_t o) override {
        return on_call(), real_.write_at(h, d, n, o);
    }
    int64_t append(int h, const void* d, size_t n) override { return on_call(), real_.append(h, d, n); }
    int truncate(int h, uint64_t l) override { return on_call(), real_.truncate(h, l); }
    int64_t size(int h) override { return on_call(), real_.size(h); }
    int sync(int h) override { return on_call(), real_.sync(h); }
    int sync_dir(const std::string& d) override { return on_call(), real_.sync_dir(d); }
    int remove(const std::string& p) override { return on_call(), real_.remove(p); }
    int rename(const std::string& f, const std::string& t) override { return on_call(), real_.rename(f, t); }
    int rename_noreplace(const std::string& f, const std::string& t) override {
        return on_call(), real_.rename_noreplace(f, t);
    }
    bool exists(const std::string& p) override { return on_call(), real_.exists(p); }
    std::string resolve_links(const std::string& p) override { return on_call(), real_.resolve_links(p); }
    int ownership(const std::string& p, Ownership& o) override { return on_call(), real_.ownership(p, o); }
    int ownership_of(int h, Ownership& o) override { return on_call(), real_.ownership_of(h, o); }
    int set_ownership_of(int h, const Ownership& o) override {
        return on_call(), real_.set_ownership_of(h, o);
    }
    bool same_file(int h, const std::string& p) override { return on_call(), real_.same_file(h, p); }
    bool same_open_file(int h, int other) override { return on_call(), real_.same_open_file(h, other); }
    int stamp_of(int h, Stamp& s) override { return on_call(), real_.stamp_of(h, s); }
    int reopen_for_reading(int h) override { return on_call(), real_.reopen_for_reading(h); }
    int removable(const std::string& p) override { return on_call(), real_.removable(p); }
    int list_dir(const std::string& d, std::vector<std::string>& n) override {
        return on_call(), real_.list_dir(d, n);
    }

protected:
    virtual void on_call() {}

private:
    FileSystem& real_;
};

// Counts the bytes read through it and fails every read (EIO) once they pass `limit`, so that a
// walk that would read far more than a test allows (a file claiming terabytes, say) ends at once
// instead of running for hours.
class ReadLimitFileSystem final : public ForwardingFileSystem {
public:
    explicit ReadLimitFileSystem(uint64_t limit) : limit_(limit) {}
    int64_t read_at(int h, void* d, size_t n, uint64_t o) override {
        if (read_ > limit_) return -EIO;
        const int64_t got = ForwardingFileSystem::read_at(h, d, n, o);
        if (got > 0) read_ += static_cast<uint64_t>(got);
        return got;
    }
    uint64_t bytes_read() const { return read_; }

private:
    uint64_t limit_;
    uint64_t read_ = 0;
};

// The layer below, with the process ending on the spot (exit code 0) once a commit is durable:
// right after the sync that follows the write of a log's committed byte as 1 (core/wal.h), as a
// process killed at its commit point. Only while `armed`.
class DiesAtCommit final : public ForwardingFileSystem {
public:
    using ForwardingFileSystem::ForwardingFileSystem;
    int open(const std::string& p, OpenOptions o) override {
        const int h = ForwardingFileSystem::open(p, o);
        if (h >= 0 && p.ends_with(".wal")) logs_.push_back(h);
        return h;
    }
    void close(int h) override {
        std::erase(logs_, h);
        ForwardingFileSystem::close(h);
    }
    int64_t write_at(int h, const void* d, size_t n, uint64_t o) override {
        if (armed && n == 1 && o == 8 && *static_cast<const uint8_t*>(d) == 1 &&
            std::find(logs_.begin(), logs_.end(), h) != logs_.end())
            committing_ = true;
        return ForwardingFileSystem::write_at(h, d, n, o);
    }
    int sync(int h) override {
        const int result = ForwardingFileSystem::sync(h);
        if (committing_) std::_Exit(0);
        return result;
    }

    bool armed = true;

private:
    std::vector<int> logs_;
    bool committing_ = false;
};

}  // namespace tivra::testing
