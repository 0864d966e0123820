// Text utilities: UTF-8 <-> UTF-16 conversion, a lenient one-code-point UTF-8 codec,
// Hangul syllable arithmetic, the double-width test of the line breaker, and the small ASCII
// helpers (lower-casing, hex digits) every layer above platform/ shares.
//
// All text inside the system is UTF-8 in std::string; UTF-16 (std::u16string) appears
// only at the Qt and shared-library boundaries. Offsets and lengths count bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tivra {

// Strict conversions: each malformed UTF-8 sequence becomes one U+FFFD (maximal
// subpart), each unpaired surrogate becomes U+FFFD. Empty in, empty out.
std::u16string utf8_to_wide(std::string_view utf8);
std::string wide_to_utf8(std::u16string_view wide);

// Lenient decoder of one code point at p, advancing p. Bytes after a lead byte are not
// checked for being continuation bytes; a sequence cut short by `end` yields U+FFFD
// (a two-byte lead consumes one byte, longer leads consume the rest of the input);
// a stray byte yields U+FFFD and advances one. Returns 0 with p unchanged at the end.
char32_t utf8_decode_next(const char*& p, const char* end);

// Appends cp as UTF-8; code points of 0x110000 and above append nothing.
void utf8_encode(char32_t cp, std::string& out);

size_t utf8_length(std::string_view utf8);
std::vector<char32_t> utf8_to_codepoints(std::string_view utf8);
std::string codepoints_to_utf8(const std::vector<char32_t>& cps);

struct HangulJamo {
    uint32_t lead = 0;   // U+1100..U+1112, or 0
    uint32_t vowel = 0;  // U+1161..U+1175, or 0
    uint32_t tail = 0;   // U+11A8..U+11C2, or 0 when the syllable has none
};

bool is_hangul_syllable(char32_t c);
HangulJamo decompose_hangul(char32_t c);
// 0 when the jamo do not form a syllable; a tail of 0 or 0x11A7 means no tail.
char32_t compose_hangul(uint32_t lead, uint32_t vowel, uint32_t tail);

// True for CJK ideographs, Hangul and kana: the characters drawn double width.
bool is_wide_char(char32_t c);

// Byte-wise comparison (code-point order for UTF-8); a proper prefix sorts first.
int utf8_compare(std::string_view a, std::string_view b);

// --- Helpers shared by several layers ---

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values
// past U+10FFFF).
bool utf8_is_valid(std::string_view s);

// Valid UTF-8 stays unchanged; each malformed sequence becomes U+FFFD.
std::string utf8_sanitize(std::string_view s);

// The largest offset <= `offset` that does not fall inside a multi-byte character
// (continuation bytes are stepped over backwards, at most three). Used to cut text and
// to move edit positions to a character start.
size_t utf8_floor_boundary(std::string_view s, size_t offset);

// The part of `s` shown when a display keeps at most its first `max_bytes` bytes: it ends
// at the character start at or below `max_bytes`, and it begins at the first character
// start (a text taken at a byte position of a longer one may begin inside a character,
// whose remaining continuation bytes, at most three, are left out). Never splits a
// character, so valid UTF-8 in gives valid UTF-8 out.
std::string_view utf8_display_cut(std::string_view s, size_t max_bytes);

// The byte with an ASCII capital lowered; every other byte unchanged, whatever the process
// locale.
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A copy with the ASCII capitals lowered and every other byte unchanged.
std::string ascii_lowercase(std::string_view s);

// Hex digits by value, in the two cases the system writes.
inline constexpr char kHexUpper[] = "0123456789ABCDEF";
inline constexpr char kHexLower[] = "0123456789abcdef";

// Appends the byte as two hex digits taken from `digits` (kHexUpper or kHexLower).
inline void append_hex_byte(std::string& out, uint8_t byte, const char* digits = kHexUpper) {
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

// 0..15 for a hex digit in either case, -1 for any other byte.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace tivra
