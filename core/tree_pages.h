// The walk over the internal pages of a database's trees that opening runs: it tells which pages
// the trees name as children, and refuses a file in which one page is named twice.
//
// Internal pages list every child, so the walk reads only them, level by level, and never a leaf
// below the first levels' (it reads one leaf per tree to learn the depth, since all leaves lie at
// one depth). On a 1,000,000-record tree that is a few hundred pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/page_cache.h"
#include "core/result.h"

namespace tivra {

struct TreePages {
    // One bit per page of the file: set for every page named as a child by an internal page
    // that was read. A bit map, not a set: a 1,000,000-record tree names some 50,000 children,
    // and the walk runs at every open.
    std::vector<uint64_t> child_bits;
    // False when some internal page could not be read or is not of the kind its place calls for,
    // or a tree's depth could not be learned: then the map may miss pages a tree uses.
    bool complete = true;

    bool is_child(uint64_t id) const {
        return id / 64 < child_bits.size() && ((child_bits[id / 64] >> (id % 64)) & 1) != 0;
    }
};

// Walks the trees whose root ids are `roots` (0: an empty tree) in a file of `page_count` pages.
// Fails with Corrupted "Corrupted tree" when a page is the child of two entries (in one tree or
// in two), is both a child and a root, or is the root of two trees: a write along one path would
// change a page that another path owns. Damage of any other kind only makes the result
// incomplete; reading the damaged pages reports it.
Result<TreePages> walk_tree_pages(PageCache& cache, const uint64_t* roots, size_t root_count, uint64_t page_count);

}  // namespace tivra
