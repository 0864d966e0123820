// Helpers for the document store tests that leave committed logs beside documents and watch a
// folder's names.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/wal.h"
#include "document/document_store.h"
#include "tests/document/store_fixtures.h"
#include "tests/support/forwarding_file_system.h"

namespace tivra::store_test {

// The names in `dir` (not below it), sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The POSIX layer with every removal of a log refused, as a writer that stopped after its log's
// commit leaves it.
class KeepsLogs final : public testing::ForwardingFileSystem {
public:
    int remove(const std::string& p) override {
        return p.ends_with(kWalSuffix) && exists(p) ? EACCES : ForwardingFileSystem::remove(p);
    }
};

// Leaves beside `doc` a committed log of the document `logged` whose pages have not reached the
// file: the file holds what it held, only the log holds `logged`.
inline void leave_committed_log(const std::filesystem::path& doc, const Document& logged) {
    const std::vector<uint8_t> file = file_bytes(doc);
    KeepsLogs keeps;
    {
        auto store = DocumentStore::open(doc, keeps);
        ASSERT_TRUE(store) << store.error().message;
        ASSERT_TRUE((*store)->save_document(logged));
    }
    write_file(doc, file);
    ASSERT_TRUE(Wal::find_committed_wal(doc).value());
}

}  // namespace tivra::store_test
