// SimDisk: an in-memory FileSystem for storage tests, modelled on what a real disk and kernel may
// do when a process or the machine stops.
//
// Each file keeps the bytes that are durable (synced) and the list of writes and truncations
// made since its last sync; folder entries (creations and removals) become durable with
// sync_dir. `crash` produces the disk that a restart would find: unsynced changes dropped, kept,
// or kept in part with torn writes (512-byte sectors), chosen by a seeded generator.
//
// Every call is numbered from 0. `stop_at(n)` makes call n and every later call fail with EIO
// without doing anything (the process has died at that call); `fail_call(n, fault)` makes only
// call n fail (EIO, ENOSPC, or a short write of half the bytes).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace tivra::test {

class SimDisk final : public FileSystem {
public:
    enum class Fault { Eio, Enospc, ShortWrite };
    enum class Crash { DropUnsynced, KeepAll, Random };

    int open(const std::string& path, OpenOptions options) override;
    int lock_exclusive(int handle) override;
    void close(int handle) override;
    int64_t read_at(int handle, void* data, size_t size, uint64_t offset) override;
    int64_t write_at(int handle, const void* data, size_t size, uint64_t offset) override;
    int64_t append(int handle, const void* data, size_t size) override;
    int truncate(int handle, uint64_t length) override;
    int64_t size(int handle) override;
    int sync(int handle) override;
    int sync_dir(const std::string& dir) override;
    int remove(const std::string& path) override;
    int rename(const std::string& from, const std::string& to) override;
    int rename_noreplace(const std::string& from, const std::string& to) override;
    bool exists(const std::string& path) override;
    // The simulated disk has no links; ownership is kept per file (new files: the mode asked
    // at creation, owner and group 0).
    std::string resolve_links(const std::string& path) override;
    int ownership(const std::string& path, Ownership& out) override;
    int ownership_of(int handle, Ownership& out) override;
    int set_ownership_of(int handle, const Ownership& ownership) override;
    bool same_file(int handle, const std::string& path) override;
    bool same_open_file(int handle, int other) override;
    int list_dir(const std::string& dir, std::vector<std::string>& names) override;

    // Sets what the user set on the file at `path` (a test's setup; not a counted call).
    int set_ownership(const std::string& path, const Ownership& ownership);

    uint64_t calls() const { return calls_; }
    // One line per call since the last crash: "<call> <file name>[ <offset>]", e.g.
    // "write db.wal 9", "sync db.vrld", "remove db.wal". Calls that failed are marked " FAIL".
    const std::vector<std::string>& trace() const { return trace_; }
    void stop_at(uint64_t call) { stop_at_ = call; }
    void fail_call(uint64_t call, Fault fault) { faults_[call] = fault; }
    // Makes every set_ownership fail with `err` and change nothing, as a file system that keeps
    // no permissions refuses chmod (0: accept again). Survives crashes.
    void refuse_ownership_changes(int err) { refuse_ownership_ = err; }
    // Closes every handle (releasing locks), keeps what the crash mode lets survive, and clears
    // the call counter, the stop and the faults.
    void crash(Crash mode, uint32_t seed = 0);

    // The current bytes of a file (nullopt when absent), and a way to plant durable bytes.
    std::optional<std::vector<uint8_t>> contents(const std::string& path) const;
    void set_contents(const std::string& path, const std::vector<uint8_t>& bytes);
    int open_handles() const { return static_cast<int>(handles_.size()); }

private:
    struct Op {
        bool truncate = false;
        uint64_t offset = 0;  // write offset, or the new length of a truncation
        std::vector<uint8_t> data;
    };
    struct Inode {
        std::vector<uint8_t> durable;
        std::vector<uint8_t> current;
        std::vector<Op> pending;
        int lock_holder = -1;
        Ownership ownership{0644, 0, 0};
    };
    struct Handle {
        int inode = -1;
        bool write = false;
    };

    // Counts and traces the call; returns the errno it must fail with (0 to go ahead).
    int enter(const std::string& what);
    std::string name_of(int handle) const;
    static void apply(std::vector<uint8_t>& bytes, const Op& op);

    std::map<int, Inode> inodes_;
    std::map<std::string, int> names_;
    std::map<std::string, int> durable_names_;
    std::map<int, Handle> handles_;
    int next_inode_ = 1;
    int next_handle_ = 3;
    uint64_t calls_ = 0;
    std::optional<uint64_t> stop_at_;
    std::map<uint64_t, Fault> faults_;
    std::optional<Fault> current_fault_;
    int refuse_ownership_ = 0;
    std::vector<std::string> trace_;
};

}  // namespace tivra::test
