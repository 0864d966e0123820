// The B+Tree's page layouts and the node codec. Every tree page is a database page (core/page.h)
// whose header gives its type (1 internal, 2 leaf) and entry count; the tree uses image bytes 16
// to 4091. All integers are little-endian.
//
// Leaf page (type 2):
//   0    16   page header: count = entries, used = 16 + bytes of the entries
//   16   u64  next leaf id, 0 for the last leaf
//   24   u64  previous leaf id, 0 for the first leaf
//   32   ...  entries in ascending key order, up to byte 4091 (4060 bytes):
//             u16 key length, key bytes, u16 value length, value bytes
//
// Internal page (type 1):
//   0    16   page header: count = entries; used is not maintained (stays 0)
//   16   u64  rightmost child id
//   24   ...  entries in ascending key order, up to byte 4091 (4068 bytes):
//             u64 child id, u16 key length, key bytes
//
// Under an internal page with entries (c0, k0) .. (cn-1, kn-1) and rightmost child r, the keys
// under ci are below ki and (for i > 0) at or above ki-1; the keys under r are at or above kn-1.
// A key equal to a separator therefore lives to its right. An internal page may hold no entry and
// route everything to r. Leaves all lie at one depth and form a doubly linked list in key order;
// only the root may be an empty leaf. Bytes after the last entry carry no meaning.
//
// An entry's key and value take at most 4056 bytes together, so that one entry always fits an
// empty leaf. Decoding never reads past byte 4091: an entry that would is dropped with every
// entry after it, so a damaged page decodes into fewer entries than its count says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/page.h"

namespace tivra {

inline constexpr size_t kMaxEntrySize = 4056;  // key length + value length
inline constexpr size_t kNodeEnd = 4092;       // first byte past the tree's area
inline constexpr size_t kLeafEntriesStart = 32;
inline constexpr size_t kInternalEntriesStart = 24;
inline constexpr size_t kLeafEntryArea = kNodeEnd - kLeafEntriesStart;          // 4060
inline constexpr size_t kInternalEntryArea = kNodeEnd - kInternalEntriesStart;  // 4068
inline constexpr size_t kNodeUsable = kNodeEnd - kPageHeaderSize;               // 4076
// Bytes of an entry besides its key and value: a leaf entry's two u16 lengths; an internal
// entry's u64 child id and u16 key length.
inline constexpr size_t kLeafEntryOverhead = 4;
inline constexpr size_t kInternalEntryOverhead = 10;
// Enough for every entry a page can hold (the smallest entry is an empty leaf entry).
inline constexpr size_t kMaxNodeEntries = kLeafEntryArea / kLeafEntryOverhead + 1;

constexpr size_t leaf_entry_size(size_t key_len, size_t value_len) {
    return kLeafEntryOverhead + key_len + value_len;
}
constexpr size_t internal_entry_size(size_t key_len) {
    return kInternalEntryOverhead + key_len;
}

// Unsigned byte order, a proper prefix first: "ab" < "abc" < "abd" < "b", 0x7F < 0x80.
int compare_bytes(ByteSpan a, ByteSpan b);

uint64_t get_next_leaf(const Page* page);
uint64_t get_prev_leaf(const Page* page);
void set_next_leaf(Page* page, uint64_t id);
void set_prev_leaf(Page* page, uint64_t id);
uint64_t get_rightmost_child(const Page* page);
void set_rightmost_child(Page* page, uint64_t id);

// One tree page as it decodes: the image offsets of its entries, their count and the image
// offset just past the last of them. One pass over the page builds it; it stays valid while the
// page does and the page is not changed. It only reads: a writer keeps its own Page* and builds
// a new view after changing the page.
class NodeView {
public:
    static NodeView leaf(const Page* page) { return NodeView(page, true); }
    static NodeView internal(const Page* page) { return NodeView(page, false); }

    const Page* page() const { return page_; }
    bool is_leaf() const { return leaf_; }
    size_t count() const { return count_; }
    // Image offset just past the last entry.
    size_t end() const { return end_; }
    // Bytes from the end of the page header to end(): a leaf's used field.
    size_t used() const { return end_ - kPageHeaderSize; }
    // Room for one more entry of `entry_size` bytes.
    bool has_room(size_t entry_size) const { return used() + entry_size <= kNodeUsable; }

    // Image offset of entry i; i == count() gives end().
    size_t offset(size_t i) const { return i < count_ ? offsets_[i] : end_; }
    size_t entry_size(size_t i) const { return offset(i + 1) - offsets_[i]; }
    ByteSpan key(size_t i) const {
        const size_t at = offsets_[i] + (leaf_ ? 0 : 8);
        return ByteSpan(page_->at(at + 2), load_u16(page_->at(at)));
    }
    // Leaf entries only.
    ByteSpan value(size_t i) const {
        const size_t at = offsets_[i] + 2 + load_u16(page_->at(offsets_[i]));
        return ByteSpan(page_->at(at + 2), load_u16(page_->at(at)));
    }
    // Internal entries only.
    uint64_t child(size_t i) const { return load_u64(page_->at(offsets_[i])); }

    // The index of the first entry whose key is not below `key` (count() when there is none),
    // for entries in ascending order under `compare` (a three-way comparison).
    template <typename Compare>
    size_t lower_bound(ByteSpan key, const Compare& compare) const {
        return search(key, compare, false);
    }
    // The index of the first entry whose key is above `key`.
    template <typename Compare>
    size_t upper_bound(ByteSpan key, const Compare& compare) const {
        return search(key, compare, true);
    }

private:
    NodeView(const Page* page, bool leaf);

    // Binary search for the first entry that is above `key`, or (!past_equal) at or above it.
    template <typename Compare>
    size_t search(ByteSpan key, const Compare& compare, bool past_equal) const {
        size_t lo = 0;
        size_t hi = count_;
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            const int c = compare(this->key(mid), key);
            if (c < 0 || (past_equal && c == 0)) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo;
    }

    const Page* page_;
    bool leaf_;
    size_t count_ = 0;
    size_t end_ = 0;
    uint16_t offsets_[kMaxNodeEntries];
};

using LeafEntryView = std::pair<ByteSpan, ByteSpan>;      // key, value: views into the page
using InternalEntryView = std::pair<uint64_t, ByteSpan>;  // child, key
using LeafEntry = std::pair<std::vector<uint8_t>, std::vector<uint8_t>>;
using InternalEntry = std::pair<uint64_t, std::vector<uint8_t>>;

std::vector<LeafEntryView> decode_leaf(const Page* page);
std::vector<InternalEntryView> decode_internal(const Page* page);
// 16 plus the bytes of the entries decode_leaf returns.
size_t leaf_used_bytes(const Page* page);
void encode_leaf(Page* page, const std::vector<LeafEntry>& entries, uint64_t next, uint64_t prev);
// The same for the entries [first, last) of a longer list.
void encode_leaf(Page* page, const LeafEntry* first, const LeafEntry* last, uint64_t next, uint64_t prev);
void encode_internal(Page* page, const std::vector<InternalEntry>& entries, uint64_t rightmost);
// Writes one leaf entry at image offset `pos`; the caller has made room for it.
void put_leaf_entry(Page* page, size_t pos, ByteSpan key, ByteSpan value);
// Writes one internal entry at image offset `pos`; the caller has made room for it.
void put_internal_entry(Page* page, size_t pos, uint64_t child, ByteSpan key);

// Room for one more entry, counted from the entries themselves (not the used field).
bool leaf_has_room(const Page* page, size_t key_len, size_t value_len);
bool internal_has_room(const Page* page, size_t key_len);

// The layout every node this program writes keeps: every entry the header counts decodes, and a
// leaf's used field counts them. A page read from a damaged file may break it; a page the tree
// has just written never does (checked with TIVRA_DCHECK).
bool node_layout_holds(const Page* page);

// Whether a tree page read from a file keeps the node rules: a page of type 1 or 2 whose entries
// all fit (as many decode as its header counts) and whose keys ascend strictly in byte order
// (compare_bytes, the order of every tree of a database). Pages of other types are not tree
// nodes and are left to the tree's own type checks. The page cache refuses a page that fails
// this as "Corrupted tree page", so no tree code ever reads or changes such a node.
bool node_page_sound(const Page& page);

}  // namespace tivra
