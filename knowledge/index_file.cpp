// The index file ("logs/index.vrlx"), little-endian, no padding:
//
//   0  "VRLX"            4  u32 version (1)     8  u64 file_count
//   16 u64 chunk_count   24 u64 embedding_count 32 u32 dimension
//   36 u64 total_bytes   44 f64 index_time      52 records
//
// then file_count file records (path string, u8 flags: bit 0 text, bit 1 document,
// u64 size, extension string), chunk_count chunk records (path string, text string) and
// embedding_count rows of `dimension` f32 values. A string is a u32 byte count (at most
// 10485760) and the bytes.
//
// The dimension is the length of the first non-empty row (384 when there is none), so an
// empty first row cannot make every row be saved without values. Shorter rows are padded
// with zeros and longer ones cut. A file with more rows than chunks is refused: the index
// never holds more rows than chunks, and this also bounds the row loop when the
// dimension is 0. Nothing is reserved from the header's counts, and non-finite values
// read back as 0.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/bytes.h"
#include "core/check.h"
#include "knowledge/embedding_wire.h"
#include "knowledge/knowledge_index.h"
#include "platform/stream_file.h"

namespace tivra {

namespace {

constexpr char kMagic[4] = {'V', 'R', 'L', 'X'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kMaxStringBytes = 10485760;

class IndexFileWriter {
public:
    explicit IndexFileWriter(platform::AtomicFileWriter& out) : out_(out) {}
    void write_u32(uint32_t v) {
        flush_small([&] { append_u32(buf_, v); });
    }
    void write_u64(uint64_t v) {
        flush_small([&] { append_u64(buf_, v); });
    }
    void write_u8(uint8_t v) {
        flush_small([&] { buf_.push_back(static_cast<char>(v)); });
    }
    void write_f64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        write_u64(bits);
    }
    // Strings the reader would refuse are not written: the save fails instead.
    void write_string(const std::string& s) {
        if (s.size() > kMaxStringBytes) {
            failed_ = true;
            return;
        }
        write_u32(static_cast<uint32_t>(s.size()));
        write_raw(s.data(), s.size());
    }
    void write_raw(const void* data, size_t n) {
        if (buf_.size() + n > kBuffer) flush();
        if (n > kBuffer) {
            out_.write(data, n);
        } else {
            buf_.append(static_cast<const char*>(data), n);
        }
    }
    bool finish() {
        flush();
        return !failed_;
    }

private:
    static constexpr size_t kBuffer = 1 << 16;
    template <typename F>
    void flush_small(F&& append) {
        if (buf_.size() + 8 > kBuffer) flush();
        append();
    }
    void flush() {
        out_.write(buf_.data(), buf_.size());
        buf_.clear();
    }

    platform::AtomicFileWriter& out_;
    std::string buf_;
    bool failed_ = false;
};

// Reads fields while counting the bytes the file has left, so no record can claim more
// than the file holds.
class IndexFileReader {
public:
    IndexFileReader(std::FILE* f, uint64_t size) : f_(f), remaining_(size) {}
    bool read_raw(void* out, size_t n) {
        if (n > remaining_) return false;
        if (n > 0 && std::fread(out, 1, n, f_) != n) return false;
        remaining_ -= n;
        return true;
    }
    bool read_u8(uint8_t& v) { return read_raw(&v, 1); }
    bool read_u32(uint32_t& v) {
        uint8_t b[4];
        if (!read_raw(b, 4)) return false;
        v = load_u32(b);
        return true;
    }
    bool read_u64(uint64_t& v) {
        uint8_t b[8];
        if (!read_raw(b, 8)) return false;
        v = load_u64(b);
        return true;
    }
    bool read_f64(double& v) {
        uint64_t bits;
        if (!read_u64(bits)) return false;
        std::memcpy(&v, &bits, sizeof v);
        return true;
    }
    bool read_string(std::string& s) {
        uint32_t n;
        if (!read_u32(n) || n > kMaxStringBytes || n > remaining_) return false;
        s.resize(n);
        return read_raw(s.data(), n);
    }
    uint64_t remaining() const { return remaining_; }

private:
    std::FILE* f_;
    uint64_t remaining_;
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool KnowledgeIndex::save_index(const std::string& path) const {
    std::lock_guard lock(mutex_);
    platform::AtomicFileWriter out(path);
    if (!out.is_open()) return false;
    IndexFileWriter w(out);

    uint32_t dimension = static_cast<uint32_t>(kEmbeddingDimension);
    for (const auto& row : embeddings_) {
        if (!row.empty()) {
            dimension = static_cast<uint32_t>(row.size());
            break;
        }
    }
    // A running scan's files that are not extracted yet are not part of the index.
    uint64_t file_count = 0, unfinished_bytes = 0;
    for (const auto& f : files_) {
        if (f.unfinished) {
            unfinished_bytes += f.size;
        } else {
            ++file_count;
        }
    }
    w.write_raw(kMagic, sizeof kMagic);
    w.write_u32(kVersion);
    w.write_u64(file_count);
    w.write_u64(chunks_.size());
    w.write_u64(embeddings_.size());
    w.write_u32(dimension);
    w.write_u64(stats_.total_bytes - unfinished_bytes);
    w.write_f64(stats_.index_time);

    for (const auto& f : files_) {
        if (f.unfinished) continue;
        w.write_string(f.path);
        w.write_u8(static_cast<uint8_t>((f.is_text ? 1 : 0) | (f.is_document ? 2 : 0)));
        w.write_u64(f.size);
        w.write_string(f.extension);
    }
    for (const auto& c : chunks_) {
        w.write_string(c.path);
        w.write_string(c.text);
    }
    std::vector<float> padded(dimension, 0.0f);
    for (const auto& row : embeddings_) {
        if (row.size() >= dimension) {
            w.write_raw(row.data(), size_t{dimension} * sizeof(float));
        } else {
            std::fill(padded.begin(), padded.end(), 0.0f);
            std::copy(row.begin(), row.end(), padded.begin());
            w.write_raw(padded.data(), padded.size() * sizeof(float));
        }
    }
    if (!w.finish()) return false;
    return out.commit();
}

Status KnowledgeIndex::load_index(const std::string& path) {
    std::lock_guard control(control_mutex_);
    stop_worker();

    uint64_t size = 0;
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(platform::open_regular_file_for_reading(path, size));
    if (!file) {
        const int err = errno;
        if (err == ENOENT) return Failure(Error(ErrorCode::NotFound, "No such file"));
        return Failure(Error(ErrorCode::IoError, err != 0 ? std::strerror(err) : "Not a regular file"));
    }
    std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 20);
    IndexFileReader r(file.get(), size);
    // Every refusal below leaves the index as it was.
    const auto damaged = [&](const char* what) {
        if (std::ferror(file.get())) return Failure(Error(ErrorCode::IoError, "Read error"));
        return Failure(Error(ErrorCode::Corrupted, std::string("Damaged index file (") + what + ")"));
    };

    char magic[4];
    uint32_t version = 0, dimension = 0;
    uint64_t file_count = 0, chunk_count = 0, embedding_count = 0, total_bytes = 0;
    double index_time = 0.0;
    if (!r.read_raw(magic, 4) || std::memcmp(magic, kMagic, 4) != 0) {
        if (std::ferror(file.get())) return damaged("");
        return Failure(Error(ErrorCode::Corrupted, "Not an index file"));
    }
    if (!r.read_u32(version)) return damaged("header cut short");
    if (version != kVersion)
        return Failure(Error(ErrorCode::Corrupted, "Unknown index file version " + std::to_string(version)));
    if (!r.read_u64(file_count) || !r.read_u64(chunk_count) || !r.read_u64(embedding_count) ||
        !r.read_u32(dimension) || !r.read_u64(total_bytes) || !r.read_f64(index_time)) {
        return damaged("header cut short");
    }
    if (embedding_count > chunk_count) return damaged("more embedding rows than chunks");

    std::vector<FileEntry> files;
    for (uint64_t i = 0; i < file_count; ++i) {
        FileEntry e;
        uint8_t flags = 0;
        if (!r.read_string(e.path) || !r.read_u8(flags) || !r.read_u64(e.size) ||
            !r.read_string(e.extension)) {
            return damaged("file list");
        }
        e.is_text = (flags & 1) != 0;
        e.is_document = (flags & 2) != 0;
        files.push_back(std::move(e));
    }
    std::vector<TextChunk> chunks;
    std::string chunk_path;
    for (uint64_t i = 0; i < chunk_count; ++i) {
        TextChunk c;
        c.id = i;
        if (!r.read_string(chunk_path) || !r.read_string(c.text)) return damaged("chunks");
        // Consecutive chunks of one file share one path string.
        c.path = (!chunks.empty() && chunks.back().path == chunk_path) ? chunks.back().path
                                                                       : SharedString(chunk_path);
        chunks.push_back(std::move(c));
    }
    std::vector<EmbeddingRow> rows;
    const uint64_t row_bytes = uint64_t{dimension} * sizeof(float);
    for (uint64_t i = 0; i < embedding_count; ++i) {
        if (row_bytes > r.remaining()) return damaged("embedding rows");
        EmbeddingRow row(dimension);
        if (!r.read_raw(row.data(), row_bytes)) return damaged("embedding rows");
        for (auto& v : row) {
            if (!std::isfinite(v)) v = 0.0f;
        }
        rows.push_back(std::move(row));
    }

    std::lock_guard lock(mutex_);
    files_ = std::move(files);
    chunks_ = std::move(chunks);
    embeddings_ = std::move(rows);
    TIVRA_DCHECK(rows_match_chunks());
    row_squared_norms_.clear();
    count_files_locked();
    stats_.total_bytes = total_bytes;
    stats_.index_time = index_time;
    stats_.scan_errors.clear();
    stats_.unreadable_folders.clear();
    entity_graph_.clear();
    entity_chunks_.clear();
    return Status();
}

}  // namespace tivra
