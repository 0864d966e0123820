/*
 * Converts text between UTF-8, UTF-16 and code points, checks and repairs UTF-8, cuts it at
 * character boundaries, and handles Hangul syllables and display width. There are two decoders.
 * decode_strict keeps to the well-formed byte ranges and is behind UTF-16 conversion, validation
 * and sanitizing. utf8_decode_next reads only the lead byte's length and is behind counting and
 * code point lists. utf8_encode is the one encoder for every way back to UTF-8.
 */
#include "core/text.h"

#include <algorithm>
#include <cstring>

namespace tivra {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Strict decode of one well-formed code point at s[i]. Returns the number of bytes of
// the maximal subpart consumed; `cp` is U+FFFD when the sequence is malformed.
size_t decode_strict(std::string_view s, size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t need;
    char32_t value;
    // Only the second byte gets a narrowed range; later bytes need only be continuations. For E0
    // 80, 0x80 is below lo 0xA0, so one byte is consumed and the result is U+FFFD.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlongs
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // no overlongs
        if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        cp = kReplacement;
        return 1;
    }
    size_t used = 1;
    for (size_t k = 0; k < need; ++k) {
        // Input that ends mid-sequence consumes just the bytes already checked, so the caller's
        // next index is the end.
        if (i + used >= s.size()) {
            cp = kReplacement;
            return used;
        }
        const auto b = static_cast<unsigned char>(s[i + used]);
        const bool ok = k == 0 ? (b >= lo && b <= hi) : is_continuation(b);
        if (!ok) {
            cp = kReplacement;
            return used;
        }
        value = value << 6 | (b & 0x3F);
        ++used;
    }
    cp = value;
    return used;
}

}  // namespace

std::u16string utf8_to_wide(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        char32_t cp;
        i += decode_strict(utf8, i, cp);
        // Past the BMP a code point becomes a surrogate pair: U+1F600 is 0xF600 after the
        // subtraction, which gives 0x3D above the low ten bits and 0x200 below, so D83D DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string wide_to_utf8(std::u16string_view wide) {
    std::string out;
    out.reserve(wide.size() * 3);
    for (size_t i = 0; i < wide.size(); ++i) {
        char32_t cp = wide[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
            wide[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        utf8_encode(cp, out);
    }
    return out;
}

// Decodes by the lead byte's length alone, without checking continuation bytes, ranges or overlong
// forms, and returns 0 at the end. A two-byte lead with one byte left consumes just that byte,
// while a truncated three- or four-byte sequence consumes everything left.
char32_t utf8_decode_next(const char*& p, const char* end) {
    if (p >= end) return 0;
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const unsigned char b = u[0];
    const auto avail = static_cast<size_t>(end - p);
    if (b < 0x80) {
        p += 1;
        return b;
    }
    if ((b & 0xE0) == 0xC0) {
        if (avail < 2) {
            p += 1;
            return kReplacement;
        }
        p += 2;
        return char32_t(b & 0x1F) << 6 | (u[1] & 0x3F);
    }
    if ((b & 0xF0) == 0xE0) {
        if (avail < 3) {
            p = end;
            return kReplacement;
        }
        p += 3;
        return char32_t(b & 0x0F) << 12 | char32_t(u[1] & 0x3F) << 6 | (u[2] & 0x3F);
    }
    if ((b & 0xF8) == 0xF0) {
        if (avail < 4) {
            p = end;
            return kReplacement;
        }
        p += 4;
        return char32_t(b & 0x07) << 18 | char32_t(u[1] & 0x3F) << 12 | char32_t(u[2] & 0x3F) << 6 |
               (u[3] & 0x3F);
    }
    p += 1;
    return kReplacement;
}

// A code point at or above 0x110000 appends nothing; surrogate values are encoded like any other
// three-byte value.
void utf8_encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x110000) {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Counts by the lenient decoder, so a malformed byte may count as a code point of its own or take
// in the bytes after it.
size_t utf8_length(std::string_view utf8) {
    size_t n = 0;
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (p < end) {
        utf8_decode_next(p, end);
        ++n;
    }
    return n;
}

std::vector<char32_t> utf8_to_codepoints(std::string_view utf8) {
    std::vector<char32_t> cps;
    cps.reserve(utf8.size());
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (p < end) cps.push_back(utf8_decode_next(p, end));
    return cps;
}

std::string codepoints_to_utf8(const std::vector<char32_t>& cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t cp : cps) utf8_encode(cp, out);
    return out;
}

namespace {
// These are the Unicode Hangul syllable arithmetic: 19 leads by 21 vowels by 28 tail slots, where
// slot 0 means no tail, which gives 11172 syllables from U+AC00.
constexpr uint32_t kSyllableBase = 0xAC00;
constexpr uint32_t kLeadBase = 0x1100;
constexpr uint32_t kVowelBase = 0x1161;
constexpr uint32_t kTailBase = 0x11A7;
constexpr uint32_t kLeads = 19, kVowels = 21, kTails = 28;
constexpr uint32_t kPerLead = kVowels * kTails;  // 588
}  // namespace

bool is_hangul_syllable(char32_t c) {
    return c >= kSyllableBase && c < kSyllableBase + kLeads * kPerLead;
}

HangulJamo decompose_hangul(char32_t c) {
    HangulJamo j;
    if (!is_hangul_syllable(c)) return j;
    // U+AC01 gives s = 1, so lead 0x1100, vowel 0x1161 + (1 % 588) / 28 = 0x1161, and tail 0x11A7
    // + 1 = 0x11A8.
    const uint32_t s = c - kSyllableBase;
    j.lead = kLeadBase + s / kPerLead;
    j.vowel = kVowelBase + (s % kPerLead) / kTails;
    j.tail = s % kTails != 0 ? kTailBase + s % kTails : 0;
    return j;
}

char32_t compose_hangul(uint32_t lead, uint32_t vowel, uint32_t tail) {
    const uint32_t l = lead - kLeadBase;  // unsigned: below the base wraps to a large value
    const uint32_t v = vowel - kVowelBase;
    // A zero tail means none. (0x1100, 0x1161, 0x11A8) gives l 0, v 0, t 1, so 0xAC01, and any
    // part out of range returns 0.
    const uint32_t t = tail != 0 ? tail - kTailBase : 0;
    if (l < kLeads && v < kVowels && t < kTails) return kSyllableBase + (l * kVowels + v) * kTails + t;
    return 0;
}

bool is_wide_char(char32_t c) {
    struct Range {
        char32_t lo, hi;  // half-open
    };
    static constexpr Range kWide[] = {
        {0x4E00, 0xA000}, {0x3400, 0x4DC0}, {0x20000, 0x2A6E0}, {0xF900, 0xFB00},
        {0xAC00, 0xD7B0}, {0x1100, 0x1200}, {0x3130, 0x3190},   {0x3040, 0x3100},
    };
    // The ranges are half-open and are tested in no set order, so the table need not be sorted.
    return std::any_of(std::begin(kWide), std::end(kWide),
                       [c](const Range& r) { return c >= r.lo && c < r.hi; });
}

// UTF-8 byte order matches code point order, so memcmp orders by code point. The result is folded
// to -1, 0 or 1, and a shorter prefix sorts first.
int utf8_compare(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    if (n != 0) {
        const int c = std::memcmp(a.data(), b.data(), n);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool utf8_is_valid(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        const size_t used = decode_strict(s, i, cp);
        // decode_strict also yields U+FFFD for a literal, well-formed EF BF BD, which is the one
        // case that is not malformed input.
        if (cp == kReplacement && !(used == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) return false;
        i += used;
    }
    return true;
}

std::string utf8_sanitize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        const size_t used = decode_strict(s, i, cp);
        // Each maximal malformed subpart becomes one U+FFFD; well-formed sequences are copied byte
        // for byte.
        if (cp == kReplacement)
            utf8_encode(cp, out);
        else
            out.append(s.data() + i, used);
        i += used;
    }
    return out;
}

size_t utf8_floor_boundary(std::string_view s, size_t offset) {
    if (offset >= s.size()) return s.size();
    size_t i = offset;
    // Steps back over at most three continuation bytes, the most a well-formed sequence has. In 61
    // C3 A9 with offset 2, A9 steps back to C3 and 1 is returned; if it still lands on a
    // continuation, the offset is kept.
    for (int k = 0; k < 3 && i > 0 && is_continuation(static_cast<unsigned char>(s[i])); ++k) --i;
    return is_continuation(static_cast<unsigned char>(s[i])) ? offset : i;
}

std::string_view utf8_display_cut(std::string_view s, size_t max_bytes) {
    const size_t end = utf8_floor_boundary(s, max_bytes);
    size_t begin = 0;
    while (begin < end && begin < 3 && is_continuation(static_cast<unsigned char>(s[begin]))) ++begin;
    return s.substr(begin, end - begin);
}

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace tivra
