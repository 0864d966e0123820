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
// Enough for every entry a page can hold (4-byte leaf entries).
inline constexpr size_t kMaxNodeEntries = kLeafEntryArea / 4 + 1;

// Unsigned byte order, a proper prefix first: "ab" < "abc" < "abd" < "b", 0x7F < 0x80.
int compare_bytes(ByteSpan a, ByteSpan b);

uint64_t get_next_leaf(const Page* page);
uint64_t get_prev_leaf(const Page* page);
void set_next_leaf(Page* page, uint64_t id);
void set_prev_leaf(Page* page, uint64_t id);
uint64_t get_rightmost_child(const Page* page);
void set_rightmost_child(Page* page, uint64_t id);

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

// Room for one more entry, counted from the entries themselves (not the used field).
bool leaf_has_room(const Page* page, size_t key_len, size_t value_len);
bool internal_has_room(const Page* page, size_t key_len);
// The same test for a page whose entries end at image offset `end` (from internal_offsets).
inline bool internal_has_room_at(size_t end, size_t key_len) {
    // 8 bytes of rightmost child plus the entries, plus the new entry.
    return (end - kPageHeaderSize) + 10 + key_len <= kNodeUsable;
}

// Image offsets of the entries that decode would return; `end` receives the offset just past
// the last of them. At most kMaxNodeEntries offsets are written.
size_t leaf_offsets(const Page* page, uint16_t* offsets, size_t& end);
size_t internal_offsets(const Page* page, uint16_t* offsets, size_t& end);

// Views of one entry at an image offset returned above.
ByteSpan leaf_key_at(const Page* page, size_t offset);
ByteSpan leaf_value_at(const Page* page, size_t offset);
size_t leaf_entry_size_at(const Page* page, size_t offset);
uint64_t internal_child_at(const Page* page, size_t offset);
ByteSpan internal_key_at(const Page* page, size_t offset);

}  // namespace tivra
