#include "knowledge/inflate.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "core/check.h"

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

// Loads input bytes into the bit buffer: it holds at least 56 bits afterwards, unless
// the input ends first.
void refill(InflateState& s) {
    if (s.in_len - s.in_pos >= 8) {
        // Eight bytes at once. The bytes that do not fit whole are not counted yet; they
        // are loaded again next time, to the same place, and OR-ing them twice is harmless.
        uint64_t v;
        std::memcpy(&v, s.in + s.in_pos, 8);
        s.bit_buf |= v << s.bit_count;
        s.in_pos += (63 - s.bit_count) >> 3;
        s.bit_count |= 56;
    } else {
        for (; s.bit_count <= 56 && s.in_pos < s.in_len; s.bit_count += 8)
            s.bit_buf |= uint64_t(s.in[s.in_pos++]) << s.bit_count;
    }
}

// The n-bit value (n at most 16), or -1 when the input ends first.
inline int read_bits(InflateState& s, int n) {
    if (s.bit_count < static_cast<unsigned>(n)) {
        refill(s);
        if (s.bit_count < static_cast<unsigned>(n)) return -1;
    }
    const auto v = static_cast<int>(s.bit_buf & ((uint64_t(1) << n) - 1));
    s.bit_buf >>= n;
    s.bit_count -= static_cast<unsigned>(n);
    return v;
}

// The canonical walk, one bit at a time: codes of each length are consecutive numbers
// starting at `first`, the first code of that length. Kept out of line, so that the
// lookup before it is small enough to be inlined where symbols are decoded.
[[gnu::noinline]] int decode_walk(InflateState& s, const HuffmanTable& h) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
        const int bit = read_bits(s, 1);
        if (bit < 0) return -1;
        code |= bit;
        int count = h.count[len];
        if (code - first < count) return h.symbol[index + code - first];
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return -10;
}

// The lookup of the next bits (as many as the table's short codes reach); the walk for
// the longer codes, and for the codes the bits left at the end of the input cannot hold.
inline int decode(InflateState& s, const HuffmanTable& h) {
    if (s.bit_count < kInflateFastBits) refill(s);
    const uint16_t e = h.fast[s.bit_buf & h.fast_mask];
    const unsigned length = e & 15;
    if (e != 0 && length <= s.bit_count) {
        s.bit_buf >>= length;
        s.bit_count -= length;
        return e >> 4;
    }
    return decode_walk(s, h);
}

// New bytes produced between two hand-ons, once the window is full.
constexpr size_t kChunk = 32 << 10;

size_t produced(const InflateState& s) {
    return s.buf_start + s.buf_pos;
}

// Pays for the bytes produced since the last payment (room_end made sure they can be
// paid) and sets room_end: where the buffer or the budget ends.
void settle(InflateState& s) {
    s.room_end = s.buf_size;
    if (s.budget != nullptr) {
        s.budget->take(produced(s) - s.paid);
        s.paid = produced(s);
        s.room_end = s.buf_pos + std::min(s.buf_size - s.buf_pos, s.budget->left());
    }
}

// Hands on the bytes not yet handed on, as far as they lie within the cap. False when the
// sink asks to stop.
bool hand_on(InflateState& s) {
    const size_t first = s.buf_start + s.buf_sent;  // the stream position of buf[buf_sent]
    const size_t n = s.buf_pos - s.buf_sent;
    s.buf_sent = s.buf_pos;
    if (n == 0 || first >= s.out_cap) return true;
    return s.sink->write(reinterpret_cast<const uint8_t*>(s.buf.get() + s.buf_pos - n),
                         std::min(n, s.out_cap - first));
}

// The most a stream of `comp_size` bytes can produce.
size_t expansion_bound(size_t comp_size) {
    return comp_size > (std::numeric_limits<size_t>::max() - 1024) / kMaxExpansion
               ? std::numeric_limits<size_t>::max()
               : comp_size * kMaxExpansion + 1024;
}

// Runs when buf_pos has reached room_end. A full buffer grows: it is taken when the
// stream produces its first byte, as large as the bytes the stream is expected to give
// (the cap, and no more than its input can expand to), and doubles up to the window and
// the room. A buffer of that size hands its new bytes on and keeps only the window.
// Pays for the bytes produced. 0 when there is room again.
int make_room(InflateState& s) {
    constexpr size_t kFull = kInflateWindow + kChunk;
    if (s.buf_pos == s.buf_size && s.buf_size < kFull) {
        const size_t size = s.buf_size == 0
                                ? std::clamp(std::min(s.out_cap, expansion_bound(s.in_len)), size_t(1), kFull)
                                : std::min(2 * s.buf_size, kFull);
        // Uninitialised: only what is produced is read.
        std::unique_ptr<char8_t[]> grown(new (std::nothrow) char8_t[size]);
        if (grown == nullptr) return -1;
        if (s.buf_pos != 0) std::memcpy(grown.get(), s.buf.get(), s.buf_pos);
        s.buf = std::move(grown);
        s.buf_size = size;
    } else if (s.buf_pos == s.buf_size) {
        if (!hand_on(s)) return kInflateStopped;
        const size_t shift = s.buf_pos - kInflateWindow;
        std::memmove(s.buf.get(), s.buf.get() + shift, kInflateWindow);
        s.buf_start += shift;
        s.buf_pos = s.buf_sent = kInflateWindow;
    }
    settle(s);
    return s.buf_pos == s.room_end ? kInflateBudgetSpent : 0;
}

// Pays `units` of work other than bytes: a block's header, a dynamic block's tables.
int pay_work(InflateState& s, size_t units) {
    if (s.budget == nullptr) return 0;
    settle(s);
    const bool paid = s.budget->pay(units);
    settle(s);
    return paid ? 0 : kInflateBudgetSpent;
}

// Stores the `length` bytes of a match `distance` back at `dst`. An overlapping copy
// repeats the last `distance` bytes: each piece reads only bytes already written, from a
// whole number of periods back, so the pieces can double: distance, then twice, four
// times...
void copy_match(char8_t* dst, size_t distance, size_t length) {
    const char8_t* src = dst - distance;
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

// The lookup of the short codes: the code of length len (most significant bit first in
// the stream) sits bit-reversed in the low bits of every index it begins. The table has
// 2^bits entries, `bits` being the longest such code's length, and only those are zeroed
// and filled. Codes are taken in canonical order, so each one's reversal follows from the
// one before it: add one at its last bit (bit len - 1 of the reversal), carrying toward
// bit 0. A longer next code keeps the same reversal, its new bit being 0.
void fill_fast(HuffmanTable& h) {
    int bits = 0;
    for (int len = 1; len <= kInflateFastBits; ++len) {
        if (h.count[len] != 0) bits = len;
    }
    const unsigned end = 1u << bits;
    h.fast_mask = static_cast<uint16_t>(end - 1);
    std::memset(h.fast, 0, end * sizeof h.fast[0]);
    unsigned rev = 0;
    int index = 0;
    for (int len = 1; len <= bits; ++len) {
        for (int k = 0; k < h.count[len]; ++k) {
            const auto entry = static_cast<uint16_t>((h.symbol[index++] << 4) | len);
            for (unsigned fill = rev; fill < end; fill += 1u << len) h.fast[fill] = entry;
            unsigned carry = 1u << (len - 1);
            while ((rev & carry) != 0) carry >>= 1;
            rev = carry == 0 ? 0 : (rev & (carry - 1)) + carry;
        }
    }
}

// A lookup that matches nothing, so that every symbol takes the walk.
void clear_fast(HuffmanTable& h) {
    h.fast_mask = 0;
    h.fast[0] = 0;
}

// The entries that building `h` filled in its lookup.
size_t lookup_entries(const HuffmanTable& h) {
    return size_t{h.fast_mask} + 1;
}

}  // namespace

int inflate_bits(InflateState& s, int n) {
    return read_bits(s, n);
}

int inflate_stored(InflateState& s) {
    // The bits up to the next byte boundary are dropped, and the whole bytes still in the
    // bit buffer go back to the input.
    s.in_pos -= s.bit_count >> 3;
    s.bit_buf = 0;
    s.bit_count = 0;
    if (s.in_len - s.in_pos < 4) return -1;
    size_t len = size_t(s.in[s.in_pos]) | size_t(s.in[s.in_pos + 1]) << 8;
    s.in_pos += 4;  // NLEN is not compared with LEN
    if (s.in_len - s.in_pos < len) return -1;
    const uint8_t* from = s.in + s.in_pos;
    s.in_pos += len;
    while (len > 0) {
        if (s.buf_pos == s.room_end) {
            if (const int status = make_room(s); status != 0) return status;
        }
        const size_t n = std::min(len, s.room_end - s.buf_pos);
        std::memcpy(s.buf.get() + s.buf_pos, from, n);
        from += n;
        s.buf_pos += n;
        len -= n;
    }
    return 0;
}

int inflate_decode(InflateState& s, const HuffmanTable& h) {
    return decode(s, h);
}

int inflate_construct(HuffmanTable& h, const int16_t* lengths, int n) {
    std::memset(h.count, 0, sizeof h.count);
    for (int sym = 0; sym < n; ++sym) ++h.count[lengths[sym]];
    if (h.count[0] == n) {
        clear_fast(h);
        return 0;
    }

    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
        left = left * 2 - h.count[len];
        if (left < 0) {
            std::memset(h.symbol, 0, sizeof h.symbol);
            clear_fast(h);
            return left;
        }
    }

    int16_t offs[kMaxBits + 1];
    offs[1] = 0;
    for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = static_cast<int16_t>(offs[len] + h.count[len]);
    for (int sym = 0; sym < n; ++sym) {
        if (lengths[sym] != 0) h.symbol[offs[lengths[sym]]++] = static_cast<int16_t>(sym);
    }
    fill_fast(h);
    return left;
}

int inflate_codes(InflateState& s, const HuffmanTable& lencode, const HuffmanTable& distcode) {
    for (;;) {
        int symbol = decode(s, lencode);
        if (symbol < 0) return symbol;
        if (symbol < 256) {
            if (s.buf_pos == s.room_end) {
                if (const int status = make_room(s); status != 0) return status;
            }
            s.buf[s.buf_pos++] = static_cast<char8_t>(symbol);
            continue;
        }
        if (symbol == 256) return 0;

        symbol -= 257;
        if (symbol >= 29) return -10;
        int extra = inflate_bits(s, kLengthExtra[symbol]);
        if (extra < 0) return -1;
        size_t length = kLengthBase[symbol] + static_cast<size_t>(extra);

        int dsym = decode(s, distcode);
        if (dsym < 0) return dsym;
        if (dsym >= kMaxDist) return -10;
        extra = inflate_bits(s, kDistExtra[dsym]);
        if (extra < 0) return -1;
        const size_t distance = kDistBase[dsym] + static_cast<size_t>(extra);
        if (distance > produced(s)) return -11;

        // A copy that the room cannot take whole is made in pieces; each piece reads only
        // bytes already written, and moving the window keeps distance bytes behind it.
        while (length > 0) {
            if (s.buf_pos == s.room_end) {
                if (const int status = make_room(s); status != 0) return status;
            }
            TIVRA_DCHECK(distance <= s.buf_pos);
            const size_t n = std::min(length, s.room_end - s.buf_pos);
            copy_match(s.buf.get() + s.buf_pos, distance, n);
            s.buf_pos += n;
            length -= n;
        }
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
    if (const int status = pay_work(s, inflate_table_cost(ncode, nlen, ndist)); status != 0) return status;

    // Every length is set before it is read: the code-length code's 19 here, the others
    // as the header gives them.
    int16_t lengths[kMaxLitLen + kMaxDist];
    std::fill_n(lengths, 19, int16_t{0});
    for (int i = 0; i < ncode; ++i) {
        int v = inflate_bits(s, 3);
        if (v < 0) return -1;
        lengths[kCodeLengthOrder[i]] = static_cast<int16_t>(v);
    }
    HuffmanTable lencode, distcode;
    // The code-length code is used even when incomplete or over-subscribed.
    inflate_construct(lencode, lengths, 19);
    const size_t code_entries = lookup_entries(lencode);

    int index = 0;
    while (index < nlen + ndist) {
        int symbol = decode(s, lencode);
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
    const size_t entries =
        inflate_lookup_cost(code_entries, lookup_entries(lencode), lookup_entries(distcode));
    if (const int status = pay_work(s, entries); status != 0) return status;
    return inflate_codes(s, lencode, distcode);
}

int inflate_stream(const uint8_t* src, size_t comp_size, size_t cap, InflateSink& sink, WorkBudget* budget) {
    InflateState s;
    s.in = src;
    s.in_len = src == nullptr ? 0 : comp_size;
    s.out_cap = cap;
    s.sink = &sink;
    s.budget = budget;
    settle(s);

    int status = 0;
    int last = 0;
    while (status == 0 && last == 0) {
        last = inflate_bits(s, 1);
        const int type = inflate_bits(s, 2);
        if (last < 0 || type < 0) {
            status = -1;
        } else if (type == 3) {
            status = kInflateBadBlockType;
        } else if ((status = pay_work(s, kInflateBlockCost)) == 0) {
            status = type == 0 ? inflate_stored(s) : type == 1 ? inflate_fixed(s) : inflate_dynamic(s);
        }
    }
    settle(s);  // pays for the last bytes produced
    if (status == 0 || status == kInflateBudgetSpent) hand_on(s);
    return status;
}

namespace {

// Appends what it receives; the caller reserves the room.
class VectorSink final : public InflateSink {
public:
    explicit VectorSink(std::vector<uint8_t>& out) : out_(out) {}
    bool write(const uint8_t* data, size_t size) override {
        out_.insert(out_.end(), data, data + size);
        return true;
    }

private:
    std::vector<uint8_t>& out_;
};

}  // namespace

int inflate_stream(const uint8_t* src, size_t comp_size, size_t cap, std::vector<uint8_t>& out) {
    out.clear();
    if (src == nullptr) comp_size = 0;
    cap = std::min(cap, expansion_bound(comp_size));
    // The whole room the output may take, which never passes what the input can expand to
    // or the caller's cap, is reserved once: only reserved, not filled, so a dishonest
    // declared size or a stream that fails at once costs only the reservation, and a
    // stream that does expand that far is never moved.
    try {
        out.reserve(cap);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    VectorSink sink(out);
    return inflate_stream(src, comp_size, cap, sink);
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
