#include "core/tree_pages.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

#include "core/btree.h"
#include "core/btree_node.h"

namespace tivra {
namespace {

Error corrupted_tree_error(const PageCache& cache) {
    return cache.corrupted("Corrupted tree");
}

// The leaf at one edge of a tree, how many internal levels lie above it, and the link that leads
// out of the tree from it (the previous leaf of the leftmost, the next of the rightmost).
struct EdgeLeaf {
    size_t levels = 0;
    uint64_t outward_link = 0;
};

// The leftmost or the rightmost leaf of the tree at `root`, as BTree finds them; nothing when a
// page on the way cannot be read or is no tree page.
std::optional<EdgeLeaf> edge_leaf(PageCache& cache, uint64_t root, bool rightmost) {
    BTree tree(&cache, &root);
    auto edge = tree.edge(rightmost);
    if (!edge) return std::nullopt;
    auto leaf = cache.get_page(edge->leaf);
    if (!leaf) return std::nullopt;
    return EdgeLeaf{edge->levels, rightmost ? get_next_leaf(*leaf) : get_prev_leaf(*leaf)};
}

// Adds the ids of one level (each below `page_count`) to the ids named so far; false when one of
// them was named before, twice in the level, or is a root.
bool add_level(TreePages& pages, std::vector<uint64_t>& level, const std::vector<uint64_t>& root_ids,
               uint64_t page_count) {
    const uint64_t words = page_count / 64 + 1;
    if (pages.child_bits.empty() && words <= pages.children.size() + level.size()) {
        // From here on one bit per page costs no more than the list.
        pages.child_bits.assign(words, 0);
        for (const uint64_t id : pages.children) pages.child_bits[id / 64] |= uint64_t{1} << (id % 64);
        pages.children = {};
    }
    if (!pages.child_bits.empty()) {
        for (const uint64_t id : level) {
            uint64_t& word = pages.child_bits[id / 64];
            const uint64_t bit = uint64_t{1} << (id % 64);
            if ((word & bit) != 0 || std::binary_search(root_ids.begin(), root_ids.end(), id)) return false;
            word |= bit;
        }
        return true;
    }
    std::sort(level.begin(), level.end());
    for (const uint64_t root : root_ids) {
        if (std::binary_search(level.begin(), level.end(), root)) return false;
    }
    std::vector<uint64_t> merged;
    merged.reserve(pages.children.size() + level.size());
    std::merge(pages.children.begin(), pages.children.end(), level.begin(), level.end(),
               std::back_inserter(merged));
    if (std::adjacent_find(merged.begin(), merged.end()) != merged.end()) return false;
    pages.children = std::move(merged);
    return true;
}

}  // namespace

Result<TreePages> walk_tree_pages(PageCache& cache, const uint64_t* roots, size_t root_count,
                                  uint64_t page_count) {
    TreePages result;
    std::vector<uint64_t> root_ids;
    for (size_t t = 0; t < root_count; ++t) {
        if (roots[t] == 0) continue;
        if (roots[t] >= page_count) return Failure(corrupted_tree_error(cache));
        if (std::find(root_ids.begin(), root_ids.end(), roots[t]) != root_ids.end())
            return Failure(corrupted_tree_error(cache));
        root_ids.push_back(roots[t]);
    }
    std::sort(root_ids.begin(), root_ids.end());
    for (size_t t = 0; t < root_count; ++t) {
        const uint64_t root = roots[t];
        if (root == 0) continue;
        // All leaves of a tree lie at one depth, and its leaf chain begins at the leftmost leaf and
        // ends at the rightmost one. A leftmost leaf with a previous leaf, or a rightmost one with a
        // next, means that the root names a page inside a tree. An edge that cannot be read leaves
        // the depth to the other edge alone, and the list may then miss pages.
        const auto left = edge_leaf(cache, root, false);
        const auto right = edge_leaf(cache, root, true);
        if ((left && left->outward_link != 0) || (right && right->outward_link != 0))
            return Failure(corrupted_tree_error(cache));
        if (!left || !right || left->levels != right->levels) result.complete = false;
        if (!left && !right) continue;
        // Two depths: the deeper is walked, so that no internal page of the shallower levels is
        // left out; where a leaf stands in its place the list is incomplete anyway.
        const size_t levels = std::max(left ? left->levels : 0, right ? right->levels : 0);
        std::vector<uint64_t> level{root};
        for (size_t depth = 0; depth < levels; ++depth) {
            std::vector<uint64_t> named;
            for (const uint64_t id : level) {
                auto page = cache.get_page(id);
                if (!page || (*page)->header.type != kPageTypeInternal) {
                    result.complete = false;
                    continue;
                }
                const NodeView node = NodeView::internal(*page);
                const size_t n = node.count();
                for (size_t i = 0; i <= n; ++i) {
                    const uint64_t child = i < n ? node.child(i) : get_rightmost_child(*page);
                    if (child == 0 || child >= page_count) {
                        result.complete = false;  // reading it reports the damage
                        continue;
                    }
                    named.push_back(child);
                }
            }
            // Each level is checked before the next is read, so a page named again and again
            // (a loop) is refused before the walk multiplies it.
            if (!add_level(result, named, root_ids, page_count)) return Failure(corrupted_tree_error(cache));
            level = std::move(named);
        }
    }
    return result;
}

}  // namespace tivra
