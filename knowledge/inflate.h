// Raw DEFLATE (RFC 1951) decoder for the entries of ZIP-based documents: stored, fixed
// and dynamic Huffman blocks, no zlib or gzip wrapper.
//
// Codes are canonical: a table holds the number of codes of each length and the symbols
// in code order, and a code is decoded one bit at a time by walking the lengths. A
// lookup of the next bits (as many as the longest code of at most kInflateFastBits bits
// has), derived from the same table, gives the same symbol in one step for the short
// codes; every other case takes the bit-by-bit walk.
//
// Output: the decoder keeps the last kInflateWindow bytes it produced (as far back as a
// match may reach) and room for 32 KiB more, and hands the new bytes on to a sink each
// time that room fills and at the end of the stream. So a decode holds a fixed amount of
// memory whatever the stream expands to (less for a stream declared to give less), and
// the sink may end it (with kInflateStopped) as soon as it has what it wants. Bytes past
// the caller's cap are produced (a match may still reach back into them, and the stream
// is still checked to its end) but not handed on.
//
// Work: a decode may be given a WorkBudget. Every byte the stream produces costs one unit,
// whether it is handed on or lies past the cap, every block costs kInflateBlockCost units
// more, for reading its header, and a dynamic block pays for its tables as well: in
// proportion to the code lengths it declares (inflate_table_cost), before it reads them,
// and to the entries of the lookups it fills (inflate_lookup_cost), before it decodes
// with them. When the budget cannot pay for the next byte, block or table, the decode
// ends with kInflateBudgetSpent after handing on what it produced. The time a decode
// takes is thus bounded by its budget, whatever its blocks hold: empty blocks, full code
// tables, one-bit codes, or bytes past the cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "knowledge/work_budget.h"

namespace tivra {

inline constexpr int kInflateFastBits = 10;
// The farthest back a match may reach.
inline constexpr size_t kInflateWindow = 32768;
// What a block costs besides the bytes it produces, for reading its header.
inline constexpr size_t kInflateBlockCost = 256;
// What a dynamic block costs besides, for each code length it declares (of the
// code-length code, the literal/length code and the distance code, whether sent one by
// one or by a repeat code): reading the lengths and building the three tables takes time
// in proportion to them.
inline constexpr size_t kInflateLengthCost = 2;
constexpr size_t inflate_table_cost(int code_lengths, int literal_lengths, int distance_lengths) {
    return kInflateLengthCost * static_cast<size_t>(code_lengths + literal_lengths + distance_lengths);
}
// And for each entry of the three lookups it fills (the code-length code's, the
// literal/length code's and the distance code's), once it has built them and before it
// decodes with them: a lookup holds 2^n entries, n being its longest code of at most
// kInflateFastBits bits, so codes of up to 10 bits fill two lookups of 1,024 entries.
//
// A block declaring the largest tables (335 lengths) and holding only its end costs some
// 1,500 units in all when its codes reach 9 bits, 3,000 when they reach 10, and takes some
// 2 to 4 microseconds, about what as many decoded bytes take. Encoders end a block after some
// 16,000 symbols, so on real streams what blocks cost adds a few percent at most to what
// the bytes cost.
inline constexpr size_t kInflateEntryCost = 1;
constexpr size_t inflate_lookup_cost(size_t code_entries, size_t literal_entries, size_t distance_entries) {
    return kInflateEntryCost * (code_entries + literal_entries + distance_entries);
}

// Receives a decode's bytes in order, in pieces.
class InflateSink {
public:
    // Returns false to end the decode here.
    virtual bool write(const uint8_t* data, size_t size) = 0;

protected:
    ~InflateSink() = default;
};

// Decodes one raw DEFLATE stream. Returns at most min(uncomp_size, limit) bytes: the
// bytes the stream produces, the rest dropped. An empty vector on any error, on block
// type 3 and when uncomp_size is 0.
std::vector<uint8_t> inflate_raw(const uint8_t* src, size_t comp_size, size_t uncomp_size,
                                 size_t limit = std::numeric_limits<size_t>::max());

// Statuses: 0 success; -1 input ended; -4 dynamic header counts out of range; -5 repeat
// with no previous length; -6 repeat past the number of lengths; -7 literal/length code
// incomplete or over-subscribed with more than one code; -8 the same for the distance
// code; -10 no code of at most 15 bits matches, or length symbol above 285; -11 distance
// before the first output byte. kInflateBadBlockType for block type 3.
inline constexpr int kInflateBadBlockType = -3;
// Not failures: the sink asked to stop, or the budget could not pay for what came next.
inline constexpr int kInflateStopped = 1;
inline constexpr int kInflateBudgetSpent = 2;

// Decodes the stream, handing its first `cap` bytes to `sink` and paying `budget` (none:
// no bound). Returns the status of the first failing block, or 0 when the stream ended,
// or kInflateStopped or kInflateBudgetSpent. On a failure the sink may have received
// bytes of the stream before it; on kInflateBudgetSpent it has received every byte (up to
// the cap) produced before the budget ran out, and the rest of the stream is not read.
int inflate_stream(const uint8_t* src, size_t comp_size, size_t cap, InflateSink& sink,
                   WorkBudget* budget = nullptr);
// The same into a vector, which never holds more than the input can expand to (at most
// 1032 bytes per input byte). `out` holds the stream's first `cap` bytes after a success;
// after a failure, what was received before it.
int inflate_stream(const uint8_t* src, size_t comp_size, size_t cap, std::vector<uint8_t>& out);

// --- The decoder's steps, exposed so tests can check their statuses. ---

struct InflateState {
    const uint8_t* in = nullptr;
    size_t in_len = 0;
    size_t in_pos = 0;       // the next input byte to load into the bit buffer
    uint64_t bit_buf = 0;    // the bits loaded and not yet read, the next one lowest
    unsigned bit_count = 0;  // how many of bit_buf's bits those are
    // The window and room for new bytes, taken when the first byte is produced:
    // buf[0, buf_pos) are the latest bytes produced, at least the last kInflateWindow of
    // them (or all), so that every match's source lies in the buffer; buf[buf_sent,
    // buf_pos) are not handed on yet. The bytes are char8_t, a byte type that may not
    // alias the other fields (unlike uint8_t), so that storing one does not make the
    // compiler reload them.
    std::unique_ptr<char8_t[]> buf;
    size_t buf_size = 0;
    size_t buf_pos = 0;
    size_t buf_sent = 0;
    size_t buf_start = 0;  // the stream position of buf[0]
    size_t room_end = 0;   // the bytes up to here may be produced before make_room runs
    size_t out_cap = 0;    // bytes handed on at most
    size_t paid = 0;       // bytes of the stream paid for
    InflateSink* sink = nullptr;
    WorkBudget* budget = nullptr;  // null: no bound
};

// Set by inflate_construct, and left unset until then: a dynamic block builds three
// tables, and zeroing them first would be wasted work.
struct HuffmanTable {
    int16_t count[16];    // count[len]: symbols whose code has len bits (0: no code)
    int16_t symbol[288];  // symbols in canonical order (by length, then value)
    // fast[bits & fast_mask]: (symbol << 4) | length for the code that the next input
    // bits (least significant first) start with, or 0 when no code of at most
    // kInflateFastBits bits matches. fast_mask + 1 is 2^n, n being the longest such
    // code's length (0 when there is none, and for an over-subscribed code, whose only
    // entry is 0).
    uint16_t fast_mask;
    uint16_t fast[1 << kInflateFastBits];
};

// The n-bit value (first bit read is bit 0; n at most 16), or -1 when the input ends
// first.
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

}  // namespace tivra
