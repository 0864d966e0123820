#include "core/tree_pages.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/btree.h"
#include "core/btree_node.h"

namespace tivra {
namespace {

Error named_twice_error() {
    return Error(ErrorCode::Corrupted, "Corrupted tree");
}

// Levels of internal pages above the leaves of the tree at `root`, or nothing when no path down
// can be read. The descent takes the first child that reads, so one damaged leaf or subtree does
// not hide the depth.
std::optional<size_t> internal_levels(PageCache& cache, uint64_t root) {
    uint64_t id = root;
    for (size_t levels = 0; levels <= kMaxTreeDepth; ++levels) {
        auto page = cache.get_page(id);
        if (!page) return std::nullopt;
        if ((*page)->header.type == kPageTypeLeaf) return levels;
        if ((*page)->header.type != kPageTypeInternal) return std::nullopt;
        // Children in order until one reads; the page pointer is not kept across the reads.
        const Page node_page = **page;
        const NodeView node = NodeView::internal(&node_page);
        const size_t n = node.count();
        uint64_t next = 0;
        for (size_t i = 0; i <= n && next == 0; ++i) {
            const uint64_t child = i < n ? node.child(i) : get_rightmost_child(&node_page);
            if (child != 0 && cache.get_page(child)) next = child;
        }
        if (next == 0) return std::nullopt;
        id = next;
    }
    return std::nullopt;
}

}  // namespace

Result<TreePages> walk_tree_pages(PageCache& cache, const uint64_t* roots, size_t root_count,
                                  uint64_t page_count) {
    TreePages result;
    result.child_bits.assign(page_count / 64 + 1, 0);
    std::vector<uint64_t> root_ids;
    for (size_t t = 0; t < root_count; ++t) {
        // A root past the end names no page (reading it reports the damage).
        if (roots[t] == 0 || roots[t] >= page_count) continue;
        if (std::find(root_ids.begin(), root_ids.end(), roots[t]) != root_ids.end())
            return Failure(named_twice_error());
        root_ids.push_back(roots[t]);
    }
    for (size_t t = 0; t < root_count; ++t) {
        const uint64_t root = roots[t];
        if (root == 0) continue;
        const auto levels = internal_levels(cache, root);
        if (!levels) {
            result.complete = false;
            continue;
        }
        std::vector<uint64_t> level{root};
        for (size_t depth = 0; depth < *levels; ++depth) {
            const bool last = depth + 1 == *levels;
            std::vector<uint64_t> next;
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
                    uint64_t& word = result.child_bits[child / 64];
                    const uint64_t bit = uint64_t{1} << (child % 64);
                    if ((word & bit) != 0 ||
                        std::find(root_ids.begin(), root_ids.end(), child) != root_ids.end()) {
                        return Failure(named_twice_error());
                    }
                    word |= bit;
                    if (!last) next.push_back(child);
                }
            }
            level = std::move(next);
        }
    }
    return result;
}

}  // namespace tivra
