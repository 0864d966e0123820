// Removal and update. Removal never merges or rebalances: a leaf that becomes empty (other than
// the root) is unlinked from its neighbours, detached from its parent and freed; a parent left
// without any child is detached in turn, up to the root, whose slot then becomes 0.
#include <cstring>

#include "core/btree.h"
#include "core/check.h"

namespace tivra {
namespace {

// Removes entry `i` of the node `node` views; `page` is the same page, writable. The entries
// after it move down over it.
void erase_entry(Page* page, const NodeView& node, size_t i) {
    const size_t pos = node.offset(i);
    const size_t next = node.offset(i + 1);
    std::memmove(page->at(pos), page->at(next), node.end() - next);
    page->header.count = static_cast<uint16_t>(node.count() - 1);
    if (node.is_leaf()) page->header.used = static_cast<uint16_t>(node.used() - (next - pos));
    TIVRA_DCHECK(node_layout_holds(page));
}

}  // namespace

Result<BTree::LeafEdit> BTree::edit_entry(ByteSpan key) {
    auto path = find_path(key);
    if (!path) return Failure(path.error());
    const uint64_t leaf = path->first;
    {
        // Looked up read-only first, so that an absent key leaves the page clean.
        auto page = read_node(leaf, kPageTypeLeaf);
        if (!page) return Failure(page.error());
        if (find_in_leaf(*page, key) < 0) return Failure(Error(ErrorCode::NotFound, "Key not found"));
    }
    auto fetched = write_node(leaf, kPageTypeLeaf);
    if (!fetched) return Failure(fetched.error());
    LeafEdit edit{std::move(*path), *fetched, NodeView::leaf(*fetched), 0};
    edit.index = edit.node.lower_bound(key, order());  // the entry find_in_leaf found
    TIVRA_DCHECK(edit.index < edit.node.count());
    return edit;
}

Status BTree::remove(ByteSpan key) {
    return change([&] { return remove_entry(key); });
}

Status BTree::remove_entry(ByteSpan key) {
    auto edit = edit_entry(key);
    if (!edit) return Failure(edit.error());
    Page* page = edit->page;
    const size_t n = edit->node.count();
    const LeafPath& path = edit->path;
    const uint64_t leaf = path.first;
    erase_entry(page, edit->node, edit->index);
    if (n > 1 || path.second.empty()) return {};

    // The leaf is empty and not the root: take it out of the chain and the tree.
    const uint64_t next = get_next_leaf(page);
    const uint64_t prev = get_prev_leaf(page);
    if (prev != 0) {
        auto p = write_node(prev, kPageTypeLeaf);
        if (!p) return Failure(p.error());
        set_next_leaf(*p, next);
    }
    if (next != 0) {
        auto p = write_node(next, kPageTypeLeaf);
        if (!p) return Failure(p.error());
        set_prev_leaf(*p, prev);
    }
    Status detached = detach(path.second, leaf);
    if (!detached) return detached;
    cache_->free_page(leaf);
    return {};
}

Status BTree::detach(std::vector<uint64_t> path, uint64_t child) {
    while (!path.empty()) {
        const uint64_t parent = path.back();
        auto fetched = write_node(parent, kPageTypeInternal);
        if (!fetched) return Failure(fetched.error());
        Page* page = *fetched;
        const NodeView node = NodeView::internal(page);
        const size_t n = node.count();
        const uint64_t rightmost = get_rightmost_child(page);
        if (n > 0) {
            for (size_t i = 0; i < n; ++i) {
                if (node.child(i) == child) {
                    // The keys of the removed child go to the next child to its right.
                    erase_entry(page, node, i);
                    return {};
                }
            }
            if (rightmost == child) {
                // The last entry's child becomes the rightmost child.
                set_rightmost_child(page, node.child(n - 1));
                page->header.count = static_cast<uint16_t>(n - 1);
                return {};
            }
            return Failure(cache_->corrupted("Parent does not reference removed child"));
        }
        if (rightmost != child) {
            return Failure(cache_->corrupted("Parent does not reference removed child"));
        }
        // The parent has lost its only child: it goes too.
        path.pop_back();
        if (path.empty()) *root_ = 0;
        cache_->free_page(parent);
        child = parent;
    }
    return {};
}

Status BTree::update(ByteSpan key, ByteSpan value) {
    if (key.size + value.size > kMaxEntrySize) return Failure(entry_too_large_error());
    return change([&] { return update_entry(key, value); });
}

Status BTree::update_entry(ByteSpan key, ByteSpan value) {
    auto edit = edit_entry(key);
    if (!edit) return Failure(edit.error());
    Page* page = edit->page;
    const NodeView& node = edit->node;
    const size_t end = node.end();
    const size_t pos = node.offset(edit->index);
    const size_t old_size = node.entry_size(edit->index);
    const size_t new_size = leaf_entry_size(key.size, value.size);
    if (node.used() - old_size + new_size <= kNodeUsable) {
        // In place: move the entries after it by the size difference and write the new value.
        const size_t tail = pos + old_size;
        std::memmove(page->at(pos + new_size), page->at(tail), end - tail);
        store_u16(page->at(pos + 2 + key.size), static_cast<uint16_t>(value.size));
        if (value.size != 0) std::memcpy(page->at(pos + 4 + key.size), value.data, value.size);
        page->header.used = static_cast<uint16_t>(end - old_size + new_size - kPageHeaderSize);
        TIVRA_DCHECK(node_layout_holds(page));
        return {};
    }
    // The larger value no longer fits: take the entry out (other entries remain, since the new
    // entry alone would fit an empty leaf) and insert it again, which splits the leaf.
    erase_entry(page, node, edit->index);
    return insert_entry(key, value);
}

}  // namespace tivra
