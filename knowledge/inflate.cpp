#include "knowledge/inflate.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace tivra {
namespace {

static_assert(std::endian::native == std::endian::little, "the bit reader loads little-endian words");

constexpr int kMaxBits = 15;
constexpr int kMaxLitLen = 288;
constexpr int kMaxDist = 30;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Every output byte costs at least two input bits (a one-bit length code for 258 bytes
// and a one-bit distance code), so a stream cannot produce more than this.
constexpr size_t kMaxExpansion = 1032;

size_t bits_left(const InflateState& s) {
    return s.in_len * 8 - s.bit_pos;
}

// Up to 57 bits starting at bit_pos, least significant first; zero past the input.
uint64_t peek_bits(const InflateState& s) {
    size_t byte = s.bit_pos >> 3;
    uint64_t v = 0;
    if (byte + 8 <= s.in_len) {
        std::memcpy(&v, s.in + byte, 8);
    } else {
        for (size_t i = 0; byte + i < s.in_len; ++i) v |= uint64_t(s.in[byte + i]) << (8 * i);
    }
    return v >> (s.bit_pos & 7);
}

// Makes room to store bytes up to (not including) `end`, which never passes out_cap.
bool ensure_room(InflateState& s, size_t end) {
    std::vector<uint8_t>& buf = *s.out;
    if (end <= buf.size()) return true;
    size_t grown = std::max(end, buf.size() < s.out_cap / 2 ? buf.size() * 2 : s.out_cap);
    grown = std::min(std::max(grown, size_t(4096)), s.out_cap);
    try {
        buf.resize(grown);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Stores the `length` bytes of a match `distance` back at out_pos. An overlapping copy
// repeats the last `distance` bytes: each piece reads only bytes already written, from a
// whole number of periods back, so the pieces can double: distance, then twice, four
// times...
void copy_match(uint8_t* dst, size_t distance, size_t length) {
    const uint8_t* src = dst - distance;
    if (distance >= length) {
        std::memcpy(dst, src, length);
    } else if (distance == 1) {
        std::memset(dst, *src, length);  // a run of one byte, as long zero runs are
    } else {
        size_t done = 0;
        for (size_t period = distance; done < length; period = done + distance) {
            const size_t piece = std::min(period, length - done);
            std::memcpy(dst + done, dst + done - period, piece);
            done += piece;
        }
    }
}

// Produces `length` bytes, stored up to the cap by `store(at, n)`, which writes n bytes
// at position `at` and may read what is already stored; the rest is counted, not stored.
// kInflateCapReached when the decoder is to stop there, -1 when room cannot be had, else 0.
template <typename Store>
int produce(InflateState& s, size_t length, Store store) {
    if (s.out_pos < s.out_cap) {
        const size_t n = std::min(length, s.out_cap - s.out_pos);
        if (!ensure_room(s, s.out_pos + n)) return -1;
        store(s.out_pos, n);
        s.out_pos += n;
        length -= n;
    }
    if (length > 0 && s.stop_at_cap) return kInflateCapReached;
    s.out_pos += length;  // bytes past the cap are counted, not stored
    return 0;
}

struct FixedTables {
    HuffmanTable lencode;
    HuffmanTable distcode;
    FixedTables() {
        int16_t lengths[kMaxLitLen];
        int sym = 0;
        for (; sym < 144; ++sym) lengths[sym] = 8;
        for (; sym < 256; ++sym) lengths[sym] = 9;
        for (; sym < 280; ++sym) lengths[sym] = 7;
        for (; sym < kMaxLitLen; ++sym) lengths[sym] = 8;
        inflate_construct(lencode, lengths, kMaxLitLen);
        for (sym = 0; sym < kMaxDist; ++sym) lengths[sym] = 5;
        inflate_construct(distcode, lengths, kMaxDist);
    }
};

// Built on first use; the language guarantees one construction even when several
// threads reach it at once, and the tables are only read afterwards.
const FixedTables& fixed_tables() {
    static const FixedTables tables;
    return tables;
}

}  // namespace

int inflate_bits(InflateState& s, int n) {
    if (bits_left(s) < static_cast<size_t>(n)) return -1;
    int v = static_cast<int>(peek_bits(s) & ((uint64_t(1) << n) - 1));
    s.bit_pos += static_cast<size_t>(n);
    return v;
}

int inflate_stored(InflateState& s) {
    s.bit_pos = (s.bit_pos + 7) & ~size_t(7);
    size_t byte = s.bit_pos >> 3;
    if (s.in_len - byte < 4) return -1;
    size_t len = size_t(s.in[byte]) | size_t(s.in[byte + 1]) << 8;
    byte += 4;  // NLEN is not compared with LEN
    if (s.in_len - byte < len) return -1;
    const uint8_t* from = s.in + byte;
    const int status = produce(s, len, [&](size_t at, size_t n) {
        std::memcpy(s.out->data() + at, from, n);
        from += n;
    });
    s.bit_pos = (byte + len) * 8;
    return status;
}

int inflate_decode(InflateState& s, const HuffmanTable& h) {
    if (h.has_fast && bits_left(s) >= kInflateFastBits) {
        uint16_t e = h.fast[peek_bits(s) & ((1u << kInflateFastBits) - 1)];
        if (e != 0) {
            s.bit_pos += e & 15;
            return e >> 4;
        }
    }
    // The canonical walk: codes of each length are consecutive numbers starting at
    // `first`, the first code of that length.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
        if (bits_left(s) == 0) return -1;
        code |= static_cast<int>((s.in[s.bit_pos >> 3] >> (s.bit_pos & 7)) & 1);
        ++s.bit_pos;
        int count = h.count[len];
        if (code - first < count) return h.symbol[index + code - first];
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return -10;
}

int inflate_construct(HuffmanTable& h, const int16_t* lengths, int n) {
    std::memset(h.count, 0, sizeof h.count);
    std::memset(h.symbol, 0, sizeof h.symbol);
    h.has_fast = false;
    for (int sym = 0; sym < n; ++sym) ++h.count[lengths[sym]];
    if (h.count[0] == n) return 0;

    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
        left = left * 2 - h.count[len];
        if (left < 0) return left;
    }

    int16_t offs[kMaxBits + 1];
    offs[1] = 0;
    for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = static_cast<int16_t>(offs[len] + h.count[len]);
    for (int sym = 0; sym < n; ++sym) {
        if (lengths[sym] != 0) h.symbol[offs[lengths[sym]]++] = static_cast<int16_t>(sym);
    }

    // The lookup of the short codes: the code of length len (most significant bit
    // first in the stream) sits bit-reversed in the low bits of every index it begins.
    std::memset(h.fast, 0, sizeof h.fast);
    unsigned code = 0;
    int index = 0;
    for (int len = 1; len <= kInflateFastBits; ++len) {
        for (int k = 0; k < h.count[len]; ++k, ++code, ++index) {
            unsigned rev = 0;
            for (int b = 0; b < len; ++b) rev |= ((code >> b) & 1u) << (len - 1 - b);
            uint16_t entry = static_cast<uint16_t>((h.symbol[index] << 4) | len);
            for (unsigned fill = rev; fill < (1u << kInflateFastBits); fill += 1u << len)
                h.fast[fill] = entry;
        }
        code <<= 1;
    }
    h.has_fast = true;
    return left;
}

int inflate_codes(InflateState& s, const HuffmanTable& lencode, const HuffmanTable& distcode) {
    for (;;) {
        int symbol = inflate_decode(s, lencode);
        if (symbol < 0) return symbol;
        if (symbol < 256) {
            if (s.out_pos < s.out_cap) {
                if (s.out_pos >= s.out->size() && !ensure_room(s, s.out_pos + 1)) return -1;
                (*s.out)[s.out_pos] = static_cast<uint8_t>(symbol);
            } else if (s.stop_at_cap) {
                return kInflateCapReached;
            }
            ++s.out_pos;
            continue;
        }
        if (symbol == 256) return 0;

        symbol -= 257;
        if (symbol >= 29) return -10;
        int extra = inflate_bits(s, kLengthExtra[symbol]);
        if (extra < 0) return -1;
        size_t length = kLengthBase[symbol] + static_cast<size_t>(extra);

        int dsym = inflate_decode(s, distcode);
        if (dsym < 0) return dsym;
        if (dsym >= kMaxDist) return -10;
        extra = inflate_bits(s, kDistExtra[dsym]);
        if (extra < 0) return -1;
        size_t distance = kDistBase[dsym] + static_cast<size_t>(extra);
        if (distance > s.out_pos) return -11;

        if (s.out_pos + length <= s.out_cap) {
            if (!ensure_room(s, s.out_pos + length)) return -1;
            copy_match(s.out->data() + s.out_pos, distance, length);
            s.out_pos += length;
            continue;
        }
        // The copy reaches the cap: stored up to it, counted past it.
        const int status =
            produce(s, length, [&](size_t at, size_t n) { copy_match(s.out->data() + at, distance, n); });
        if (status != 0) return status;
    }
}

int inflate_fixed(InflateState& s) {
    const FixedTables& t = fixed_tables();
    return inflate_codes(s, t.lencode, t.distcode);
}

int inflate_dynamic(InflateState& s) {
    int nlen = inflate_bits(s, 5);
    int ndist = inflate_bits(s, 5);
    int ncode = inflate_bits(s, 4);
    if (nlen < 0 || ndist < 0 || ncode < 0) return -1;
    nlen += 257;
    ndist += 1;
    ncode += 4;
    if (nlen > 286 || ndist > 30) return -4;

    int16_t lengths[kMaxLitLen + kMaxDist] = {};
    for (int i = 0; i < ncode; ++i) {
        int v = inflate_bits(s, 3);
        if (v < 0) return -1;
        lengths[kCodeLengthOrder[i]] = static_cast<int16_t>(v);
    }
    HuffmanTable lencode, distcode;
    // The code-length code is used even when incomplete or over-subscribed.
    inflate_construct(lencode, lengths, 19);

    int index = 0;
    while (index < nlen + ndist) {
        int symbol = inflate_decode(s, lencode);
        if (symbol < 0) return symbol;
        if (symbol < 16) {
            lengths[index++] = static_cast<int16_t>(symbol);
            continue;
        }
        int16_t len = 0;
        int repeat;
        if (symbol == 16) {
            if (index == 0) return -5;
            len = lengths[index - 1];
            repeat = inflate_bits(s, 2);
            if (repeat < 0) return -1;
            repeat += 3;
        } else if (symbol == 17) {
            repeat = inflate_bits(s, 3);
            if (repeat < 0) return -1;
            repeat += 3;
        } else {
            repeat = inflate_bits(s, 7);
            if (repeat < 0) return -1;
            repeat += 11;
        }
        if (index + repeat > nlen + ndist) return -6;
        while (repeat-- > 0) lengths[index++] = len;
    }

    int err = inflate_construct(lencode, lengths, nlen);
    if (err != 0 && nlen - lencode.count[0] > 1) return -7;
    err = inflate_construct(distcode, lengths + nlen, ndist);
    if (err != 0 && ndist - distcode.count[0] > 1) return -8;
    return inflate_codes(s, lencode, distcode);
}

int inflate_stream(const uint8_t* src, size_t comp_size, size_t cap, std::vector<uint8_t>& out,
                   bool stop_at_cap) {
    out.clear();
    if (src == nullptr) comp_size = 0;
    const size_t bound = comp_size > (std::numeric_limits<size_t>::max() - 1024) / kMaxExpansion
                             ? std::numeric_limits<size_t>::max()
                             : comp_size * kMaxExpansion + 1024;
    InflateState s;
    s.in = src;
    s.in_len = comp_size;
    s.out = &out;
    s.out_cap = std::min(cap, bound);
    s.stop_at_cap = stop_at_cap;
    // Reserve the whole room the output may take, which never passes what the input can
    // expand to or the caller's cap. Only reserved, not filled: the buffer grows (and is
    // written) as bytes are stored, so a dishonest declared size, or a stream that fails
    // at once, as a damaged or hostile archive's entries may do by the thousand, costs
    // only the reservation, and a stream that does expand that far is never moved.
    try {
        out.reserve(s.out_cap);
    } catch (const std::bad_alloc&) {
        return -1;
    }

    int last;
    do {
        last = inflate_bits(s, 1);
        int type = inflate_bits(s, 2);
        if (last < 0 || type < 0) return -1;
        int status;
        switch (type) {
            case 0:
                status = inflate_stored(s);
                break;
            case 1:
                status = inflate_fixed(s);
                break;
            case 2:
                status = inflate_dynamic(s);
                break;
            default:
                return kInflateBadBlockType;
        }
        if (status < 0) return status;
        if (s.stop_at_cap && s.out_pos >= s.out_cap) status = kInflateCapReached;
        if (status == kInflateCapReached) {
            out.resize(s.out_cap);
            return status;
        }
    } while (last == 0);
    out.resize(std::min(s.out_pos, s.out_cap));
    return 0;
}

std::vector<uint8_t> inflate_raw(const uint8_t* src, size_t comp_size, size_t uncomp_size, size_t limit) {
    std::vector<uint8_t> out;
    if (uncomp_size == 0) return out;
    if (inflate_stream(src, comp_size, std::min(uncomp_size, limit), out) != 0) {
        out.clear();
        out.shrink_to_fit();
    }
    return out;
}

}  // namespace tivra
