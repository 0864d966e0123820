#include "core/btree_node.h"

#include <algorithm>
#include <cstring>

namespace tivra {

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

size_t leaf_offsets(const Page* page, uint16_t* offsets, size_t& end) {
    size_t pos = kLeafEntriesStart;
    size_t n = 0;
    const size_t count = std::min<size_t>(page->header.count, kMaxNodeEntries);
    while (n < count) {
        if (pos + 2 > kNodeEnd) break;
        const size_t klen = load_u16(page->at(pos));
        if (pos + 2 + klen + 2 > kNodeEnd) break;
        const size_t vlen = load_u16(page->at(pos + 2 + klen));
        if (pos + 4 + klen + vlen > kNodeEnd) break;
        offsets[n++] = static_cast<uint16_t>(pos);
        pos += 4 + klen + vlen;
    }
    end = pos;
    return n;
}

size_t internal_offsets(const Page* page, uint16_t* offsets, size_t& end) {
    size_t pos = kInternalEntriesStart;
    size_t n = 0;
    const size_t count = std::min<size_t>(page->header.count, kMaxNodeEntries);
    while (n < count) {
        if (pos + 10 > kNodeEnd) break;
        const size_t klen = load_u16(page->at(pos + 8));
        if (pos + 10 + klen > kNodeEnd) break;
        offsets[n++] = static_cast<uint16_t>(pos);
        pos += 10 + klen;
    }
    end = pos;
    return n;
}

ByteSpan leaf_key_at(const Page* page, size_t offset) {
    return ByteSpan(page->at(offset + 2), load_u16(page->at(offset)));
}

ByteSpan leaf_value_at(const Page* page, size_t offset) {
    const size_t klen = load_u16(page->at(offset));
    return ByteSpan(page->at(offset + 4 + klen), load_u16(page->at(offset + 2 + klen)));
}

size_t leaf_entry_size_at(const Page* page, size_t offset) {
    const size_t klen = load_u16(page->at(offset));
    return 4 + klen + load_u16(page->at(offset + 2 + klen));
}

uint64_t internal_child_at(const Page* page, size_t offset) {
    return load_u64(page->at(offset));
}

ByteSpan internal_key_at(const Page* page, size_t offset) {
    return ByteSpan(page->at(offset + 10), load_u16(page->at(offset + 8)));
}

std::vector<LeafEntryView> decode_leaf(const Page* page) {
    uint16_t offsets[kMaxNodeEntries];
    size_t end = 0;
    const size_t n = leaf_offsets(page, offsets, end);
    std::vector<LeafEntryView> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
        out.emplace_back(leaf_key_at(page, offsets[i]), leaf_value_at(page, offsets[i]));
    return out;
}

std::vector<InternalEntryView> decode_internal(const Page* page) {
    uint16_t offsets[kMaxNodeEntries];
    size_t end = 0;
    const size_t n = internal_offsets(page, offsets, end);
    std::vector<InternalEntryView> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.emplace_back(internal_child_at(page, offsets[i]), internal_key_at(page, offsets[i]));
    }
    return out;
}

size_t leaf_used_bytes(const Page* page) {
    uint16_t offsets[kMaxNodeEntries];
    size_t end = 0;
    leaf_offsets(page, offsets, end);
    return end - kPageHeaderSize;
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
        store_u16(page->at(pos), static_cast<uint16_t>(key.size()));
        if (!key.empty()) std::memcpy(page->at(pos + 2), key.data(), key.size());
        pos += 2 + key.size();
        store_u16(page->at(pos), static_cast<uint16_t>(value.size()));
        if (!value.empty()) std::memcpy(page->at(pos + 2), value.data(), value.size());
        pos += 2 + value.size();
    }
    page->header.count = static_cast<uint16_t>(last - first);
    page->header.used = static_cast<uint16_t>(pos - kPageHeaderSize);
}

void encode_internal(Page* page, const std::vector<InternalEntry>& entries, uint64_t rightmost) {
    set_rightmost_child(page, rightmost);
    size_t pos = kInternalEntriesStart;
    for (const auto& [child, key] : entries) {
        store_u64(page->at(pos), child);
        store_u16(page->at(pos + 8), static_cast<uint16_t>(key.size()));
        if (!key.empty()) std::memcpy(page->at(pos + 10), key.data(), key.size());
        pos += 10 + key.size();
    }
    page->header.count = static_cast<uint16_t>(entries.size());
}

bool leaf_has_room(const Page* page, size_t key_len, size_t value_len) {
    return leaf_used_bytes(page) + 4 + key_len + value_len <= kNodeUsable;
}

bool internal_has_room(const Page* page, size_t key_len) {
    uint16_t offsets[kMaxNodeEntries];
    size_t end = 0;
    internal_offsets(page, offsets, end);
    return internal_has_room_at(end, key_len);
}

}  // namespace tivra
