/*
 * Checks a database's trees page by page and gathers every finding as a line of text instead of
 * failing the test, and supplies helpers for damaging header images and moving whole files.
 * check_database runs one Walk per non-empty root. All walks share one problem list and one set of
 * reached pages, so a page reached from two trees is reported too. After the walks it compares
 * each tree's leaf chain with its in-order leaves, checks the free list against the reached set,
 * and can check checksums on disk. The other helpers dump a tree through its cursor, list header
 * damages, and read or write files.
 */
#include "tests/support/storage_check.h"

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/text.h"
#include "tests/support/files.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>

namespace tivra::test {
namespace {

// Writes at most the first 24 bytes as lowercase hex, so a long key keeps a finding line short.
std::string hex(ByteSpan s) {
    std::string out;
    for (size_t i = 0; i < s.size && i < 24; ++i) append_hex_byte(out, s.data[i], kHexLower);
    return out;
}

// State for the descent of one tree: `problems` and `reached` belong to check_database and outlive
// the walk, while `leaves` and `leaf_depth` start fresh for each tree.
struct Walk {
    Database& db;
    PageCache& cache;
    uint64_t page_count;
    std::vector<std::string>& problems;
    std::set<uint64_t>& reached;
    std::vector<uint64_t> leaves;  // in key order
    std::optional<size_t> leaf_depth;

    using Bound = std::optional<std::vector<uint8_t>>;

    // Key bounds are half-open: a key must be at least `low` and below `high`, and nullopt means
    // no bound. Child i gets [previous separator, separator i) and the rightmost child gets [last
    // separator, high); e.g. separators "c","m" with no bounds give children [none,"c"), ["c","m")
    // and ["m",none).
    void node(uint64_t id, size_t depth, const Bound& low, const Bound& high, bool is_root) {
        const std::string where = "page " + std::to_string(id);
        // Tested before anything else, so a chain of distinct pages that keeps going deeper stops
        // here.
        if (depth > kMaxTreeDepth) {
            problems.push_back(where + ": tree deeper than " + std::to_string(kMaxTreeDepth));
            return;
        }
        // Page 0 is the header page, so no tree may point at it; ids at or past page_count lie
        // beyond the file.
        if (id == 0 || id >= page_count) {
            problems.push_back(where + ": id outside the file");
            return;
        }
        // A second visit is reported and not descended, which ends cycles and catches pages shared
        // within or across trees.
        if (!reached.insert(id).second) {
            problems.push_back(where + ": reached twice");
            return;
        }
        auto fetched = cache.get_page(id);
        if (!fetched) {
            problems.push_back(where + ": unreadable: " + fetched.error().message);
            return;
        }
        const Page page = **fetched;  // a copy: the calls below may evict it
        if (page.header.page_id != id)
            problems.push_back(where + ": header names page " + std::to_string(page.header.page_id));
        auto in_bounds = [&](ByteSpan key) {
            if (low && compare_bytes(key, ByteSpan(*low)) < 0) return false;
            if (high && compare_bytes(key, ByteSpan(*high)) >= 0) return false;
            return true;
        };
        if (page.header.type == kPageTypeLeaf) {
            // The first leaf found fixes the depth that every later leaf of this tree must match.
            if (leaf_depth && *leaf_depth != depth) problems.push_back(where + ": leaf at another depth");
            leaf_depth = depth;
            auto entries = decode_leaf(&page);
            if (entries.size() != page.header.count)
                problems.push_back(where + ": count disagrees with entries");
            // Only a root may be an empty leaf, as in a tree whose entries were all removed.
            if (entries.empty() && !is_root) problems.push_back(where + ": empty leaf below the root");
            if (page.header.used != leaf_used_bytes(&page))
                problems.push_back(where + ": used field is wrong");
            for (size_t i = 0; i < entries.size(); ++i) {
                if (i > 0 && compare_bytes(entries[i - 1].first, entries[i].first) >= 0) {
                    problems.push_back(where + ": keys out of order at " + hex(entries[i].first));
                }
                if (!in_bounds(entries[i].first))
                    problems.push_back(where + ": key outside its separators " + hex(entries[i].first));
            }
            leaves.push_back(id);
            return;
        }
        if (page.header.type != kPageTypeInternal) {
            problems.push_back(where + ": type " + std::to_string(page.header.type));
            return;
        }
        auto entries = decode_internal(&page);
        if (entries.size() != page.header.count) problems.push_back(where + ": count disagrees with entries");
        // The separators are copied into owned vectors because a Bound holds its own bytes.
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> owned;
        for (const auto& [child, key] : entries)
            owned.emplace_back(child, std::vector<uint8_t>(key.begin(), key.end()));
        Bound lower = low;
        for (size_t i = 0; i < owned.size(); ++i) {
            // A separator out of order is recorded, but its child is still walked so that later
            // findings are not lost.
            if (i > 0 && compare_bytes(ByteSpan(owned[i - 1].second), ByteSpan(owned[i].second)) >= 0) {
                problems.push_back(where + ": separators out of order");
            }
            node(owned[i].first, depth + 1, lower, owned[i].second, false);
            lower = owned[i].second;
        }
        node(get_rightmost_child(&page), depth + 1, lower, high, false);
    }
};

}  // namespace

// Returns at once when there is no page cache or no page count, since no other check can run; an
// invalid header is recorded and the walk goes on.
std::vector<std::string> check_database(Database& db, bool check_disk) {
    std::vector<std::string> problems;
    PageCache* cache = db.page_cache();
    if (cache == nullptr) return {"database is closed"};
    if (!db.header().is_valid()) problems.push_back("header is not valid");
    auto count = cache->page_count();
    if (!count) return {"page count unreadable"};
    std::set<uint64_t> reached;
    for (size_t t = 0; t < kTreeCount; ++t) {
        const uint64_t root = db.header().roots[t];
        // A root of 0 marks an empty tree, which has no pages to walk.
        if (root == 0) continue;
        Walk walk{db, *cache, *count, problems, reached, {}, std::nullopt};
        walk.node(root, 0, std::nullopt, std::nullopt, true);
        // The chain must list the leaves in key order, forwards and backwards.
        const std::string tree = "tree " + std::to_string(t);
        for (size_t i = 0; i < walk.leaves.size(); ++i) {
            // A leaf that fails to load here is skipped, and its links go unchecked.
            auto page = cache->get_page(walk.leaves[i]);
            if (!page) continue;
            // The ends of the chain link to 0; e.g. leaves [5, 9, 12] expect page 9 to link next
            // to 12 and back to 5, page 5 back to 0, and page 12 on to 0.
            const uint64_t expect_next = i + 1 < walk.leaves.size() ? walk.leaves[i + 1] : 0;
            const uint64_t expect_prev = i > 0 ? walk.leaves[i - 1] : 0;
            if (get_next_leaf(*page) != expect_next)
                problems.push_back(tree + ": next link of page " + std::to_string(walk.leaves[i]));
            if (get_prev_leaf(*page) != expect_prev)
                problems.push_back(tree + ": prev link of page " + std::to_string(walk.leaves[i]));
        }
    }
    for (uint64_t id : cache->free_pages()) {
        if (id == 0 || id >= *count)
            problems.push_back("free id " + std::to_string(id) + " outside the file");
        if (reached.count(id)) problems.push_back("page " + std::to_string(id) + " both reachable and free");
    }
    // Only when nothing is dirty, because a dirty page's copy in the file may be older than the
    // cached one. Each reached page is read from the file and its CRC verified.
    if (check_disk && cache->dirty_count() == 0) {
        std::array<uint8_t, kPageSize> image{};
        for (uint64_t id : reached) {
            if (!db.file().read_page(id, MutableByteSpan(image)) || !verify_crc(image.data())) {
                problems.push_back("page " + std::to_string(id) + ": bad checksum in the file");
            }
        }
    }
    return problems;
}

TreeContents dump_tree(BTree& tree) {
    TreeContents out;
    auto cursor = tree.first();
    if (!cursor) return out;
    BTreeCursor c = *cursor;
    // The guard caps the steps at 100000000 so that a chain looping back on itself ends. A failed
    // get or next stops the dump and keeps what was read; a key seen again overwrites its earlier
    // value.
    for (size_t guard = 0; c.valid() && guard < 100000000; ++guard) {
        auto kv = c.get();
        if (!kv) break;
        out[str(kv->key)] = str(kv->value);
        if (!c.next()) break;
    }
    return out;
}

// The first loop gives 76 offsets times 8 bits, 608 damages. Then, for each root at 28 + 8 * t,
// its low byte is set to every page id below min(pages, 256) except the current one; e.g. a
// 10-page image whose root 0 low byte is 3 gets 9 more damages for that root.
std::vector<HeaderDamage> header_damages(const std::vector<uint8_t>& image) {
    std::vector<HeaderDamage> out;
    for (size_t offset = 28; offset < 104; ++offset) {
        for (int bit = 0; bit < 8; ++bit) {
            out.push_back({"byte " + std::to_string(offset) + " bit " + std::to_string(bit), offset,
                           static_cast<uint8_t>(image[offset] ^ (1u << bit))});
        }
    }
    const uint64_t pages = image.size() / kPageSize;
    for (size_t t = 0; t < kTreeCount; ++t) {
        const size_t offset = 28 + 8 * t;
        for (uint64_t id = 0; id < std::min<uint64_t>(pages, 256); ++id) {
            if (id == image[offset]) continue;
            out.push_back({"root " + std::to_string(t) + " low byte " + std::to_string(id), offset,
                           static_cast<uint8_t>(id)});
        }
    }
    return out;
}

bool a_root_was_emptied(const uint8_t* before, const uint8_t* after) {
    for (size_t t = 0; t < kTreeCount; ++t) {
        // Each root is read as a 64-bit value at 28 + 8 * t in both images.
        if (load_u64(before + 28 + 8 * t) != 0 && load_u64(after + 28 + 8 * t) == 0) return true;
    }
    return false;
}

void report_older_file_sweep(const std::string& title, const std::map<std::string, int>& counts,
                             const std::vector<std::string>& silent) {
    std::string summary = title;
    // One indented line per count, in the map's key order, then every silent case in brackets on
    // one line.
    for (const auto& [what, n] : counts) summary += "\n  " + what + ": " + std::to_string(n);
    summary += "\n  silent:";
    for (const auto& name : silent) summary += " [" + name + "]";
    std::printf("%s\n", summary.c_str());
    ::testing::Test::RecordProperty("older_file_sweep", summary);
}

std::vector<uint8_t> read_all(const std::filesystem::path& path) {
    const std::string bytes = testing::read_file_bytes(path.string());
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Binary mode with trunc replaces any earlier contents of the file.
void write_all(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tivra::test
