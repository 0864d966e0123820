// Helpers for storage tests: a structural checker for a whole database, tree dumps to compare
// with an expected map, and a temporary folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/btree.h"
#include "core/database.h"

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

inline ByteSpan span(const std::string& s) { return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
inline std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path file(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::vector<uint8_t> read_all(const std::filesystem::path& path);
void write_all(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

}  // namespace tivra::test
