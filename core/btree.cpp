#include "core/btree.h"

#include <algorithm>

namespace tivra {
namespace {

// Validates a page fetched as a tree node: its own id and its type must match.
bool node_ok(const Page* page, uint64_t id, uint16_t type) {
    if (page->header.page_id != id) return false;
    if (type != 0) return page->header.type == type;
    return page->header.type == kPageTypeLeaf || page->header.type == kPageTypeInternal;
}

Result<const Page*> read_leaf(PageCache* cache, uint64_t id) {
    auto page = cache->get_page(id);
    if (!page) return Failure(page.error());
    if (!node_ok(*page, id, kPageTypeLeaf)) return Failure(corrupted_page_error());
    return *page;
}

KeyValue copy_entry(const Page* page, size_t offset) {
    ByteSpan k = leaf_key_at(page, offset);
    ByteSpan v = leaf_value_at(page, offset);
    return KeyValue{std::vector<uint8_t>(k.begin(), k.end()), std::vector<uint8_t>(v.begin(), v.end())};
}

}  // namespace

Error entry_too_large_error() {
    return Error(ErrorCode::BufferTooSmall, "Key and value too large");
}

BTree::BTree(PageCache* cache, uint64_t* root, Comparator compare)
    : cache_(cache), root_(root), compare_(std::move(compare)) {
    auto* fn = compare_.target<int (*)(ByteSpan, ByteSpan)>();
    default_order_ = fn != nullptr && *fn == &compare_bytes;
}

Result<const Page*> BTree::read_node(uint64_t id, uint16_t type) {
    auto page = cache_->get_page(id);
    if (!page) return Failure(page.error());
    if (!node_ok(*page, id, type)) return Failure(corrupted_page_error());
    return *page;
}

Result<Page*> BTree::write_node(uint64_t id, uint16_t type) {
    auto page = cache_->get_page_mut(id);
    if (!page) return Failure(page.error());
    if (!node_ok(*page, id, type)) return Failure(corrupted_page_error());
    return *page;
}

uint64_t BTree::walk_bound() {
    auto count = cache_->page_count();
    return count ? *count : 0;
}

// --- lookup -------------------------------------------------------------------------------

Result<LeafPath> BTree::find_path(ByteSpan key) {
    if (*root_ == 0) return Failure(Error(ErrorCode::NotFound, "Tree is empty"));
    LeafPath result{*root_, {}};
    uint16_t offsets[kMaxNodeEntries];
    for (size_t depth = 0;; ++depth) {
        if (depth >= kMaxTreeDepth) return Failure(corrupted_page_error());
        auto page = read_node(result.first, 0);
        if (!page) return Failure(page.error());
        const Page* p = *page;
        if (p->header.type == kPageTypeLeaf) return result;
        result.second.push_back(result.first);
        size_t end = 0;
        const size_t n = internal_offsets(p, offsets, end);
        // The first entry whose key is greater than the sought key names the child.
        size_t lo = 0, hi = n;
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            if (compare(key, internal_key_at(p, offsets[mid])) < 0) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        result.first = lo < n ? internal_child_at(p, offsets[lo]) : get_rightmost_child(p);
    }
}

Result<uint64_t> BTree::find_leaf(ByteSpan key) {
    auto path = find_path(key);
    if (!path) return Failure(path.error());
    return path->first;
}

int BTree::find_in_leaf(const Page* leaf, ByteSpan key) {
    uint16_t offsets[kMaxNodeEntries];
    size_t end = 0;
    const size_t n = leaf_offsets(leaf, offsets, end);
    for (size_t i = 0; i < n; ++i) {
        int c = compare(leaf_key_at(leaf, offsets[i]), key);
        if (c == 0) return static_cast<int>(i);
        if (c > 0) return -1;
    }
    return -1;
}

size_t BTree::lower_bound(const Page* leaf, const uint16_t* offsets, size_t n, ByteSpan key) const {
    size_t lo = 0, hi = n;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (compare(leaf_key_at(leaf, offsets[mid]), key) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

Result<BTree::LeafProbe> BTree::probe(ByteSpan key) {
    auto leaf = find_leaf(key);
    if (!leaf) return Failure(leaf.error());
    auto page = read_node(*leaf, kPageTypeLeaf);
    if (!page) return Failure(page.error());
    uint16_t offsets[kMaxNodeEntries];
    size_t end = 0;
    LeafProbe found{*leaf, *page, leaf_offsets(*page, offsets, end), 0, 0};
    found.index = lower_bound(*page, offsets, found.count, key);
    if (found.index < found.count) found.offset = offsets[found.index];
    return found;
}

Result<std::vector<uint8_t>> BTree::get(ByteSpan key) {
    auto found = probe(key);
    if (!found) return Failure(found.error());
    if (found->index < found->count && compare(leaf_key_at(found->page, found->offset), key) == 0) {
        ByteSpan v = leaf_value_at(found->page, found->offset);
        return std::vector<uint8_t>(v.begin(), v.end());
    }
    return Failure(Error(ErrorCode::NotFound, "Key not found"));
}

Result<BTreeCursor> BTree::seek(ByteSpan key) {
    auto found = probe(key);
    if (!found) return Failure(found.error());
    if (found->index < found->count)
        return BTreeCursor(cache_, found->leaf, static_cast<uint16_t>(found->index));
    // Every key of the leaf is below: the answer is the first entry of the next leaf.
    const uint64_t next = get_next_leaf(found->page);
    return next != 0 ? BTreeCursor(cache_, next, 0) : BTreeCursor();
}

Result<BTreeCursor> BTree::first() {
    uint64_t id = *root_;
    if (id == 0) return BTreeCursor();
    for (size_t depth = 0;; ++depth) {
        if (depth >= kMaxTreeDepth) return Failure(corrupted_page_error());
        auto page = read_node(id, 0);
        if (!page) return Failure(page.error());
        const Page* p = *page;
        if (p->header.type == kPageTypeLeaf) {
            return p->header.count != 0 ? BTreeCursor(cache_, id, 0) : BTreeCursor();
        }
        id = p->header.count != 0 ? internal_child_at(p, kInternalEntriesStart) : get_rightmost_child(p);
    }
}

Result<BTreeCursor> BTree::end() {
    return BTreeCursor();
}

Result<TreeStats> BTree::stats() {
    TreeStats stats;
    if (*root_ == 0) return stats;
    // Every page is visited at most once per level and the walk stops at the file's page count,
    // so a damaged tree whose links loop cannot make it run away.
    const uint64_t bound = walk_bound();
    uint64_t visited = 0;
    std::vector<uint64_t> level{*root_};
    uint16_t offsets[kMaxNodeEntries];
    while (!level.empty() && stats.depth < kMaxTreeDepth) {
        ++stats.depth;
        std::vector<uint64_t> next_level;
        for (uint64_t id : level) {
            if (++visited > bound) return stats;
            auto page = read_node(id, 0);
            if (!page) continue;
            const Page* p = *page;
            size_t end = 0;
            if (p->header.type == kPageTypeLeaf) {
                ++stats.leaf_pages;
                const size_t n = leaf_offsets(p, offsets, end);
                stats.entries += n;
                for (size_t i = 0; i < n; ++i) {
                    stats.key_bytes += leaf_key_at(p, offsets[i]).size;
                    stats.value_bytes += leaf_value_at(p, offsets[i]).size;
                }
            } else {
                ++stats.internal_pages;
                const size_t n = internal_offsets(p, offsets, end);
                for (size_t i = 0; i < n; ++i) next_level.push_back(internal_child_at(p, offsets[i]));
                next_level.push_back(get_rightmost_child(p));
            }
        }
        level = std::move(next_level);
    }
    return stats;
}

// --- cursors and scans --------------------------------------------------------------------

Result<KeyValue> BTreeCursor::get() const {
    if (!valid()) return Failure(Error(ErrorCode::NotFound, "Invalid cursor"));
    auto page = read_leaf(cache, page_id);
    if (!page) return Failure(page.error());
    uint16_t offsets[kMaxNodeEntries];
    size_t end = 0;
    const size_t n = leaf_offsets(*page, offsets, end);
    if (index >= n) return Failure(Error(ErrorCode::NotFound, "Cursor past end"));
    return copy_entry(*page, offsets[index]);
}

Result<BTreeCursor::LeafSlice> BTreeCursor::rest_of_leaf() const {
    if (!valid()) return Failure(Error(ErrorCode::NotFound, "Invalid cursor"));
    auto page = read_leaf(cache, page_id);
    if (!page) return Failure(page.error());
    uint16_t offsets[kMaxNodeEntries];
    size_t end = 0;
    const size_t n = leaf_offsets(*page, offsets, end);
    // next() stays in the leaf up to index count - 1, and always stands on the first index.
    const size_t count = (*page)->header.count;
    const size_t last = std::max<size_t>(index, count == 0 ? 0 : count - 1);
    LeafSlice slice;
    slice.entries.reserve(std::min(last + 1, n) - std::min<size_t>(index, n));
    for (size_t i = index; i <= last && i < n; ++i)
        slice.entries.emplace_back(leaf_key_at(*page, offsets[i]), leaf_value_at(*page, offsets[i]));
    slice.past_end = last >= n;
    slice.next_leaf = get_next_leaf(*page);
    return slice;
}

Status BTreeCursor::next() {
    if (!valid()) return Failure(Error(ErrorCode::NotFound, "Invalid cursor"));
    auto page = read_leaf(cache, page_id);
    if (!page) return Failure(page.error());
    if (index + 1 < (*page)->header.count) {
        ++index;
        return {};
    }
    page_id = get_next_leaf(*page);
    index = 0;
    return {};
}

Status BTreeCursor::prev() {
    if (!valid()) return Failure(Error(ErrorCode::NotFound, "Invalid cursor"));
    if (index > 0) {
        --index;
        return {};
    }
    auto page = read_leaf(cache, page_id);
    if (!page) return Failure(page.error());
    const uint64_t prev_id = get_prev_leaf(*page);
    if (prev_id == 0) {
        page_id = 0;
        index = 0;
        return {};
    }
    auto prev_page = read_leaf(cache, prev_id);
    if (!prev_page) return Failure(prev_page.error());
    const uint16_t count = (*prev_page)->header.count;
    page_id = prev_id;
    index = count != 0 ? static_cast<uint16_t>(count - 1) : 0;
    return {};
}

void BTree::walk_leaves(uint64_t id, const std::function<bool(const Page*, const uint16_t*, size_t)>& visit) {
    // The walk along next links stops after as many leaves as the file has pages, so a loop in a
    // damaged chain ends it; so does a page that cannot be read, and a leaf without entries,
    // which stands on no entry.
    const uint64_t bound = walk_bound();
    uint16_t offsets[kMaxNodeEntries];
    for (uint64_t hops = 0; id != 0 && hops <= bound; ++hops) {
        auto page = read_leaf(cache_, id);
        if (!page) return;
        size_t end = 0;
        const size_t n = leaf_offsets(*page, offsets, end);
        if (!visit(*page, offsets, n) || n == 0) return;
        id = get_next_leaf(*page);
    }
}

Result<std::vector<KeyValue>> BTree::range(ByteSpan start, ByteSpan end_key) {
    auto cursor = seek(start);
    if (!cursor) return Failure(cursor.error());
    std::vector<KeyValue> out;
    size_t index = cursor->index;  // only the first leaf starts inside
    // Each leaf is decoded once.
    walk_leaves(cursor->page_id, [&](const Page* page, const uint16_t* offsets, size_t n) {
        for (size_t i = index; i < n; ++i) {
            if (compare(leaf_key_at(page, offsets[i]), end_key) > 0) return false;
            out.push_back(copy_entry(page, offsets[i]));
        }
        index = 0;
        return true;
    });
    return out;
}

Result<uint64_t> BTree::count() {
    auto cursor = first();
    if (!cursor) return uint64_t{0};
    uint64_t total = 0;
    walk_leaves(cursor->page_id, [&](const Page*, const uint16_t*, size_t n) {
        total += n;
        return true;
    });
    return total;
}

}  // namespace tivra
