// Insertion: the entry goes into the leaf the descent reaches; a full leaf splits in two (in
// three when a large entry cannot share a page with its neighbours on either side), a separator
// goes up for each new leaf, a full internal page splits in turn, and a root split adds a new
// root. Every split makes its allocations before its first write.
#include <cstring>
#include <numeric>

#include "core/btree.h"
#include "core/check.h"

namespace tivra {
namespace {

size_t entry_size(const LeafEntry& e) {
    return leaf_entry_size(e.first.size(), e.second.size());
}
size_t entry_size(const InternalEntry& e) {
    return internal_entry_size(e.second.size());
}

std::vector<uint8_t> copy_bytes(ByteSpan s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Prefix sums of the entries' sizes: before(i) bytes lie before entry i, from(i) from it on.
class EntrySizes {
public:
    template <typename Entry>
    explicit EntrySizes(const std::vector<Entry>& entries) : prefix_(entries.size() + 1, 0) {
        for (size_t i = 0; i < entries.size(); ++i) prefix_[i + 1] = prefix_[i] + entry_size(entries[i]);
    }
    size_t before(size_t i) const { return prefix_[i]; }
    size_t from(size_t i) const { return prefix_.back() - prefix_[i]; }

private:
    std::vector<size_t> prefix_;
};

// A cut of `count` entries near the middle, moved until the entries from `cut + skip` on fit
// `area` and then until those before it do. A leaf split keeps every entry (skip 0); an internal
// split sends entry `cut` up (skip 1).
size_t cut_point(const EntrySizes& sizes, size_t count, size_t skip, size_t area) {
    size_t cut = count / 2;
    while (cut + skip < count && sizes.from(cut + skip) > area) ++cut;
    while (cut > 0 && sizes.before(cut) > area) --cut;
    return cut;
}

}  // namespace

Status BTree::insert(ByteSpan key, ByteSpan value) {
    if (key.size + value.size > kMaxEntrySize) return Failure(entry_too_large_error());
    return change([&] { return insert_entry(key, value); });
}

Status BTree::insert_entry(ByteSpan key, ByteSpan value) {
    if (*root_ == 0) {
        auto id = cache_->allocate_page(kPageTypeLeaf);
        if (!id) return Failure(id.error());
        *root_ = *id;
        auto page = write_node(*id, kPageTypeLeaf);
        if (!page) return Failure(page.error());
        encode_leaf(*page, {LeafEntry{copy_bytes(key), copy_bytes(value)}}, 0, 0);
        return {};
    }
    auto path = find_path(key);
    if (!path) return Failure(path.error());
    return insert_into_leaf(path->first, key, value, path->second);
}

Status BTree::insert_into_leaf(uint64_t leaf, ByteSpan key, ByteSpan value,
                               const std::vector<uint64_t>& path) {
    auto fetched = write_node(leaf, kPageTypeLeaf);
    if (!fetched) return Failure(fetched.error());
    Page* page = *fetched;
    const NodeView node = NodeView::leaf(page);
    const size_t lo = node.lower_bound(key, order());
    if (lo < node.count() && compare(node.key(lo), key) == 0) {
        return Failure(Error(ErrorCode::AlreadyExists, "Key already exists"));
    }
    const size_t size = leaf_entry_size(key.size, value.size);
    if (!node.has_room(size)) return split_leaf(path, leaf, key, value);
    // Room: shift the greater entries up and write the new one in the gap. The packed result is
    // the same as rewriting the whole leaf.
    const size_t pos = node.offset(lo);
    const size_t end = node.end();
    std::memmove(page->at(pos + size), page->at(pos), end - pos);
    put_leaf_entry(page, pos, key, value);
    page->header.count = static_cast<uint16_t>(node.count() + 1);
    page->header.used = static_cast<uint16_t>(end + size - kPageHeaderSize);
    TIVRA_DCHECK(node_layout_holds(page));
    TIVRA_DCHECK(in_order_around(NodeView::leaf(page), lo));
    return {};
}

Status BTree::split_leaf(const std::vector<uint64_t>& path, uint64_t leaf, ByteSpan key, ByteSpan value) {
    std::vector<LeafEntry> entries;
    size_t new_index = 0;
    {
        auto fetched = write_node(leaf, kPageTypeLeaf);
        if (!fetched) return Failure(fetched.error());
        const NodeView node = NodeView::leaf(*fetched);
        entries.reserve(node.count() + 1);
        bool placed = false;
        for (size_t i = 0; i < node.count(); ++i) {
            ByteSpan k = node.key(i);
            if (!placed && compare(k, key) > 0) {
                new_index = entries.size();
                entries.emplace_back(copy_bytes(key), copy_bytes(value));
                placed = true;
            }
            entries.emplace_back(copy_bytes(k), copy_bytes(node.value(i)));
        }
        if (!placed) {
            new_index = entries.size();
            entries.emplace_back(copy_bytes(key), copy_bytes(value));
        }
    }
    const size_t count = entries.size();
    const EntrySizes sizes(entries);
    const size_t s = cut_point(sizes, count, 0, kLeafEntryArea);

    // Two leaves when a cut fits; otherwise three: the old entries below the new one, the new
    // entry alone, the old entries above it. Each part is a range [first, last) of `entries`.
    std::vector<std::pair<size_t, size_t>> parts;
    if (sizes.before(s) <= kLeafEntryArea && sizes.from(s) <= kLeafEntryArea) {
        parts = {{0, s}, {s, count}};
    } else {
        parts = {{0, new_index}, {new_index, new_index + 1}, {new_index + 1, count}};
    }
    // Every new page is allocated (and fetched once) before anything is written.
    std::vector<uint64_t> ids{leaf};
    for (size_t i = 1; i < parts.size(); ++i) {
        auto id = cache_->allocate_page(kPageTypeLeaf);
        if (!id) return Failure(id.error());
        if (auto p = write_node(*id, kPageTypeLeaf); !p) return Failure(p.error());
        ids.push_back(*id);
    }
    // The old page keeps the lowest keys and its place in the chain; the new pages follow it.
    auto old = write_node(leaf, kPageTypeLeaf);
    if (!old) return Failure(old.error());
    const uint64_t old_next = get_next_leaf(*old);
    const uint64_t old_prev = get_prev_leaf(*old);
    for (size_t i = 0; i < parts.size(); ++i) {
        auto page = write_node(ids[i], kPageTypeLeaf);
        if (!page) return Failure(page.error());
        encode_leaf(*page, entries.data() + parts[i].first, entries.data() + parts[i].second,
                    i + 1 < parts.size() ? ids[i + 1] : old_next, i == 0 ? old_prev : ids[i - 1]);
    }
    if (old_next != 0) {
        auto next = write_node(old_next, kPageTypeLeaf);
        if (!next) return Failure(next.error());
        set_prev_leaf(*next, ids.back());
    }
    // One separator per new page, each a copy of its first key. The first goes beside the old
    // page on the descent path; a second descends again, now reaching the middle page.
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::vector<uint8_t> separator = entries[parts[i].first].first;
        std::vector<uint64_t> parents = path;
        if (i > 1) {
            auto again = find_path(ByteSpan(separator));
            if (!again) return Failure(again.error());
            parents = std::move(again->second);
        }
        Status linked = insert_into_parent(parents, ids[i - 1], separator, ids[i]);
        if (!linked) return linked;
    }
    return {};
}

Status BTree::insert_into_parent(const std::vector<uint64_t>& path, uint64_t left,
                                 const std::vector<uint8_t>& separator, uint64_t right) {
    if (path.empty()) return new_root(left, separator, right);
    const uint64_t parent = path.back();
    auto fetched = read_node(parent, kPageTypeInternal);
    if (!fetched) return Failure(fetched.error());
    const Page* page = *fetched;
    bool references = get_rightmost_child(page) == left;
    const NodeView node = NodeView::internal(page);
    for (size_t i = 0; i < node.count() && !references; ++i) references = node.child(i) == left;
    if (!references) return Failure(cache_->corrupted("Parent does not reference split child"));
    // The separator's place in the parent must be right after the split child and below the
    // next key. A file whose leaves hold keys outside their parent's bounds (each page in
    // order, the tree not) breaks this; nothing is written from such a tree.
    const size_t at = node.upper_bound(ByteSpan(separator), order());
    const uint64_t child_at = at < node.count() ? node.child(at) : get_rightmost_child(page);
    if (child_at != left || (at > 0 && compare(node.key(at - 1), ByteSpan(separator)) >= 0))
        return Failure(cache_->corrupted_page_error());
    if (node.has_room(internal_entry_size(separator.size())))
        return insert_into_internal(parent, separator, right);
    return split_internal(std::vector<uint64_t>(path.begin(), path.end() - 1), parent, separator, right);
}

Status BTree::insert_into_internal(uint64_t node, const std::vector<uint8_t>& separator, uint64_t right) {
    auto fetched = write_node(node, kPageTypeInternal);
    if (!fetched) return Failure(fetched.error());
    Page* page = *fetched;
    const NodeView view = NodeView::internal(page);
    const size_t size = internal_entry_size(separator.size());
    if (!view.has_room(size)) {
        return Failure(cache_->corrupted("Internal node unexpectedly full"));
    }
    // The first key above the separator (keys ascend).
    const size_t i = view.upper_bound(ByteSpan(separator), order());
    const size_t n = view.count();
    const size_t end = view.end();
    const size_t pos = view.offset(i);
    uint64_t left_child;
    if (i < n) {
        // (ci, ki) becomes (ci, separator), (right, ki).
        left_child = view.child(i);
        std::memmove(page->at(pos + size), page->at(pos), end - pos);
        store_u64(page->at(pos + size), right);
    } else {
        // After the last key: (old rightmost, separator), and right becomes the rightmost child.
        left_child = get_rightmost_child(page);
        set_rightmost_child(page, right);
    }
    put_internal_entry(page, pos, left_child, ByteSpan(separator));
    page->header.count = static_cast<uint16_t>(n + 1);
    TIVRA_DCHECK(node_layout_holds(page));
    TIVRA_DCHECK(in_order_around(NodeView::internal(page), i));
    return {};
}

Status BTree::split_internal(const std::vector<uint64_t>& path, uint64_t node,
                             const std::vector<uint8_t>& separator, uint64_t right) {
    std::vector<InternalEntry> entries;
    uint64_t rightmost = 0;
    {
        auto fetched = write_node(node, kPageTypeInternal);
        if (!fetched) return Failure(fetched.error());
        const NodeView view = NodeView::internal(*fetched);
        rightmost = get_rightmost_child(*fetched);
        bool placed = false;
        entries.reserve(view.count() + 1);
        for (size_t i = 0; i < view.count(); ++i) {
            const uint64_t child = view.child(i);
            ByteSpan k = view.key(i);
            if (!placed && compare(k, ByteSpan(separator)) > 0) {
                entries.emplace_back(child, separator);
                entries.emplace_back(right, copy_bytes(k));
                placed = true;
            } else {
                entries.emplace_back(child, copy_bytes(k));
            }
        }
        if (!placed) {
            entries.emplace_back(rightmost, separator);
            rightmost = right;
        }
    }
    const size_t m = cut_point(EntrySizes(entries), entries.size(), 1, kInternalEntryArea);

    auto fresh_id = cache_->allocate_page(kPageTypeInternal);
    if (!fresh_id) return Failure(fresh_id.error());
    if (auto p = write_node(*fresh_id, kPageTypeInternal); !p) return Failure(p.error());
    auto old = write_node(node, kPageTypeInternal);
    if (!old) return Failure(old.error());
    encode_internal(*old, std::vector<InternalEntry>(entries.begin(), entries.begin() + m), entries[m].first);
    auto fresh = write_node(*fresh_id, kPageTypeInternal);
    if (!fresh) return Failure(fresh.error());
    encode_internal(*fresh, std::vector<InternalEntry>(entries.begin() + m + 1, entries.end()), rightmost);
    // The middle key moves up and stays in neither half.
    return insert_into_parent(path, node, entries[m].second, *fresh_id);
}

Status BTree::new_root(uint64_t left, const std::vector<uint8_t>& separator, uint64_t right) {
    auto id = cache_->allocate_page(kPageTypeInternal);
    if (!id) return Failure(id.error());
    auto page = write_node(*id, kPageTypeInternal);
    if (!page) return Failure(page.error());
    encode_internal(*page, {InternalEntry{left, separator}}, right);
    *root_ = *id;
    return {};
}

}  // namespace tivra
