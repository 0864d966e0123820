// Helpers for storage tests: a structural checker for a whole database, tree dumps to compare
// with an expected map, and a temporary folder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/btree.h"
#include "core/database.h"
#include "tests/support/http_test_server.h"

namespace tivra::test {

// Everything wrong with the database's structure, one line per finding; empty when sound.
// Checks every tree: page ids inside the file and reached once, page types and own ids, all
// leaves at one depth, keys ascending and inside their separators' bounds, no empty leaf but the
// root, the leaf chain equal to the in-order leaves in both directions, no page both reachable
// and free. With `check_disk` (only meaningful when nothing is dirty) every reachable page must
// also carry a valid checksum in the file.
std::vector<std::string> check_database(Database& db, bool check_disk = true);

using TreeContents = std::map<std::string, std::string>;
// Every entry of the tree, read along the leaf chain with a cursor.
TreeContents dump_tree(BTree& tree);

inline ByteSpan span(const std::string& s) {
    return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string str(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

// Temporary folders come from the shared helper; `file_in` names a file inside one.
using TempDir = testing::TempDir;
inline std::filesystem::path file_in(const TempDir& dir, const std::string& name) {
    return std::filesystem::path(dir.path()) / name;
}

// Page 0 of a file image (`file` holds at least the header page) as a writer before the header
// stamp left it: bytes 4088..4095 zero. Damage to such a header reaches the structural checks.
inline void unstamp_header(std::vector<uint8_t>& file) {
    std::fill(file.begin() + kHeaderTagOffset, file.begin() + kPageSize, 0);
}
// Page 0 stamped again after a change, as a writer that wrote it so would have stamped it.
inline void restamp_header(std::vector<uint8_t>& file) {
    stamp_header_page(file.data());
}

// One damage of a header page: one bit of bytes 28..103 (the roots, the reserved fields, the free
// count and the first free ids) flipped, or the low byte of one root set to a page id.
struct HeaderDamage {
    std::string name;
    size_t offset;
    uint8_t value;
};
// Every such damage of the file image `image` (the root ids of pages 0 to 255 at the most).
std::vector<HeaderDamage> header_damages(const std::vector<uint8_t>& image);
// Whether a root that named a page in `before` names none in `after` (both header pages): the
// damage no check without the header stamp can catch, as an empty tree has no pages to look at.
bool a_root_was_emptied(const uint8_t* before, const uint8_t* after);
// The counts of an older-file sweep and the names of its silent cases, one line each, headed by
// `title`; printed and recorded as the test's property "older_file_sweep".
void report_older_file_sweep(const std::string& title, const std::map<std::string, int>& counts,
                             const std::vector<std::string>& silent);

std::vector<uint8_t> read_all(const std::filesystem::path& path);
void write_all(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

}  // namespace tivra::test
