// `BTree`: one ordered key/value tree kept in pages of a shared page cache. Keys are unique and
// ordered by the tree's comparison (compare_bytes for every tree of a database); every entry lives
// in a leaf; leaves are doubly linked in key order; internal pages hold separator keys. The page
// layouts are described in core/btree_node.h.
//
// The tree holds no state of its own beyond its cache, the address of its root slot in the
// database header (0: the tree has no page) and its comparison. Page pointers are fetched again
// by id after every other cache call, because any call may evict or move pages.
//
// Changing operations (insert, remove, update) are all-or-nothing: when one fails part-way, the
// cache undoes its page changes and the root slot is put back. Pages read from the file are
// untrusted: a page of the wrong type or id, a descent deeper than 64 levels or a chain that
// loops fails with Corrupted instead of looping or crashing. Only the root may be a leaf without
// entries (removal frees every other leaf it empties): every descent, for reads and writes alike,
// fails with Corrupted "Corrupted tree (empty leaf)" where it reaches an empty leaf below the
// root, before anything is written. Every Corrupted refusal names the cache's file in front of
// its words ("<file>: Corrupted tree page"), as the other refusals of a file do.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/btree_node.h"
#include "core/bytes.h"
#include "core/page_cache.h"
#include "core/result.h"

namespace tivra {

inline constexpr size_t kMaxTreeDepth = 64;

struct KeyValue {
    std::vector<uint8_t> key;
    std::vector<uint8_t> value;
};

// The leaf a key belongs to, and the internal pages passed on the way down (root first; empty
// when the root is the leaf).
using LeafPath = std::pair<uint64_t, std::vector<uint64_t>>;

struct TreeStats {
    uint64_t entries = 0;
    uint32_t depth = 0;
    uint64_t leaf_pages = 0;
    uint64_t internal_pages = 0;
    uint64_t key_bytes = 0;
    uint64_t value_bytes = 0;
};

// A position in the leaf chain: entry `index` of leaf `page_id`; page_id 0 is the end. A cursor
// is a plain position, valid only until the next change to its tree.
struct BTreeCursor {
    PageCache* cache = nullptr;
    uint64_t page_id = 0;
    uint16_t index = 0;
    // Steps into another leaf that next() and prev() may still take: the file's page count, read
    // at the first step. A chain has fewer leaves than the file has pages, so a walk that takes
    // that many is going round a chain made circular (a crafted file): the step fails with
    // Corrupted "Corrupted tree page" instead of looping for ever.
    std::optional<uint64_t> steps_left;

    BTreeCursor() = default;
    BTreeCursor(PageCache* c, uint64_t page, uint16_t i) : cache(c), page_id(page), index(i) {}

    bool valid() const { return page_id != 0; }
    Result<KeyValue> get() const;
    Status next();
    Status prev();

private:
    // Counts one step into another leaf; Corrupted once the steps reach the file's page count.
    Status step_leaf();
};

// Undo scope of one changing tree operation: the cache records what the operation changes, and
// on failure restores it and the scope puts the root slot back.
class OperationScope {
public:
    OperationScope(PageCache* cache, uint64_t* root) : cache_(cache), root_(root), saved_root_(*root) {
        cache_->begin_operation();
    }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

    Status finish(Status status) {
        cache_->end_operation(static_cast<bool>(status));
        if (!status) *root_ = saved_root_;
        return status;
    }

private:
    PageCache* cache_;
    uint64_t* root_;
    uint64_t saved_root_;
};

class BTree {
public:
    using Comparator = std::function<int(ByteSpan, ByteSpan)>;

    BTree(PageCache* cache, uint64_t* root, Comparator compare = compare_bytes);

    // The leaf a key belongs to, and the path to it; fails like every descent (see above).
    Result<LeafPath> find_path(ByteSpan key);
    Result<uint64_t> find_leaf(ByteSpan key);
    Result<std::vector<uint8_t>> get(ByteSpan key);
    // Cursor at the first entry not below key (the end cursor when there is none).
    Result<BTreeCursor> seek(ByteSpan key);
    Result<BTreeCursor> first();
    Result<BTreeCursor> end();
    // The root slot holds 0 (a root leaf without entries is not empty by this test).
    bool empty() const { return *root_ == 0; }
    // Figures over every page of the tree; fails with the error of a page it cannot read.
    Result<TreeStats> stats();
    // Index of the entry equal to key in the leaf, or -1.
    int find_in_leaf(const Page* leaf, ByteSpan key);

    Status insert(ByteSpan key, ByteSpan value);
    Status remove(ByteSpan key);
    // Replaces the value of a present key.
    Status update(ByteSpan key, ByteSpan value);
    // Every entry with start <= key <= end, in key order. A leaf on the way that cannot be read
    // fails the call with its error: a scan never returns part of its answer as the whole.
    Result<std::vector<KeyValue>> range(ByteSpan start, ByteSpan end);
    // Entries of the whole tree; fails like range.
    Result<uint64_t> count();
    // What a scan's visitor answers for each entry: true to go on, false to stop there (the scan
    // then succeeds); a failure ends the scan with that failure.
    using EntryVisitor = std::function<Result<bool>(ByteSpan key, ByteSpan value)>;
    // A checked scan: hands `visit` every entry in key order from the first, as views into the
    // cached page that are valid during the call only (the visitor must not call into the tree),
    // and fails rather than let part of the tree pass for the whole. A leaf it cannot read fails
    // it with that leaf's error; a chain that returns to a leaf it passed, leads to a leaf that
    // does not link back or into an empty leaf, or ends before the tree's last leaf fails it with
    // Corrupted "Corrupted tree (...)". Where the last leaf cannot be found (a page on the
    // rightmost path cannot be read), the chain's end counts only when its last entry is
    // `end_key`, a key that every sound tree of the caller's kind holds as its greatest;
    // otherwise, or without `end_key`, a chain cut short would look just like a whole one, and
    // the scan fails with Corrupted (a read that failed for another reason keeps its error).
    Status scan(const EntryVisitor& visit, std::optional<ByteSpan> end_key = std::nullopt);
    // The tree's last leaf, along the rightmost children: where a sound leaf chain ends.
    Result<uint64_t> last_leaf();
    // The leaf at one edge of a non-empty tree and the number of internal levels above it: the
    // leftmost leaf along the first children (where `first` starts), or the rightmost along the
    // rightmost children.
    struct Edge {
        uint64_t leaf = 0;
        size_t levels = 0;
    };
    Result<Edge> edge(bool rightmost);

private:
    int compare(ByteSpan a, ByteSpan b) const {
        return default_order_ ? compare_bytes(a, b) : compare_(a, b);
    }
    // The tree's order as a callable for NodeView's searches.
    auto order() const {
        return [this](ByteSpan a, ByteSpan b) { return compare(a, b); };
    }
    // The one descent from the root to a leaf, which find_path and edge share: along the
    // children that hold `key`, or without a key along the first or the rightmost children. It
    // fails with Corrupted at a page that is no tree page, past 64 levels, or at an empty leaf
    // below the root; NotFound "Tree is empty" when the tree has no page.
    Result<LeafPath> descend(std::optional<ByteSpan> key, bool rightmost = false);
    // Fetches a page that must be a tree page of the given type (0: either).
    Result<const Page*> read_node(uint64_t id, uint16_t type);
    Result<Page*> write_node(uint64_t id, uint16_t type);
    // Number of pages of the file: the bound of the walk over every page of the tree (stats).
    uint64_t walk_bound();
    // Visits leaves along the chain from `id` while `visit` answers true (a failure of `visit`
    // ends the walk with it). The checks of `scan`: fails with the error of a leaf it cannot
    // read, and with Corrupted when the chain returns to a leaf it passed, leads to a leaf that
    // does not link back, meets an empty leaf that is not the root, or ends anywhere but at the
    // tree's last leaf (`end_key` as in `scan`).
    using LeafVisitor = std::function<Result<bool>(const NodeView& leaf)>;
    Status walk_leaves(uint64_t id, const LeafVisitor& visit, std::optional<ByteSpan> end_key = std::nullopt);
    // walk_leaves from the tree's leftmost leaf; nothing to visit in a tree without a page.
    Status walk_from_first(const LeafVisitor& visit, std::optional<ByteSpan> end_key = std::nullopt);
    // A leaf chain may end only at the tree's last leaf: Corrupted when `leaf`, where a chain
    // ends, is another (a cut link would hide every later entry). When the last leaf cannot be
    // found, the end counts only if `ended_on_end_key` (see `scan`).
    Status check_chain_ends_at(uint64_t leaf, bool ended_on_end_key = false);
    // Keys i - 1, i and i + 1 of the node ascend (those of them that exist).
    bool in_order_around(const NodeView& node, size_t i) const;

    // The leaf a key belongs to, read-only, with the index of the first entry not below the key;
    // index == node.count() when every entry is below it.
    struct LeafProbe {
        uint64_t leaf = 0;
        NodeView node;
        size_t index = 0;
    };
    Result<LeafProbe> probe(ByteSpan key);
    // The leaf holding `key`, fetched writable, with its view and the key's index. NotFound
    // "Key not found" (nothing written) when the key is absent.
    struct LeafEdit {
        LeafPath path;
        Page* page = nullptr;
        NodeView node;
        size_t index = 0;
    };
    Result<LeafEdit> edit_entry(ByteSpan key);
    // Runs one changing operation under an undo scope.
    template <typename Operation>
    Status change(Operation&& operation) {
        cache_->operation_boundary();
        OperationScope scope(cache_, root_);
        return scope.finish(operation());
    }

    Status insert_entry(ByteSpan key, ByteSpan value);
    Status insert_into_leaf(uint64_t leaf, ByteSpan key, ByteSpan value, const std::vector<uint64_t>& path);
    Status split_leaf(const std::vector<uint64_t>& path, uint64_t leaf, ByteSpan key, ByteSpan value);
    Status insert_into_parent(const std::vector<uint64_t>& path, uint64_t left,
                              const std::vector<uint8_t>& separator, uint64_t right);
    Status insert_into_internal(uint64_t node, const std::vector<uint8_t>& separator, uint64_t right);
    Status split_internal(const std::vector<uint64_t>& path, uint64_t node,
                          const std::vector<uint8_t>& separator, uint64_t right);
    Status new_root(uint64_t left, const std::vector<uint8_t>& separator, uint64_t right);
    Status remove_entry(ByteSpan key);
    Status update_entry(ByteSpan key, ByteSpan value);
    Status detach(std::vector<uint64_t> path, uint64_t child);

    PageCache* cache_;
    uint64_t* root_;
    Comparator compare_;
    bool default_order_;
};

Error entry_too_large_error();

}  // namespace tivra
