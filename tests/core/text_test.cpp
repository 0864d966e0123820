/*
 * Checks the text helpers against tables of expected results. The helpers covered are lenient
 * UTF-8 decoding and its length count, encoding at each sequence length, strict UTF-8/UTF-16
 * conversion, Hangul syllable arithmetic, wide-character ranges, byte-order comparison, boundary
 * flooring, ASCII lowercasing and display cuts. Most tests loop over a local array of Case structs
 * and print the input on failure. A seeded random test checks that conversion, validation and
 * sanitizing agree with one another.
 */
#include "core/text.h"

#include <gtest/gtest.h>

#include <random>

namespace tivra {
namespace {

using CPs = std::vector<char32_t>;

// The decoder does not check continuation bytes. Only their low six bits are taken, so
// "\xE1\x84\x41" gives (0x1<<12)|(0x04<<6)|0x01 = 0x1101. A sequence cut short becomes one U+FFFD,
// and overlong or surrogate forms come back as computed.
TEST(Utf8Decoder, LenientRulesForEachKindOfInput) {
    struct Case {
        std::string in;
        CPs out;
    } cases[] = {
        {"", {}},
        {"A", {U'A'}},
        {"\xED\x95\x9C\xEA\xB8\x80", {0xD55C, 0xAE00}},
        {"\xF0\x9F\x98\x80", {0x1F600}},
        {"\xE1\x84", {0xFFFD}},        // cut short: one U+FFFD, rest consumed
        {"\xE1\x84\x41", {0x1101}},    // 0x41 taken for its low six bits
        {"\xC3", {0xFFFD}},            // two-byte lead at the end
        {"\xC3\x41", {0xC1}},          // not checked for being a continuation byte
        {"\x80\x41", {0xFFFD, U'A'}},  // stray continuation byte
        {"\xFF", {0xFFFD}},
        {"\xF8\x41", {0xFFFD, U'A'}},
        {"\xC0\x80", {0}},           // overlong returned as computed
        {"\xED\xA0\x80", {0xD800}},  // surrogate returned as computed
        {"\xF0\x9F\x98", {0xFFFD}},  // four-byte lead cut short
        {"a\xF4\x90\x80\x80", {U'a', 0x110000}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_to_codepoints(c.in), c.out) << testing::PrintToString(c.in);
        // utf8_length must count exactly the code points the decoder yields, including each
        // U+FFFD.
        EXPECT_EQ(utf8_length(c.in), c.out.size()) << testing::PrintToString(c.in);
    }
}

// "\xC0\x80" also decodes to 0, so callers must detect the end by comparing the pointer with the
// end, not by the zero result.
TEST(Utf8Decoder, ReturnsZeroAtTheEndWithoutMoving) {
    const char* s = "x";
    const char* p = s + 1;
    EXPECT_EQ(utf8_decode_next(p, s + 1), 0u);
    EXPECT_EQ(p, s + 1);
}

// Each case starts the output as "x", so utf8_encode must append rather than overwrite. Values
// above 0x10FFFF append nothing, while surrogates are still encoded as three bytes.
TEST(Utf8Encoder, EncodesEachLengthAndDropsOutOfRange) {
    struct Case {
        char32_t cp;
        std::string bytes;
    } cases[] = {
        {0x41, "A"},
        {0xE9, "\xC3\xA9"},
        {0xD55C, "\xED\x95\x9C"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, "\xED\xA0\x80"},
        {0x110000, ""},
    };
    for (const auto& c : cases) {
        std::string out = "x";
        utf8_encode(c.cp, out);
        EXPECT_EQ(out, "x" + c.bytes) << std::hex << uint32_t(c.cp);
    }
    // The out-of-range code point in the middle is dropped and the ones around it are kept.
    EXPECT_EQ(codepoints_to_utf8({0xD55C, 0x110000, U'!'}), "\xED\x95\x9C!");
}

// Unlike utf8_to_codepoints, this conversion is strict. An overlong or surrogate sequence gives
// one U+FFFD per byte, while a truncated lead with its continuations gives a single one. A
// non-continuation byte after a lead is kept as itself.
TEST(Utf16Conversion, MalformedInputBecomesReplacementCharacters) {
    struct Case {
        std::string utf8;
        std::u16string wide;
    } cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"\xED\x95\x9C\xEA\xB8\x80", u"\uD55C\uAE00"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xE1\x84", u"\uFFFD"},       // truncated sequence: one replacement
        {"\xE1\x84\x41", u"\uFFFDA"},  // the ASCII byte is kept
        {"\x80\x80", u"\uFFFD\uFFFD"},
        {"\xC0\x80", u"\uFFFD\uFFFD"},            // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_to_wide(c.utf8), c.wide) << testing::PrintToString(c.utf8);

    EXPECT_EQ(wide_to_utf8(u""), "");
    // An unpaired surrogate in either position becomes U+FFFD (EF BF BD), and the unit after it is
    // converted normally.
    EXPECT_EQ(wide_to_utf8(std::u16string(1, char16_t(0xD83D))), "\xEF\xBF\xBD");
    EXPECT_EQ(wide_to_utf8(std::u16string{char16_t(0xDE00), u'a'}),
              "\xEF\xBF\xBD"
              "a");
    EXPECT_EQ(wide_to_utf8(std::u16string{char16_t(0xD83D), u'a', char16_t(0xDE00)}),
              "\xEF\xBF\xBD"
              "a"
              "\xEF\xBF\xBD");
    EXPECT_EQ(wide_to_utf8(u"\U0001F600\uD55C"), "\xF0\x9F\x98\x80\xED\x95\x9C");
}

// The fixed seed makes every run draw the same 2000 rounds.
TEST(Utf16Conversion, RandomValidTextRoundTripsAndRandomBytesGiveValidText) {
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> pick(0, 4);
    for (int round = 0; round < 2000; ++round) {
        CPs cps;
        for (int i = 0; i < 20; ++i) {
            // The five classes are ASCII letters, Hangul syllables, four-byte symbols from
            // 0x1F300, two-byte values 0x80..0x7FF and three-byte values from 0xE000. None of them
            // is a surrogate, so every generated string must be valid.
            switch (pick(rng)) {
                case 0:
                    cps.push_back(U'a' + rng() % 26);
                    break;
                case 1:
                    cps.push_back(0xAC00 + rng() % 11172);
                    break;
                case 2:
                    cps.push_back(0x1F300 + rng() % 0x300);
                    break;
                case 3:
                    cps.push_back(0x80 + rng() % 0x780);
                    break;
                default:
                    cps.push_back(0xE000 + rng() % 0x1000);
                    break;
            }
        }
        const std::string utf8 = codepoints_to_utf8(cps);
        ASSERT_TRUE(utf8_is_valid(utf8));
        ASSERT_EQ(wide_to_utf8(utf8_to_wide(utf8)), utf8);
        ASSERT_EQ(utf8_sanitize(utf8), utf8);

        // Random bytes of length 0..23. Sanitizing them must match the UTF-16 round trip exactly,
        // so both follow the same replacement rules.
        std::string junk(rng() % 24, '\0');
        for (char& ch : junk) ch = static_cast<char>(rng());
        const std::string fixed = wide_to_utf8(utf8_to_wide(junk));
        ASSERT_TRUE(utf8_is_valid(fixed));
        ASSERT_EQ(utf8_sanitize(junk), fixed);
    }
}

// Walks all 11172 syllables; the two values just outside the block must be rejected.
TEST(Hangul, EverySyllableDecomposesAndComposesBack) {
    for (char32_t c = 0xAC00; c <= 0xD7A3; ++c) {
        ASSERT_TRUE(is_hangul_syllable(c));
        const HangulJamo j = decompose_hangul(c);
        ASSERT_EQ(compose_hangul(j.lead, j.vowel, j.tail), c);
    }
    EXPECT_FALSE(is_hangul_syllable(0xABFF));
    EXPECT_FALSE(is_hangul_syllable(0xD7A4));
}

TEST(Hangul, KnownValuesAndImpossibleCombinations) {
    // Worked example: 0xD55C-0xAC00 = 10588. 10588/588 = 18 gives lead 0x1100+18 = 0x1112, with
    // remainder 4. 4/28 = 0 gives vowel 0x1161, and 4%28 = 4 gives tail 0x11A7+4 = 0x11AB.
    const HangulJamo han = decompose_hangul(0xD55C);
    EXPECT_EQ(han.lead, 0x1112u);
    EXPECT_EQ(han.vowel, 0x1161u);
    EXPECT_EQ(han.tail, 0x11ABu);
    const HangulJamo ga = decompose_hangul(0xAC00);
    EXPECT_EQ(ga.lead, 0x1100u);
    EXPECT_EQ(ga.vowel, 0x1161u);
    EXPECT_EQ(ga.tail, 0u);
    const HangulJamo none = decompose_hangul(U'A');
    EXPECT_EQ(none.lead | none.vowel | none.tail, 0u);

    EXPECT_EQ(compose_hangul(0x1112, 0x1161, 0x11AB), char32_t(0xD55C));
    EXPECT_EQ(compose_hangul(0x1112, 0x1161, 0), char32_t(0xD558));
    // A tail of 0x11A7 is index zero, the same as passing no tail.
    EXPECT_EQ(compose_hangul(0x1112, 0x1161, 0x11A7), char32_t(0xD558));
    // Leads, vowels and tails past their counts (19, 21, 28) compose to 0 instead of landing in
    // another syllable.
    EXPECT_EQ(compose_hangul(0x1113, 0x1161, 0), char32_t(0));
    EXPECT_EQ(compose_hangul(0x10FF, 0x1161, 0), char32_t(0));  // below the base wraps
    EXPECT_EQ(compose_hangul(0x1100, 0x1176, 0), char32_t(0));
    EXPECT_EQ(compose_hangul(0x1100, 0x1161, 0x11C3), char32_t(0));
}

// 0xD7A4..0xD7AF count as wide although they are past the last syllable, while 0xFF01 and 0x1F600
// do not.
TEST(WideChar, RangeEdges) {
    struct Case {
        char32_t c;
        bool wide;
    } cases[] = {
        {0x4E00, true},  {0x9FFF, true},  {0xA000, false},  {0x3400, true},  {0x4DBF, true}, {0x4DC0, false},
        {0x20000, true}, {0x2A6DF, true}, {0x2A6E0, false}, {0xF900, true},  {0xFAFF, true}, {0xFB00, false},
        {0xAC00, true},  {0xD7A4, true},  {0xD7AF, true},   {0xD7B0, false}, {0x1100, true}, {0x11FF, true},
        {0x1200, false}, {0x3130, true},  {0x318F, true},   {0x3190, false}, {0x3040, true}, {0x3041, true},
        {0x30FF, true},  {0x3100, false}, {0x00E9, false},  {0xFF01, false}, {U'A', false},  {0x1F600, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_wide_char(c.c), c.wide) << std::hex << uint32_t(c.c);
}

// Comparison is by unsigned bytes, then by length, so UTF-8 text sorts after ASCII.
TEST(Utf8Compare, ByteOrderThenShorterFirst) {
    struct Case {
        std::string a, b;
        int sign;
    } cases[] = {
        {"ab", "abc", -1},        {"b", "ab", 1},       {"", "", 0}, {"", "a", -1},
        {"abc", "abc", 0},        {"\x7F", "\x80", -1},  // bytes compare unsigned
        {"\xEA\xB0\x80", "z", 1},                        // Hangul after ASCII
    };
    for (const auto& c : cases) {
        const int r = utf8_compare(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    // The loop checks only the sign, but a proper prefix must return exactly -1.
    EXPECT_EQ(utf8_compare("ab", "abc"), -1);
}

TEST(Utf8Boundary, FloorStepsBackToTheCharacterStart) {
    const std::string s = "a\xED\x95\x9C\xF0\x9F\x98\x80z";  // a, U+D55C, U+1F600, z
    // Every offset inside a multi-byte character floors to its first byte, for example 5..7 to 4.
    // The offset equal to the size stays 9, and anything past it clamps to the size.
    const size_t expected[] = {0, 1, 1, 1, 4, 4, 4, 4, 8, 9};
    for (size_t i = 0; i <= s.size(); ++i) EXPECT_EQ(utf8_floor_boundary(s, i), expected[i]) << i;
    EXPECT_EQ(utf8_floor_boundary(s, 100), s.size());
}

}  // namespace
}  // namespace tivra

namespace tivra {
namespace {

TEST(AsciiLowercase, LowersOnlyAsciiCapitals) {
    EXPECT_EQ(ascii_lowercase("README.PDF"), "readme.pdf");
    // Only bytes 'A'..'Z' change. The neighbours '@', '[', '`' and '{' and every byte of a
    // multi-byte character stay as they are.
    EXPECT_EQ(ascii_lowercase("\xC3\x84Z@[`{"), "\xC3\x84z@[`{");  // Ä stays, bytes around A..Z stay
    EXPECT_EQ(ascii_lowercase(""), "");
}

}  // namespace
}  // namespace tivra

namespace tivra {
namespace {

// Display cuts of Hangul text: "한글" is ED 95 9C EA B8 80.
TEST(Utf8DisplayCut, KeepsWholeCharactersAtBothEnds) {
    struct Case {
        std::string text;
        size_t max_bytes;
        std::string shown;
    };
    const std::string hangeul = "\xED\x95\x9C\xEA\xB8\x80";
    const Case cases[] = {
        {hangeul, 6, hangeul},                      // fits
        {hangeul, 100, hangeul},                    // shorter than the cut
        {hangeul, 5, "\xED\x95\x9C"},               // the cut falls inside the second character
        {hangeul, 2, ""},                           // inside the first one
        {"abc " + hangeul, 5, "abc "},              // the "fetch" case: ASCII, then a split syllable
        {hangeul.substr(1), 100, "\xEA\xB8\x80"},   // begins inside a character
        {hangeul.substr(2), 3, ""},                 // begins inside one and is cut inside the next
        {"\x80\x80\x80\x80z", 10, "\x80z"},         // at most three stray bytes are stepped over
        {"", 10, ""},
    };
    // Trace for "abc " plus hangeul with a limit of 5: the first five bytes end on a lead byte
    // that needs three bytes, so that partial character is dropped. The result is "abc ", and the
    // view must never exceed max_bytes.
    for (const Case& c : cases) {
        const std::string_view shown = utf8_display_cut(c.text, c.max_bytes);
        EXPECT_EQ(shown, c.shown) << c.text << " / " << c.max_bytes;
        EXPECT_LE(shown.size(), c.max_bytes);
    }
}

}  // namespace
}  // namespace tivra
