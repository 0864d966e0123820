// The walk over the internal pages of a database's trees that opening runs: it tells which pages
// the trees name as children, and refuses a file in which one page is named twice, a root lies
// past the end, or a tree's outer leaves link on past it.
//
// Internal pages list every child, so the walk reads only them, level by level, and never a leaf
// below the first levels' (it reads each tree's leftmost and rightmost leaf to learn the depth,
// since all leaves lie at one depth). On a 1,000,000-record tree that is a few hundred pages.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/page_cache.h"
#include "core/result.h"

namespace tivra {

struct TreePages {
    // Every page named as a child by an internal page that was read, in one of two forms: the ids
    // ascending (`children`), or one bit per page of the file (`child_bits`, then `children` is
    // empty). The bits are taken only once they need no more memory than the list, so memory
    // follows the pages the trees name, never the file's length alone (a sparse file may claim
    // billions of pages); on an ordinary file the bits are the quicker form.
    std::vector<uint64_t> children;
    std::vector<uint64_t> child_bits;
    // False when some internal page could not be read or is not of the kind its place calls for,
    // or a tree's depth could not be learned from both its leftmost and its rightmost path (a
    // path cannot be read, or the two disagree): then the list may miss pages a tree uses.
    bool complete = true;

    bool is_child(uint64_t id) const {
        if (!child_bits.empty())
            return id / 64 < child_bits.size() && ((child_bits[id / 64] >> (id % 64)) & 1) != 0;
        return std::binary_search(children.begin(), children.end(), id);
    }
};

// Walks the trees whose root ids are `roots` (0: an empty tree) in a file of `page_count` pages.
// Fails with Corrupted "<file>: Corrupted tree" when
// - a root lies at or past the end of the file (once the file grows there, one tree's writes
//   would land in another's pages);
// - a page is the child of two entries (in one tree or in two), is both a child and a root, or is
//   the root of two trees: a write along one path would change a page that another path owns;
// - a tree's leftmost leaf names a previous leaf, or its rightmost leaf a next one: the root
//   names a page inside a tree (a damaged root), and the tree would open with part of its records.
// Damage of any other kind only makes the result incomplete; reading the damaged pages reports it.
// Memory and time follow the pages the trees name, whatever `page_count` says.
Result<TreePages> walk_tree_pages(PageCache& cache, const uint64_t* roots, size_t root_count, uint64_t page_count);

}  // namespace tivra
