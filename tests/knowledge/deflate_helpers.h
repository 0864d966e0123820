// Test helpers: raw DEFLATE through zlib (the oracle), a bit writer for hand-made
// streams, and small ZIP archives built in memory.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knowledge/inflate.h"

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
    // n zero bits, whole bytes at a time where it can.
    void zeros(size_t n) {
        for (; n > 0 && used_ != 0; --n) put(0);
        out_.resize(out_.size() + n / 8, 0);
        for (n %= 8; n > 0; --n) put(0);
    }
    // Zero bits up to the next byte boundary.
    void align() {
        while (used_ != 0) put(0);
    }
    Bytes finish() const { return out_; }
    size_t size() const { return out_.size(); }

private:
    void put(uint32_t bit) {
        if (used_ == 0) out_.push_back(0);
        out_.back() |= static_cast<uint8_t>(bit << used_);
        used_ = (used_ + 1) & 7;
    }
    Bytes out_;
    int used_ = 0;
};

// A dynamic-Huffman block in which `literal` and the end of block have one-bit codes (and
// the one distance code has one bit too): `count` copies of the literal in as many bits,
// then the end of the block. With count 0 it is an empty block of 12 bytes or so, which
// zlib accepts as well.
inline void one_bit_literal_block(BitWriter& w, uint8_t literal, size_t count, bool final) {
    w.bits(final ? 1 : 0, 1);
    w.bits(2, 2);
    w.bits(0, 5);   // 257 literal/length codes
    w.bits(0, 5);   // 1 distance code
    w.bits(14, 4);  // 18 code-length code lengths, in the order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1
    for (int i = 0; i < 18; ++i) w.bits(i == 1 || i == 2 || i == 3 || i == 17 ? 2 : 0, 3);
    // The code-length code: 0 is "00", 1 "01", 17 (3-10 zeros) "10", 18 (11-138 zeros) "11".
    auto zeros = [&w](int n) {
        for (; n >= 11; n -= n < 138 ? n : 138) {
            w.code(3, 2);
            w.bits(static_cast<uint32_t>((n < 138 ? n : 138) - 11), 7);
        }
        if (n >= 3) {
            w.code(2, 2);
            w.bits(static_cast<uint32_t>(n - 3), 3);
            n = 0;
        }
        for (; n > 0; --n) w.code(0, 2);
    };
    zeros(literal);
    w.code(1, 2);  // the literal: length 1, code "0"
    zeros(255 - literal);
    w.code(1, 2);  // the end of block: length 1, code "1"
    w.code(1, 2);  // the distance code: length 1
    w.zeros(count);
    w.code(1, 1);
}

// The lengths of a complete canonical code and of the codes they give, by symbol.
struct CodeShape {
    std::vector<int> lengths;

    // Runs of (length, count), symbol after symbol.
    static CodeShape of_runs(std::initializer_list<std::pair<int, int>> runs) {
        CodeShape shape;
        for (const auto& [length, count] : runs) shape.lengths.insert(shape.lengths.end(), count, length);
        return shape;
    }
    // The canonical code of `symbol`: codes of each length are consecutive, by symbol.
    uint32_t code(int symbol) const {
        uint32_t next = 0;
        for (int len = 1; len <= lengths[symbol]; ++len) {
            for (size_t sym = 0; sym < lengths.size(); ++sym) {
                if (lengths[sym] != len) continue;
                if (static_cast<int>(sym) == symbol) return next;
                ++next;
            }
            next <<= 1;
        }
        throw std::logic_error("symbol without a code");
    }
};

// What a dynamic block declares: all 286 literal/length and 30 distance code lengths, and
// all 19 lengths of the code-length code, which must give a code to every length the two
// tables use and to 16 (repeat the previous length 3-6 times).
struct FullTables {
    CodeShape literal;
    CodeShape distance;
    CodeShape code_length;
};

// Literals 0-225 have 8-bit codes and the rest 9-bit ones; distances 0-1 have 4-bit codes
// and the rest 5-bit ones. The code-length code is as short as it can be: "8" takes one
// bit. The lookups are of 9, 5 and 4 bits.
inline FullTables nine_bit_tables() {
    return {CodeShape::of_runs({{8, 226}, {9, 60}}), CodeShape::of_runs({{4, 2}, {5, 28}}),
            CodeShape::of_runs({{0, 4}, {4, 1}, {3, 1}, {0, 2}, {1, 1}, {2, 1}, {0, 6}, {4, 1}, {0, 2}})};
}
// The same, with two literals and two distances of 10 bits: both lookups hold 1,024
// entries, the most there are.
inline FullTables ten_bit_tables() {
    return {CodeShape::of_runs({{8, 227}, {9, 57}, {10, 2}}),
            CodeShape::of_runs({{4, 7}, {5, 17}, {6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 2}}),
            CodeShape::of_runs(
                {{0, 4}, {4, 1}, {3, 1}, {6, 1}, {6, 1}, {1, 1}, {2, 1}, {6, 1}, {0, 5}, {6, 1}, {0, 2}})};
}

// A dynamic-Huffman block that declares `tables` and holds only the end of block. The
// lengths are sent one by one, or with `repeats`, each run as its first length and then
// "repeat the previous 3-6 times" (symbol 16).
inline void full_table_block(BitWriter& w, const FullTables& tables, bool repeats, bool final) {
    w.bits(final ? 1 : 0, 1);
    w.bits(2, 2);
    w.bits(29, 5);  // 286 literal/length codes
    w.bits(29, 5);  // 30 distance codes
    w.bits(15, 4);  // 19 code-length code lengths
    const CodeShape& cl = tables.code_length;
    for (const int sym : {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15})
        w.bits(static_cast<uint32_t>(cl.lengths[sym]), 3);
    auto send = [&](int sym) { w.code(cl.code(sym), cl.lengths[sym]); };
    std::vector<int> lengths = tables.literal.lengths;
    lengths.insert(lengths.end(), tables.distance.lengths.begin(), tables.distance.lengths.end());
    for (size_t at = 0; at < lengths.size();) {
        size_t run = 1;
        while (at + run < lengths.size() && lengths[at + run] == lengths[at]) ++run;
        send(lengths[at]);
        size_t left = run - 1;
        while (repeats && left >= 3) {
            const size_t n = left < 6 ? left : 6;
            send(16);
            w.bits(static_cast<uint32_t>(n - 3), 2);
            left -= n;
        }
        for (; left > 0; --left) send(lengths[at]);
        at += run;
    }
    w.code(tables.literal.code(256), tables.literal.lengths[256]);
}

// What those blocks cost a decode's budget, besides the bytes they produce: a block, the
// code lengths it declares and the entries of the lookups it fills.
inline constexpr size_t kOneBitBlockUnits =
    kInflateBlockCost + inflate_table_cost(18, 257, 1) + inflate_lookup_cost(1 << 2, 1 << 1, 1 << 1);
inline constexpr size_t kNineBitTablesUnits =
    kInflateBlockCost + inflate_table_cost(19, 286, 30) + inflate_lookup_cost(1 << 4, 1 << 9, 1 << 5);
inline constexpr size_t kTenBitTablesUnits =
    kInflateBlockCost + inflate_table_cost(19, 286, 30) + inflate_lookup_cost(1 << 6, 1 << 10, 1 << 10);
// The most a block can cost: the largest tables, whose code-length code reaches 7 bits.
inline constexpr size_t kLargestBlockUnits =
    kInflateBlockCost + inflate_table_cost(19, 286, 30) + inflate_lookup_cost(1 << 7, 1 << 10, 1 << 10);

// A stored block holding `data` (at most 65535 bytes).
inline void stored_block(BitWriter& w, std::string_view data, bool final) {
    w.bits(final ? 1 : 0, 1);
    w.bits(0, 2);
    w.align();
    w.bits(static_cast<uint32_t>(data.size()), 16);
    w.bits(static_cast<uint32_t>(~data.size() & 0xFFFF), 16);
    for (const char c : data) w.bits(static_cast<uint8_t>(c), 8);
}

// A fixed-Huffman block: the bytes of `head`, then `fill` repeated up to `size` bytes in
// all (a literal, then copies of 258 bytes at distance 1 while they fit, then literals).
inline void fixed_run_block(BitWriter& w, std::string_view head, uint8_t fill, size_t size, bool final) {
    auto literal = [&w](uint8_t v) {
        if (v < 144) {
            w.code(0x30u + v, 8);
        } else {
            w.code(0x190u + (v - 144u), 9);
        }
    };
    w.bits(final ? 1 : 0, 1);
    w.bits(1, 2);
    for (const char c : head) literal(static_cast<uint8_t>(c));
    size_t done = head.size();
    if (done < size) {
        literal(fill);
        ++done;
    }
    for (; size - done >= 258; done += 258) {
        w.code(0xC5, 8);  // length 258 (symbol 285)
        w.code(0, 5);     // distance 1
    }
    for (; done < size; ++done) literal(fill);
    w.code(0, 7);  // end of block
}

// Whole streams of such blocks.
inline Bytes empty_blocks_then(size_t blocks, std::string_view text) {
    BitWriter w;
    for (size_t i = 0; i < blocks; ++i) one_bit_literal_block(w, 0, 0, false);
    stored_block(w, text, true);
    return w.finish();
}
inline Bytes one_bit_literals(char literal, size_t count) {
    BitWriter w;
    one_bit_literal_block(w, static_cast<uint8_t>(literal), count, true);
    return w.finish();
}
inline Bytes fixed_run(std::string_view head, char fill, size_t size) {
    BitWriter w;
    fixed_run_block(w, head, static_cast<uint8_t>(fill), size, true);
    return w.finish();
}

// One entry of an in-memory ZIP archive.
struct ZipEntry {
    std::string name;
    std::string data;
    bool deflate = true;
    bool descriptor = false;           // flag bit 3 and a data descriptor after the data
    int64_t declared_uncomp = -1;      // overrides the uncompressed size in the headers
    bool descriptor_signature = true;  // the descriptor starts with its optional signature
    bool local_sizes = false;          // a descriptor entry still gives its sizes in its local header
};

inline void put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// Byte positions in an archive made by make_zip, for tests that damage its directory.
struct ZipLayout {
    std::vector<size_t> local;    // each entry's local header
    std::vector<size_t> central;  // each entry's central directory record
    size_t end_record = 0;        // the end-of-central-directory record
};

// Local headers and data, then a central directory and its end record. A descriptor
// entry has CRC and sizes 0 in its local header (unless local_sizes) and the real ones
// in its descriptor and its central record.
inline std::string make_zip(const std::vector<ZipEntry>& entries, ZipLayout* layout = nullptr) {
    ZipLayout where;
    std::string zip;
    std::string directory;
    for (const ZipEntry& e : entries) {
        const std::string payload = e.deflate ? to_string(zlib_deflate(to_bytes(e.data), 6)) : e.data;
        const auto crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        const uint32_t uncomp = e.declared_uncomp >= 0 ? static_cast<uint32_t>(e.declared_uncomp)
                                                       : static_cast<uint32_t>(e.data.size());
        const auto comp = static_cast<uint32_t>(payload.size());
        const bool zero_local = e.descriptor && !e.local_sizes;
        const uint32_t flags = e.descriptor ? 8 : 0;
        const uint32_t method = e.deflate ? 8 : 0;
        where.local.push_back(zip.size());
        where.central.push_back(directory.size());  // made absolute below

        put32(directory, 0x02014b50);
        put16(directory, 20);  // made by
        put16(directory, 20);  // needed
        put16(directory, flags);
        put16(directory, method);
        put32(directory, 0);  // time, date
        put32(directory, crc);
        put32(directory, comp);
        put32(directory, uncomp);
        put16(directory, static_cast<uint32_t>(e.name.size()));
        put32(directory, 0);  // extra and comment lengths
        put32(directory, 0);  // disk, internal attributes
        put32(directory, 0);  // external attributes
        put32(directory, static_cast<uint32_t>(zip.size()));
        directory += e.name;

        put32(zip, 0x04034b50);
        put16(zip, 20);
        put16(zip, flags);
        put16(zip, method);
        put32(zip, 0);  // time, date
        put32(zip, zero_local ? 0 : crc);
        put32(zip, zero_local ? 0 : comp);
        put32(zip, zero_local ? 0 : uncomp);
        put16(zip, static_cast<uint32_t>(e.name.size()));
        put16(zip, 0);
        zip += e.name;
        zip += payload;
        if (e.descriptor) {
            if (e.descriptor_signature) put32(zip, 0x08074b50);
            put32(zip, crc);
            put32(zip, comp);
            put32(zip, uncomp);
        }
    }
    const size_t dir_offset = zip.size();
    for (size_t& c : where.central) c += dir_offset;
    zip += directory;
    where.end_record = zip.size();
    put32(zip, 0x06054b50);
    put32(zip, 0);  // disk numbers
    put16(zip, static_cast<uint32_t>(entries.size()));
    put16(zip, static_cast<uint32_t>(entries.size()));
    put32(zip, static_cast<uint32_t>(directory.size()));
    put32(zip, static_cast<uint32_t>(dir_offset));
    put16(zip, 0);  // comment length
    if (layout) *layout = where;
    return zip;
}

}  // namespace tivra::testing
