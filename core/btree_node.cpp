/*
 * The node codec for tree pages: keys compare byte by byte, the leaf chain links and the rightmost
 * child sit at fixed image offsets, and a NodeView is built by one bounded pass over a page's
 * entries. The encoders pack entries from the entries start, then set the header count (and a
 * leaf's used field) from what they wrote. node_layout_holds and node_page_sound both rebuild a
 * view and compare what decodes against the header. Leaves and internal pages both use offset 16,
 * so only the page type tells whether it holds the next leaf or the rightmost child.
 */
#include "core/btree_node.h"

#include <algorithm>
#include <cstring>

#include "core/check.h"

namespace tivra {

// The common prefix decides first; length decides only when that prefix is equal. For "ab" against
// "abc", n is 2, memcmp gives 0, and 2 < 3 returns -1.
int compare_bytes(ByteSpan a, ByteSpan b) {
    const size_t n = std::min(a.size, b.size);
    if (n != 0) {
        int c = std::memcmp(a.data, b.data, n);
        if (c != 0) return c;
    }
    if (a.size == b.size) return 0;
    return a.size < b.size ? -1 : 1;
}

uint64_t get_next_leaf(const Page* page) {
    return load_u64(page->at(16));
}
uint64_t get_prev_leaf(const Page* page) {
    return load_u64(page->at(24));
}
void set_next_leaf(Page* page, uint64_t id) {
    store_u64(page->at(16), id);
}
void set_prev_leaf(Page* page, uint64_t id) {
    store_u64(page->at(24), id);
}
uint64_t get_rightmost_child(const Page* page) {
    return load_u64(page->at(16));
}
void set_rightmost_child(Page* page, uint64_t id) {
    store_u64(page->at(16), id);
}

NodeView::NodeView(const Page* page, bool leaf) : page_(page), leaf_(leaf) {
    // Entries are taken while they lie wholly before kNodeEnd; the first that would not ends the
    // list, so a damaged page gives fewer entries than its count.
    size_t pos = leaf ? kLeafEntriesStart : kInternalEntriesStart;
    // Capping the header count keeps offsets_ in bounds when a damaged count is larger than any
    // page could hold.
    const size_t count = std::min<size_t>(page->header.count, kMaxNodeEntries);
    while (count_ < count) {
        size_t next = 0;
        if (leaf) {
            if (pos + 2 > kNodeEnd) break;
            const size_t klen = load_u16(page->at(pos));
            // The value length is read only once the key bytes and its own two bytes are known to
            // lie before kNodeEnd.
            if (pos + 2 + klen + 2 > kNodeEnd) break;
            next = pos + leaf_entry_size(klen, load_u16(page->at(pos + 2 + klen)));
        } else {
            // The child id and the key length at pos + 8 must fit before that length is read.
            if (pos + kInternalEntryOverhead > kNodeEnd) break;
            next = pos + internal_entry_size(load_u16(page->at(pos + 8)));
        }
        // The whole entry, key and value bytes included, must end by kNodeEnd, or it and every
        // entry after it are dropped.
        if (next > kNodeEnd) break;
        // The cast is lossless because pos stays below kNodeEnd, 4092.
        offsets_[count_++] = static_cast<uint16_t>(pos);
        pos = next;
    }
    end_ = pos;
}

std::vector<LeafEntryView> decode_leaf(const Page* page) {
    const NodeView node = NodeView::leaf(page);
    std::vector<LeafEntryView> out;
    out.reserve(node.count());
    for (size_t i = 0; i < node.count(); ++i) out.emplace_back(node.key(i), node.value(i));
    return out;
}

std::vector<InternalEntryView> decode_internal(const Page* page) {
    const NodeView node = NodeView::internal(page);
    std::vector<InternalEntryView> out;
    out.reserve(node.count());
    for (size_t i = 0; i < node.count(); ++i) out.emplace_back(node.child(i), node.key(i));
    return out;
}

size_t leaf_used_bytes(const Page* page) {
    return NodeView::leaf(page).used();
}

void put_leaf_entry(Page* page, size_t pos, ByteSpan key, ByteSpan value) {
    store_u16(page->at(pos), static_cast<uint16_t>(key.size));
    if (key.size != 0) std::memcpy(page->at(pos + 2), key.data, key.size);
    store_u16(page->at(pos + 2 + key.size), static_cast<uint16_t>(value.size));
    if (value.size != 0) std::memcpy(page->at(pos + 4 + key.size), value.data, value.size);
}

void put_internal_entry(Page* page, size_t pos, uint64_t child, ByteSpan key) {
    store_u64(page->at(pos), child);
    store_u16(page->at(pos + 8), static_cast<uint16_t>(key.size));
    if (key.size != 0) std::memcpy(page->at(pos + 10), key.data, key.size);
}

void encode_leaf(Page* page, const std::vector<LeafEntry>& entries, uint64_t next, uint64_t prev) {
    encode_leaf(page, entries.data(), entries.data() + entries.size(), next, prev);
}

void encode_leaf(Page* page, const LeafEntry* first, const LeafEntry* last, uint64_t next, uint64_t prev) {
    set_next_leaf(page, next);
    set_prev_leaf(page, prev);
    size_t pos = kLeafEntriesStart;
    for (const LeafEntry* entry = first; entry != last; ++entry) {
        const auto& [key, value] = *entry;
        put_leaf_entry(page, pos, ByteSpan(key), ByteSpan(value));
        pos += leaf_entry_size(key.size(), value.size());
    }
    // used counts the two link fields plus the entries. For one entry with a 3-byte key and a
    // 5-byte value, pos ends at 32 + 12 = 44, so used is 44 - 16 = 28.
    page->header.count = static_cast<uint16_t>(last - first);
    page->header.used = static_cast<uint16_t>(pos - kPageHeaderSize);
    TIVRA_DCHECK(node_layout_holds(page));
}

void encode_internal(Page* page, const std::vector<InternalEntry>& entries, uint64_t rightmost) {
    set_rightmost_child(page, rightmost);
    size_t pos = kInternalEntriesStart;
    for (const auto& [child, key] : entries) {
        put_internal_entry(page, pos, child, ByteSpan(key));
        pos += internal_entry_size(key.size());
    }
    // used is left untouched for internal pages; has_room works from the decoded end instead.
    page->header.count = static_cast<uint16_t>(entries.size());
    TIVRA_DCHECK(node_layout_holds(page));
}

bool leaf_has_room(const Page* page, size_t key_len, size_t value_len) {
    return NodeView::leaf(page).has_room(leaf_entry_size(key_len, value_len));
}

bool internal_has_room(const Page* page, size_t key_len) {
    return NodeView::internal(page).has_room(internal_entry_size(key_len));
}

bool node_layout_holds(const Page* page) {
    if (page->header.type == kPageTypeLeaf) {
        const NodeView node = NodeView::leaf(page);
        // For a leaf, the used field must also equal the decoded end minus the header size.
        return node.count() == page->header.count && node.used() == page->header.used;
    }
    if (page->header.type == kPageTypeInternal) {
        return NodeView::internal(page).count() == page->header.count;
    }
    return false;
}

bool node_page_sound(const Page& page) {
    const uint16_t type = page.header.type;
    // Other page types pass here and are left to the tree's type checks.
    if (type != kPageTypeLeaf && type != kPageTypeInternal) return true;
    const NodeView node = type == kPageTypeLeaf ? NodeView::leaf(&page) : NodeView::internal(&page);
    if (node.count() != page.header.count) return false;
    // Keys must ascend strictly, so a duplicate key also makes the page fail.
    for (size_t i = 1; i < node.count(); ++i)
        if (compare_bytes(node.key(i - 1), node.key(i)) >= 0) return false;
    return true;
}

}  // namespace tivra
