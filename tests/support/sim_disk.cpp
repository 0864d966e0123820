/*
 * Simulates a filesystem in memory so tests can inject faults and crashes. Names map to inode
 * numbers, and each inode keeps its current bytes, its durable bytes and the writes and
 * truncations made since its last sync. Most calls go through enter, which numbers the call,
 * traces it and may fail it on a set call number or after a stop point. Names have the same split:
 * live names_ versus durable_names_, which only sync_dir, set_contents and crash update. crash
 * rebuilds every inode and the name table from durable state plus a chosen share of pending work,
 * then clears handles, call numbering, trace and faults.
 */
#include "tests/support/sim_disk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace tivra::test {
namespace {

// Exact parent folder string, or "." for a bare name: "a/b.log" gives "a", "b.log" gives ".".
// sync_dir and list_dir compare against it exactly, so subfolders never match.
std::string dir_of(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? "." : dir;
}

}  // namespace

// Last path component of the first name, in map order, that points at the handle's inode. Gives
// "?" for an unknown handle and "(removed)" once no name points at the inode.
std::string SimDisk::name_of(int handle) const {
    auto h = handles_.find(handle);
    if (h == handles_.end()) return "?";
    for (const auto& [name, inode] : names_) {
        if (inode == h->second.inode) return std::filesystem::path(name).filename().string();
    }
    return "(removed)";
}

// Returns a positive errno or 0; callers with int64_t results negate it. Once stop_at_ is set,
// every call numbered at or after it fails with EIO. Otherwise a fault keyed by this call number
// applies: Eio and Enospc fail the call, while ShortWrite only sets current_fault_ for write_at to
// read.
int SimDisk::enter(const std::string& what) {
    const uint64_t n = calls_++;
    trace_.push_back(what);
    // Cleared on every call so a ShortWrite armed for one call cannot halve a later write.
    current_fault_.reset();
    int err = 0;
    if (stop_at_ && n >= *stop_at_) {
        err = EIO;
    } else if (auto it = faults_.find(n); it != faults_.end()) {
        current_fault_ = it->second;
        if (it->second == Fault::Eio) err = EIO;
        if (it->second == Fault::Enospc) err = ENOSPC;
        // a short write goes ahead in part
    }
    if (err != 0) trace_.back() += " FAIL";
    return err;
}

// A truncation resizes to offset, growing with zeros or shrinking. A write first pads with zeros
// up to its end: 3 bytes at offset 5 into a 2-byte file give 8 bytes, with bytes 2 to 4 zero.
void SimDisk::apply(std::vector<uint8_t>& bytes, const Op& op) {
    if (op.truncate) {
        bytes.resize(op.offset, 0);
        return;
    }
    if (bytes.size() < op.offset + op.data.size()) bytes.resize(op.offset + op.data.size(), 0);
    std::copy(op.data.begin(), op.data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(op.offset));
}

// Returns a handle or a negative errno. A new file's name is only live, so a DropUnsynced crash
// loses it until sync_dir covers its folder. Truncation is applied now and also queued as pending,
// so a crash may undo it.
int SimDisk::open(const std::string& path, OpenOptions options) {
    if (int err = enter("open " + std::filesystem::path(path).filename().string())) return -err;
    auto it = names_.find(path);
    int inode;
    if (it == names_.end()) {
        if (!options.create) return -ENOENT;
        inode = next_inode_++;
        inodes_[inode].ownership.mode = options.mode & 07777;
        names_[path] = inode;
    } else {
        if (options.create && options.exclusive) return -EEXIST;
        inode = it->second;
    }
    if (options.truncate) {
        Inode& node = inodes_[inode];
        Op op{true, 0, {}};
        apply(node.current, op);
        node.pending.push_back(op);
    }
    const int handle = next_handle_++;
    handles_[handle] = Handle{inode, options.write};
    return handle;
}

// A second handle on the same inode gets EWOULDBLOCK, while relocking through the holder succeeds.
// The lock ends at close or crash.
int SimDisk::lock_exclusive(int handle) {
    if (int err = enter("lock " + name_of(handle))) return err;
    auto h = handles_.find(handle);
    if (h == handles_.end()) return EBADF;
    Inode& node = inodes_[h->second.inode];
    if (node.lock_holder != -1 && node.lock_holder != handle) return EWOULDBLOCK;
    node.lock_holder = handle;
    return 0;
}

void SimDisk::close(int handle) {
    // Closing never fails and always releases the lock, even for a stopped process: the kernel
    // closes a dead process's descriptors.
    ++calls_;
    trace_.push_back("close " + name_of(handle));
    auto h = handles_.find(handle);
    if (h == handles_.end()) return;
    Inode& node = inodes_[h->second.inode];
    if (node.lock_holder == handle) node.lock_holder = -1;
    handles_.erase(h);
}

// Reads current bytes, unsynced ones included. Returns 0 at or past the end and fewer bytes near
// it.
int64_t SimDisk::read_at(int handle, void* data, size_t size, uint64_t offset) {
    if (int err = enter("read " + name_of(handle) + " " + std::to_string(offset))) return -err;
    auto h = handles_.find(handle);
    if (h == handles_.end()) return -EBADF;
    const std::vector<uint8_t>& bytes = inodes_[h->second.inode].current;
    if (offset >= bytes.size()) return 0;
    const size_t n = std::min<size_t>(size, bytes.size() - offset);
    std::memcpy(data, bytes.data() + offset, n);
    return static_cast<int64_t>(n);
}

// Needs a handle opened for writing. Under ShortWrite only size / 2 bytes land and that count is
// returned; 7 requested gives 3.
int64_t SimDisk::write_at(int handle, const void* data, size_t size, uint64_t offset) {
    if (int err = enter("write " + name_of(handle) + " " + std::to_string(offset))) return -err;
    auto h = handles_.find(handle);
    if (h == handles_.end() || !h->second.write) return -EBADF;
    size_t n = size;
    if (current_fault_ == Fault::ShortWrite) n = size / 2;
    const auto* p = static_cast<const uint8_t*>(data);
    Op op{false, offset, std::vector<uint8_t>(p, p + n)};
    Inode& node = inodes_[h->second.inode];
    apply(node.current, op);
    node.pending.push_back(std::move(op));
    return static_cast<int64_t>(n);
}

// The lookup here skips enter, so only the write_at call is numbered; the offset is the current
// size at call time.
int64_t SimDisk::append(int handle, const void* data, size_t size) {
    auto h = handles_.find(handle);
    if (h == handles_.end()) return -EBADF;
    return write_at(handle, data, size, inodes_[h->second.inode].current.size());
}

int SimDisk::truncate(int handle, uint64_t length) {
    if (int err = enter("truncate " + name_of(handle) + " " + std::to_string(length))) return err;
    auto h = handles_.find(handle);
    if (h == handles_.end() || !h->second.write) return EBADF;
    Op op{true, length, {}};
    Inode& node = inodes_[h->second.inode];
    apply(node.current, op);
    node.pending.push_back(op);
    return 0;
}

// Current size, unsynced growth included.
int64_t SimDisk::size(int handle) {
    if (int err = enter("size " + name_of(handle))) return -err;
    auto h = handles_.find(handle);
    if (h == handles_.end()) return -EBADF;
    return static_cast<int64_t>(inodes_[h->second.inode].current.size());
}

// Makes this inode's bytes survive any crash; its name still needs sync_dir to survive.
int SimDisk::sync(int handle) {
    if (int err = enter("sync " + name_of(handle))) return err;
    auto h = handles_.find(handle);
    if (h == handles_.end()) return EBADF;
    Inode& node = inodes_[h->second.inode];
    node.durable = node.current;
    node.pending.clear();
    return 0;
}

// Durable names in dir that are no longer live are dropped, and live names in dir are copied over.
int SimDisk::sync_dir(const std::string& dir) {
    if (int err = enter("syncdir " + dir)) return err;
    for (auto it = durable_names_.begin(); it != durable_names_.end();) {
        if (dir_of(it->first) == dir && !names_.count(it->first)) {
            it = durable_names_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& [name, inode] : names_) {
        if (dir_of(name) == dir) durable_names_[name] = inode;
    }
    return 0;
}

// Drops only the name. The inode and open handles keep working, and name_of then reports
// "(removed)".
int SimDisk::remove(const std::string& path) {
    if (int err = enter("remove " + std::filesystem::path(path).filename().string())) return err;
    if (names_.erase(path) == 0) return ENOENT;
    return 0;
}

// An existing target is silently replaced. The trace shows only the source name.
int SimDisk::rename(const std::string& from, const std::string& to) {
    if (int err = enter("rename " + std::filesystem::path(from).filename().string())) return err;
    auto it = names_.find(from);
    if (it == names_.end()) return ENOENT;
    const int inode = it->second;
    names_.erase(it);
    names_[to] = inode;
    return 0;
}

int SimDisk::rename_noreplace(const std::string& from, const std::string& to) {
    if (int err = enter("rename " + std::filesystem::path(from).filename().string())) return err;
    auto it = names_.find(from);
    if (it == names_.end()) return ENOENT;
    if (names_.count(to) != 0) return EEXIST;
    const int inode = it->second;
    names_.erase(it);
    names_[to] = inode;
    return 0;
}

bool SimDisk::exists(const std::string& path) {
    if (enter("exists " + std::filesystem::path(path).filename().string())) return false;
    return names_.count(path) != 0;
}

// No links are simulated, so the path comes back unchanged, or empty on a fault.
std::string SimDisk::resolve_links(const std::string& path) {
    if (enter("resolve " + std::filesystem::path(path).filename().string())) return std::string();
    return path;
}

int SimDisk::ownership(const std::string& path, Ownership& out) {
    if (int err = enter("ownership " + std::filesystem::path(path).filename().string())) return err;
    auto it = names_.find(path);
    if (it == names_.end()) return ENOENT;
    out = inodes_[it->second].ownership;
    return 0;
}

int SimDisk::ownership_of(int handle, Ownership& out) {
    if (int err = enter("ownership " + name_of(handle))) return err;
    auto h = handles_.find(handle);
    if (h == handles_.end()) return EBADF;
    out = inodes_[h->second.inode].ownership;
    return 0;
}

int SimDisk::set_ownership_of(int handle, const Ownership& ownership) {
    if (int err = enter("chmod " + name_of(handle))) return err;
    auto h = handles_.find(handle);
    if (h == handles_.end()) return EBADF;
    // A nonzero refuse_ownership_ fails the change after the handle check has passed.
    if (refuse_ownership_ != 0) return refuse_ownership_;
    inodes_[h->second.inode].ownership = ownership;
    return 0;
}

bool SimDisk::same_file(int handle, const std::string& path) {
    if (enter("same " + name_of(handle))) return false;
    auto h = handles_.find(handle);
    auto it = names_.find(path);
    return h != handles_.end() && it != names_.end() && it->second == h->second.inode;
}

bool SimDisk::same_open_file(int handle, int other) {
    if (enter("same " + name_of(handle))) return false;
    auto a = handles_.find(handle);
    auto b = handles_.find(other);
    return a != handles_.end() && b != handles_.end() && a->second.inode == b->second.inode;
}

// Not routed through enter, so it is neither counted, traced nor faulted; it serves test setup.
int SimDisk::set_ownership(const std::string& path, const Ownership& ownership) {
    auto it = names_.find(path);
    if (it == names_.end()) return ENOENT;
    inodes_[it->second].ownership = ownership;
    return 0;
}

// The output is cleared before the fault check, so a failed call leaves it empty.
int SimDisk::list_dir(const std::string& dir, std::vector<std::string>& names) {
    names.clear();
    if (int err = enter("list " + dir)) return err;
    for (const auto& [name, inode] : names_) {
        if (dir_of(name) == dir) names.push_back(std::filesystem::path(name).filename().string());
    }
    return 0;
}

// The same mode and seed give the same outcome. Each inode starts from its durable bytes and
// replays pending work in order: DropUnsynced keeps none, KeepAll keeps all, and otherwise a coin
// keeps each truncation whole.
void SimDisk::crash(Crash mode, uint32_t seed) {
    std::mt19937 rng(seed);
    auto coin = [&] { return (rng() & 1) != 0; };
    for (auto& [id, node] : inodes_) {
        std::vector<uint8_t> survived = node.durable;
        for (const Op& op : node.pending) {
            if (mode == Crash::DropUnsynced) break;
            if (mode == Crash::KeepAll || op.truncate) {
                if (mode == Crash::KeepAll || coin()) apply(survived, op);
                continue;
            }
            // Otherwise a second coin decides each sector. A 1300-byte write has sectors at 0, 512
            // and 1024, the last one 276 bytes long.
            if (!coin()) continue;
            // Kept in part: each 512-byte sector of the write may or may not have landed.
            for (size_t s = 0; s < op.data.size(); s += 512) {
                if (!coin()) continue;
                const size_t n = std::min<size_t>(512, op.data.size() - s);
                apply(survived,
                      Op{false, op.offset + s,
                         std::vector<uint8_t>(op.data.begin() + static_cast<std::ptrdiff_t>(s),
                                              op.data.begin() + static_cast<std::ptrdiff_t>(s + n))});
            }
        }
        node.durable = survived;
        node.current = survived;
        node.pending.clear();
        node.lock_holder = -1;
    }
    // DropUnsynced returns names to the last folder sync, while KeepAll makes the live names
    // durable. Otherwise each name independently takes its live or its durable entry, and either
    // may be absent. A renamed file can therefore end under both names, under one, or under
    // neither.
    if (mode == Crash::DropUnsynced) {
        names_ = durable_names_;
    } else if (mode == Crash::KeepAll) {
        durable_names_ = names_;
    } else {
        std::map<std::string, int> merged;
        std::map<std::string, int> all = durable_names_;
        all.insert(names_.begin(), names_.end());
        for (const auto& [name, inode] : all) {
            // Each entry ends up as it was at the last folder sync or as it is now.
            if (coin()) {
                auto cur = names_.find(name);
                if (cur != names_.end()) merged[name] = cur->second;
            } else {
                auto dur = durable_names_.find(name);
                if (dur != durable_names_.end()) merged[name] = dur->second;
            }
        }
        names_ = merged;
        durable_names_ = merged;
    }
    // Call numbering restarts at 0 and faults are cleared, so a test must arm faults again after a
    // crash.
    handles_.clear();
    calls_ = 0;
    trace_.clear();
    stop_at_.reset();
    faults_.clear();
}

// Reads current bytes without enter, so checks do not disturb call numbering.
std::optional<std::vector<uint8_t>> SimDisk::contents(const std::string& path) const {
    auto it = names_.find(path);
    if (it == names_.end()) return std::nullopt;
    return inodes_.at(it->second).current;
}

// Setup that makes both the name and the bytes durable at once, so any crash keeps them. An
// existing inode keeps its ownership.
void SimDisk::set_contents(const std::string& path, const std::vector<uint8_t>& bytes) {
    auto it = names_.find(path);
    int inode;
    if (it == names_.end()) {
        inode = next_inode_++;
        names_[path] = inode;
    } else {
        inode = it->second;
    }
    durable_names_[path] = inode;
    Inode& node = inodes_[inode];
    node.durable = bytes;
    node.current = bytes;
    node.pending.clear();
}

}  // namespace tivra::test
