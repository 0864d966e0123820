// Test helpers: raw DEFLATE through zlib (the oracle), a bit writer for hand-made
// streams, and small ZIP archives built in memory.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tivra::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes to_bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
inline std::string to_string(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

inline Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Raw DEFLATE (no header) of `data` by zlib at the given level and strategy.
inline Bytes zlib_deflate(const Bytes& data, int level, int strategy = Z_DEFAULT_STRATEGY,
                          int mem_level = 8) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, mem_level, strategy) != Z_OK)
        throw std::runtime_error("deflateInit2");
    Bytes out(deflateBound(&z, data.size()) + 64);
    z.next_in = const_cast<Bytes::value_type*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, Z_FINISH);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    return out;
}

// zlib's raw inflate: true with the output when it reaches the end of the stream.
inline bool zlib_inflate(const Bytes& comp, size_t max_out, Bytes& out) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    out.assign(max_out + 1, 0);
    z.next_in = const_cast<Bytes::value_type*>(comp.data());
    z.avail_in = static_cast<uInt>(comp.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

// Writes DEFLATE bit fields: values least significant bit first, Huffman codes most
// significant bit first, as RFC 1951 packs them.
class BitWriter {
public:
    void bits(uint32_t value, int n) {
        for (int i = 0; i < n; ++i) put((value >> i) & 1);
    }
    void code(uint32_t code, int len) {
        for (int i = len - 1; i >= 0; --i) put((code >> i) & 1);
    }
    Bytes finish() const { return out_; }

private:
    void put(uint32_t bit) {
        if (used_ == 0) out_.push_back(0);
        out_.back() |= static_cast<uint8_t>(bit << used_);
        used_ = (used_ + 1) & 7;
    }
    Bytes out_;
    int used_ = 0;
};

// One entry of an in-memory ZIP archive.
struct ZipEntry {
    std::string name;
    std::string data;
    bool deflate = true;
    bool descriptor = false;       // sizes 0 in the local header, a data descriptor after the data
    int64_t declared_uncomp = -1;  // overrides the uncompressed size in the header
};

inline void put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// Local headers and data only, followed by a minimal central directory marker, which
// the extractor never reads.
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
    std::string zip;
    for (const ZipEntry& e : entries) {
        std::string payload = e.deflate ? to_string(zlib_deflate(to_bytes(e.data), 6)) : e.data;
        uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        uint32_t uncomp = e.declared_uncomp >= 0 ? static_cast<uint32_t>(e.declared_uncomp)
                                                 : static_cast<uint32_t>(e.data.size());
        put32(zip, 0x04034b50);
        put16(zip, 20);
        put16(zip, e.descriptor ? 8 : 0);
        put16(zip, e.deflate ? 8 : 0);
        put16(zip, 0);
        put16(zip, 0);
        put32(zip, e.descriptor ? 0 : crc);
        put32(zip, e.descriptor ? 0 : static_cast<uint32_t>(payload.size()));
        put32(zip, e.descriptor ? 0 : uncomp);
        put16(zip, static_cast<uint32_t>(e.name.size()));
        put16(zip, 0);
        zip += e.name;
        zip += payload;
        if (e.descriptor) {
            put32(zip, 0x08074b50);
            put32(zip, crc);
            put32(zip, static_cast<uint32_t>(payload.size()));
            put32(zip, uncomp);
        }
    }
    put32(zip, 0x02014b50);  // start of a central directory
    zip += std::string(42, '\0');
    return zip;
}

}  // namespace tivra::testing
