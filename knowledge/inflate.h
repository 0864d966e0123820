// Raw DEFLATE (RFC 1951) decoder for the entries of ZIP-based documents: stored, fixed
// and dynamic Huffman blocks, no zlib or gzip wrapper.
//
// Codes are canonical: a table holds the number of codes of each length and the symbols
// in code order, and a code is decoded one bit at a time by walking the lengths. A
// lookup of the first kInflateFastBits bits, derived from the same table, gives the same
// symbol in one step for the short codes; every other case takes the bit-by-bit walk.
//
// Memory: the output never exceeds what the input can expand to (at most 1032 bytes per
// input byte), the declared size or the caller's limit. Room up to that bound is reserved
// once and filled only as bytes are produced, so a small entry that declares gigabytes
// costs nothing and a large output is never moved. Bytes produced past
// that cap are counted but not stored, and a long copy past it is skipped in one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace tivra {

inline constexpr int kInflateFastBits = 10;

// Decodes one raw DEFLATE stream. Returns at most min(uncomp_size, limit) bytes: the
// bytes the stream produces, the rest dropped. An empty vector on any error, on block
// type 3 and when uncomp_size is 0.
std::vector<uint8_t> inflate_raw(const uint8_t* src, size_t comp_size, size_t uncomp_size,
                                 size_t limit = std::numeric_limits<size_t>::max());

// --- The decoder's steps, exposed so tests can check their statuses. ---

// Statuses: 0 success; -1 input ended; -4 dynamic header counts out of range; -5 repeat
// with no previous length; -6 repeat past the number of lengths; -7 literal/length code
// incomplete or over-subscribed with more than one code; -8 the same for the distance
// code; -10 no code of at most 15 bits matches, or length symbol above 285; -11 distance
// before the first output byte. kInflateBadBlockType for block type 3.
inline constexpr int kInflateBadBlockType = -3;
// Not a failure: the caller asked to stop once the cap was filled, and it is.
inline constexpr int kInflateCapReached = 1;

struct InflateState {
    const uint8_t* in = nullptr;
    size_t in_len = 0;
    size_t bit_pos = 0;                   // bits consumed; the next is bit (bit_pos % 8) of byte bit_pos / 8
    std::vector<uint8_t>* out = nullptr;  // grows as bytes are stored, never past out_cap
    size_t out_cap = 0;                   // bytes kept at most
    size_t out_pos = 0;                   // bytes produced, also those past out_cap
    bool stop_at_cap = false;             // end the decode once out_cap bytes are stored
};

struct HuffmanTable {
    int16_t count[16] = {};    // count[len]: symbols whose code has len bits (0: no code)
    int16_t symbol[288] = {};  // symbols in canonical order (by length, then value)
    // fast[bits]: (symbol << 4) | length for the code that the next kInflateFastBits
    // input bits (least significant first) start with, or 0 when no code of at most
    // kInflateFastBits bits matches. Not used for an over-subscribed code.
    uint16_t fast[1 << kInflateFastBits] = {};
    bool has_fast = false;
};

// The n-bit value (first bit read is bit 0), or -1 when the input ends first.
int inflate_bits(InflateState& s, int n);
int inflate_stored(InflateState& s);
// A symbol, -1 when the input ends, -10 when no code matches within 15 bits.
int inflate_decode(InflateState& s, const HuffmanTable& h);
// 0 for a complete code (or no codes at all), > 0 for an incomplete one, < 0 for an
// over-subscribed one, whose symbol list is left zeroed.
int inflate_construct(HuffmanTable& h, const int16_t* lengths, int n);
int inflate_codes(InflateState& s, const HuffmanTable& lencode, const HuffmanTable& distcode);
int inflate_fixed(InflateState& s);
int inflate_dynamic(InflateState& s);

// Runs the whole stream; the status of the first failing block, or 0. `out` holds what
// was stored (cut to min(out_pos, cap)) on success. With `stop_at_cap`, the decode ends
// as soon as the cap is filled, with kInflateCapReached and those bytes (whether the rest
// of the stream is sound is then not known); a stream that ends before filling the cap
// gives 0 as usual.
int inflate_stream(const uint8_t* src, size_t comp_size, size_t cap, std::vector<uint8_t>& out,
                   bool stop_at_cap = false);

}  // namespace tivra
