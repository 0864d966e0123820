#include "core/btree.h"

#include <algorithm>
#include <bitset>
#include <string>
#include <unordered_map>

#include "core/check.h"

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
    if (!node_ok(*page, id, kPageTypeLeaf)) return Failure(cache->corrupted_page_error());
    return *page;
}

// The leaf `next` that the chain names after leaf `id` must link back to it: a link that skips
// leaves or jumps into another tree would pass over their entries in silence. Fails with the
// error of `next` when it cannot be read, and with Corrupted when it does not link back.
Status check_links_back(PageCache* cache, uint64_t id, uint64_t next) {
    auto following = read_leaf(cache, next);
    if (!following) return Failure(following.error());
    if (get_prev_leaf(*following) != id) return Failure(cache->corrupted_page_error());
    return {};
}

// A leaf chain that is not the whole tree: `why` says how it fails to be.
Error broken_chain_error(const PageCache& cache, std::string_view why) {
    return cache.corrupted("Corrupted tree (" + std::string(why) + ")");
}

// A leaf without entries below the root (or a root leaf without entries that links on to
// another). Removal frees every leaf it empties, so no sound tree holds one: passing over it
// would report the keys that belong there absent, or hand back the entries around it as the
// whole answer.
Error empty_leaf_error(const PageCache& cache) {
    return cache.corrupted("Corrupted tree (empty leaf)");
}

KeyValue copy_entry(const NodeView& leaf, size_t i) {
    ByteSpan k = leaf.key(i);
    ByteSpan v = leaf.value(i);
    return KeyValue{std::vector<uint8_t>(k.begin(), k.end()), std::vector<uint8_t>(v.begin(), v.end())};
}

// The leaves a walk has passed, one bit per page id. The bits are kept in blocks of 4096 ids
// (512 bytes, 16 MiB of file), each made when the walk first marks an id in it: a walk over a
// few leaves costs a block or two, one over every leaf of a file about an eighth of a byte per
// page, and leaves scattered far apart at most a block each, an eighth of the leaf. Only a leaf
// the walk has read can lead it on, so the blocks stay within the file's pages, with at most one
// more for an id that turns out not to be readable.
class PassedLeaves {
public:
    // Marks `id`; false when it was marked before.
    bool mark(uint64_t id) {
        std::bitset<kBlockIds>& block = blocks_[id / kBlockIds];
        const size_t bit = id % kBlockIds;
        if (block.test(bit)) return false;
        block.set(bit);
        return true;
    }

private:
    static constexpr uint64_t kBlockIds = 4096;
    std::unordered_map<uint64_t, std::bitset<kBlockIds>> blocks_;
};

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
    if (!node_ok(*page, id, type)) return Failure(cache_->corrupted_page_error());
    return *page;
}

Result<Page*> BTree::write_node(uint64_t id, uint16_t type) {
    auto page = cache_->get_page_mut(id);
    if (!page) return Failure(page.error());
    if (!node_ok(*page, id, type)) return Failure(cache_->corrupted_page_error());
    return *page;
}

bool BTree::in_order_around(const NodeView& node, size_t i) const {
    if (i > 0 && compare(node.key(i - 1), node.key(i)) >= 0) return false;
    return i + 1 >= node.count() || compare(node.key(i), node.key(i + 1)) < 0;
}

uint64_t BTree::walk_bound() {
    auto count = cache_->page_count();
    return count ? *count : 0;
}

// --- lookup -------------------------------------------------------------------------------

Result<LeafPath> BTree::descend(std::optional<ByteSpan> key, bool rightmost) {
    if (*root_ == 0) return Failure(Error(ErrorCode::NotFound, "Tree is empty"));
    LeafPath result{*root_, {}};
    for (size_t depth = 0;; ++depth) {
        if (depth >= kMaxTreeDepth) return Failure(cache_->corrupted_page_error());
        auto page = read_node(result.first, 0);
        if (!page) return Failure(page.error());
        const Page* p = *page;
        if (p->header.type == kPageTypeLeaf) {
            if (p->header.count == 0 && !result.second.empty()) return Failure(empty_leaf_error(*cache_));
            return result;
        }
        result.second.push_back(result.first);
        if (key) {
            // The first entry whose key is greater than the sought key names the child.
            const NodeView node = NodeView::internal(p);
            const size_t i = node.upper_bound(*key, order());
            result.first = i < node.count() ? node.child(i) : get_rightmost_child(p);
        } else {
            // The first entry's child id is the page's first eight entry bytes.
            result.first = !rightmost && p->header.count != 0 ? load_u64(p->at(kInternalEntriesStart))
                                                              : get_rightmost_child(p);
        }
    }
}

Result<LeafPath> BTree::find_path(ByteSpan key) {
    return descend(key);
}

Result<uint64_t> BTree::find_leaf(ByteSpan key) {
    auto path = find_path(key);
    if (!path) return Failure(path.error());
    return path->first;
}

int BTree::find_in_leaf(const Page* leaf, ByteSpan key) {
    const NodeView node = NodeView::leaf(leaf);
    const size_t i = node.lower_bound(key, order());
    return i < node.count() && compare(node.key(i), key) == 0 ? static_cast<int>(i) : -1;
}

Result<BTree::LeafProbe> BTree::probe(ByteSpan key) {
    auto leaf = find_leaf(key);
    if (!leaf) return Failure(leaf.error());
    auto page = read_node(*leaf, kPageTypeLeaf);
    if (!page) return Failure(page.error());
    LeafProbe found{*leaf, NodeView::leaf(*page), 0};
    found.index = found.node.lower_bound(key, order());
    return found;
}

Result<std::vector<uint8_t>> BTree::get(ByteSpan key) {
    auto found = probe(key);
    if (!found) return Failure(found.error());
    const NodeView& node = found->node;
    if (found->index < node.count() && compare(node.key(found->index), key) == 0) {
        ByteSpan v = node.value(found->index);
        return std::vector<uint8_t>(v.begin(), v.end());
    }
    return Failure(Error(ErrorCode::NotFound, "Key not found"));
}

Result<BTreeCursor> BTree::seek(ByteSpan key) {
    auto found = probe(key);
    if (!found) return Failure(found.error());
    if (found->index < found->node.count())
        return BTreeCursor(cache_, found->leaf, static_cast<uint16_t>(found->index));
    // Every key of the leaf is below: the answer is the first entry of the next leaf. Only the
    // tree's last leaf may end the chain; a cut link elsewhere would hide every later entry.
    const uint64_t next = get_next_leaf(found->node.page());
    if (next != 0) return BTreeCursor(cache_, next, 0);
    if (Status s = check_chain_ends_at(found->leaf); !s) return Failure(s.error());
    return BTreeCursor();
}

Result<BTreeCursor> BTree::first() {
    if (*root_ == 0) return BTreeCursor();
    auto leftmost = edge(false);
    if (!leftmost) return Failure(leftmost.error());
    auto leaf = read_node(leftmost->leaf, kPageTypeLeaf);
    if (!leaf) return Failure(leaf.error());
    return (*leaf)->header.count != 0 ? BTreeCursor(cache_, leftmost->leaf, 0) : BTreeCursor();
}

Result<BTreeCursor> BTree::end() {
    return BTreeCursor();
}

Result<TreeStats> BTree::stats() {
    TreeStats stats;
    if (*root_ == 0) return stats;
    // Every page is visited at most once per level and the walk fails at the file's page count,
    // so a damaged tree whose links loop cannot make it run away. A page that cannot be read
    // fails the whole call: figures that leave out part of the tree would be wrong.
    const uint64_t bound = walk_bound();
    uint64_t visited = 0;
    std::vector<uint64_t> level{*root_};
    while (!level.empty() && stats.depth < kMaxTreeDepth) {
        ++stats.depth;
        std::vector<uint64_t> next_level;
        for (uint64_t id : level) {
            // More pages than the file holds: the tree names some page more than once.
            if (++visited > bound) return Failure(cache_->corrupted_page_error());
            auto page = read_node(id, 0);
            if (!page) return Failure(page.error());
            const Page* p = *page;
            if (p->header.type == kPageTypeLeaf) {
                ++stats.leaf_pages;
                const NodeView node = NodeView::leaf(p);
                stats.entries += node.count();
                for (size_t i = 0; i < node.count(); ++i) {
                    stats.key_bytes += node.key(i).size;
                    stats.value_bytes += node.value(i).size;
                }
            } else {
                ++stats.internal_pages;
                const NodeView node = NodeView::internal(p);
                for (size_t i = 0; i < node.count(); ++i) next_level.push_back(node.child(i));
                next_level.push_back(get_rightmost_child(p));
            }
        }
        level = std::move(next_level);
    }
    if (!level.empty()) return Failure(cache_->corrupted_page_error());  // deeper than any tree grows
    return stats;
}

// --- cursors and scans --------------------------------------------------------------------

Result<KeyValue> BTreeCursor::get() const {
    if (!valid()) return Failure(Error(ErrorCode::NotFound, "Invalid cursor"));
    auto page = read_leaf(cache, page_id);
    if (!page) return Failure(page.error());
    const NodeView leaf = NodeView::leaf(*page);
    if (index >= leaf.count()) return Failure(Error(ErrorCode::NotFound, "Cursor past end"));
    return copy_entry(leaf, index);
}

Status BTreeCursor::next() {
    if (!valid()) return Failure(Error(ErrorCode::NotFound, "Invalid cursor"));
    auto page = read_leaf(cache, page_id);
    if (!page) return Failure(page.error());
    if (index + 1 < (*page)->header.count) {
        ++index;
        return {};
    }
    const uint64_t next_id = get_next_leaf(*page);
    if (next_id != 0) {
        if (Status s = step_leaf(); !s) return s;
    }
    page_id = next_id;
    index = 0;
    return {};
}

Status BTreeCursor::step_leaf() {
    // The file's page count, asked once per cursor rather than at every leaf: a cursor keeps no
    // record of the leaves it passed, as the tree's own scans do.
    if (!steps_left) {
        auto bound = cache->page_count();
        if (!bound) return Failure(bound.error());
        steps_left = *bound;
    }
    if (*steps_left <= 1) return Failure(cache->corrupted_page_error());
    --*steps_left;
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
    if (Status s = step_leaf(); !s) return s;
    const uint16_t count = (*prev_page)->header.count;
    page_id = prev_id;
    index = count != 0 ? static_cast<uint16_t>(count - 1) : 0;
    return {};
}

Result<uint64_t> BTree::last_leaf() {
    auto rightmost = edge(true);
    if (!rightmost) return Failure(rightmost.error());
    return rightmost->leaf;
}

Result<BTree::Edge> BTree::edge(bool rightmost) {
    auto path = descend(std::nullopt, rightmost);
    if (!path) return Failure(path.error());
    return Edge{path->first, path->second.size()};
}

Status BTree::walk_leaves(uint64_t id, const LeafVisitor& visit, std::optional<ByteSpan> end_key) {
    // A scan never ends early on damage: a leaf that cannot be read fails it with that leaf's
    // error, and so does a chain that leads back to a leaf already visited, to a leaf that does
    // not link back, into an empty leaf other than the root, or that ends at a leaf other than
    // the tree's last one (a cut link). Handing back the entries before the damage as the whole
    // answer would lose the rest without a word. Every leaf is entered once, so the record of
    // passed leaves bounds the walk by the leaves of the file.
    if (id == 0) return {};
    PassedLeaves passed;
    passed.mark(id);
    bool ended_on_end_key = false;
    for (;;) {
        auto page = read_leaf(cache_, id);
        if (!page) return Failure(page.error());
        const NodeView leaf = NodeView::leaf(*page);
        const uint64_t next = get_next_leaf(*page);
        if (leaf.count() == 0 && (id != *root_ || next != 0)) return Failure(empty_leaf_error(*cache_));
        auto more = visit(leaf);
        if (!more) return Failure(more.error());
        if (!*more) return {};
        if (next == 0) {
            // Taken before the next call into the cache, while the view is valid.
            ended_on_end_key =
                end_key && leaf.count() != 0 && compare(leaf.key(leaf.count() - 1), *end_key) == 0;
            break;
        }
        if (!passed.mark(next)) return Failure(broken_chain_error(*cache_, "cycle"));
        if (Status s = check_links_back(cache_, id, next); !s) return s;
        id = next;
    }
    return check_chain_ends_at(id, ended_on_end_key);
}

Status BTree::walk_from_first(const LeafVisitor& visit, std::optional<ByteSpan> end_key) {
    if (*root_ == 0) return {};
    auto leftmost = edge(false);
    if (!leftmost) return Failure(leftmost.error());
    return walk_leaves(leftmost->leaf, visit, end_key);
}

Status BTree::check_chain_ends_at(uint64_t leaf, bool ended_on_end_key) {
    auto last = last_leaf();
    if (last) {
        if (*last != leaf) return Failure(broken_chain_error(*cache_, "leaf chain cut"));
        return {};
    }
    if (ended_on_end_key) return {};
    // A read that failed for another reason than damage (an I/O error) is reported as it is.
    if (!last.error().is(ErrorCode::Corrupted)) return Failure(last.error());
    return Failure(broken_chain_error(*cache_, "the end of the leaf chain cannot be checked: " +
                                                   std::string(cache_->words_of(last.error()))));
}

Status BTree::scan(const EntryVisitor& visit, std::optional<ByteSpan> end_key) {
    return walk_from_first(
        [&](const NodeView& leaf) -> Result<bool> {
            for (size_t i = 0; i < leaf.count(); ++i) {
                auto more = visit(leaf.key(i), leaf.value(i));
                if (!more || !*more) return more;
            }
            return true;
        },
        end_key);
}

Result<std::vector<KeyValue>> BTree::range(ByteSpan start, ByteSpan end_key) {
    auto cursor = seek(start);
    if (!cursor) return Failure(cursor.error());
    std::vector<KeyValue> out;
    size_t index = cursor->index;  // only the first leaf starts inside
    // Each leaf is decoded once.
    Status walked = walk_leaves(cursor->page_id, [&](const NodeView& leaf) -> Result<bool> {
        for (size_t i = index; i < leaf.count(); ++i) {
            if (compare(leaf.key(i), end_key) > 0) return false;
            out.push_back(copy_entry(leaf, i));
        }
        index = 0;
        return true;
    });
    if (!walked) return Failure(walked.error());
    return out;
}

Result<uint64_t> BTree::count() {
    uint64_t total = 0;
    Status walked = walk_from_first([&](const NodeView& leaf) -> Result<bool> {
        total += leaf.count();
        return true;
    });
    if (!walked) return Failure(walked.error());
    return total;
}

}  // namespace tivra
