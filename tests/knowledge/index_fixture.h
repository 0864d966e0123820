// Builds knowledge indexes for tests from chunk texts and rows, through the index file.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "knowledge/knowledge_index.h"
#include "tests/support/files.h"

namespace tivra::testing {

inline void write_file(const std::string& path, const std::string& bytes) {
    // Creates any missing parent folders first, so tests can write into subpaths of a fresh
    // TempDir.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Binary mode keeps every byte as given; the stream is a temporary, so it is flushed and
    // closed at the end of this statement.
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::string& path) {
    return read_file_bytes(path);
}

// Little-endian field writers for hand-made index files.
struct IndexBytes {
    std::string bytes;
    IndexBytes& u8(uint8_t v) {
        bytes.push_back(static_cast<char>(v));
        return *this;
    }
    IndexBytes& u32(uint32_t v) {
        append_u32(bytes, v);
        return *this;
    }
    IndexBytes& u64(uint64_t v) {
        append_u64(bytes, v);
        return *this;
    }
    IndexBytes& f32(float v) {
        uint32_t b;
        // Copies the float's bit pattern, so NaN and infinity reach the file unchanged.
        std::memcpy(&b, &v, 4);
        return u32(b);
    }
    IndexBytes& f64(double v) {
        uint64_t b;
        std::memcpy(&b, &v, 8);
        return u64(b);
    }
    IndexBytes& str(const std::string& s) {
        // The length prefix is the size cut to 32 bits, followed by the raw bytes with no
        // terminator.
        u32(static_cast<uint32_t>(s.size()));
        bytes += s;
        return *this;
    }
    IndexBytes& header(uint64_t files, uint64_t chunks, uint64_t rows, uint32_t dim, uint64_t total_bytes = 0,
                       double index_time = 0.0) {
        bytes += "VRLX";
        // Magic, version 1, three u64 counts, u32 dimension, u64 total bytes and f64 time: 4 + 4 +
        // 24 + 4 + 8 + 8 = 52 bytes.
        return u32(1).u64(files).u64(chunks).u64(rows).u32(dim).u64(total_bytes).f64(index_time);
    }
};

struct ChunkRow {
    std::string path;
    std::string text;
};

// The index file of the given chunks and rows (rows padded to the first row's length).
inline std::string index_file_bytes(const std::vector<ChunkRow>& chunks,
                                    const std::vector<std::vector<float>>& rows = {}) {
    // With no rows the dimension is 384, otherwise the first row's length; rows {{1,2},{3}} give
    // dimension 2 and the values 1 2 3 0.
    const uint32_t dim = rows.empty() ? 384 : static_cast<uint32_t>(rows[0].size());
    IndexBytes b;
    // File count 0, so no file records sit between the header and the chunks.
    b.header(0, chunks.size(), rows.size(), dim);
    for (const auto& c : chunks) b.str(c.path).str(c.text);
    for (const auto& r : rows) {
        // Shorter rows are padded with zeros and values past dim are dropped.
        for (uint32_t i = 0; i < dim; ++i) b.f32(i < r.size() ? r[i] : 0.0f);
    }
    return b.bytes;
}

// Replaces the index's content with the given chunks and rows.
inline void fill_index(KnowledgeIndex& index, const std::vector<ChunkRow>& chunks,
                       const std::vector<std::vector<float>>& rows = {}) {
    TempDir dir;
    write_file(dir / "fill.vrlx", index_file_bytes(chunks, rows));
    // On failure ASSERT_TRUE returns only from this helper; the calling test records the failure
    // and goes on.
    ASSERT_TRUE(index.load_index(dir / "fill.vrlx"));
}

}  // namespace tivra::testing
