/*
 * Pins down the number text helpers with tables of inputs and expected results. Float formatting
 * must match %g with six significant digits. The two parsers take a leading number, ignore what
 * follows it, and refuse any number that does not fit.
 */
#include "ai/number_text.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tivra {
namespace {

// %g switches to exponent form below an exponent of -4: 0.0001 stays fixed while 1e-05 does not.
// Above six digits it also switches and rounds, so 123456 stays but 1234567 becomes 1.23457e+06.
TEST(FormatFloatG6, WritesLikeTheCLocalesPercentG) {
    struct Case {
        float value;
        const char* text;
    } cases[] = {
        {0.7f, "0.7"},
        {1.0f, "1"},
        {0.05f, "0.05"},
        {0.00001f, "1e-05"},
        {2.5f, "2.5"},
        {0.0f, "0"},
        {-0.3f, "-0.3"},
        {123456.f, "123456"},
        {1234567.f, "1.23457e+06"},
        {0.0001f, "0.0001"},
        {1.0f / 3, "0.333333"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float_g6(c.value), c.text) << c.text;
}

// Leading whitespace and one sign are accepted and the digit run stops at the first other
// character, so "0x10" gives 0. A value above max gives nullopt, and so does any negative value
// except "-0".
TEST(ParseLeadingUnsigned, TakesLeadingDigitsAndRefusesWhatDoesNotFit) {
    struct Case {
        const char* text;
        uint64_t max;
        std::optional<uint64_t> value;
    } cases[] = {
        {"100", UINT32_MAX, 100},
        {"100abc", UINT32_MAX, 100},
        {"  \t7", UINT32_MAX, 7},
        {"+3", UINT32_MAX, 3},
        {"-0", UINT32_MAX, 0},
        {"4294967295", UINT32_MAX, 4294967295u},
        {"4294967296", UINT32_MAX, std::nullopt},
        {"99999999999999999999999", UINT64_MAX, std::nullopt},
        {"-1", UINT64_MAX, std::nullopt},
        {"abc", UINT32_MAX, std::nullopt},
        {"", UINT32_MAX, std::nullopt},
        {"+-1", UINT32_MAX, std::nullopt},
        {"0x10", UINT32_MAX, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_leading_unsigned(c.text, c.max), c.value) << c.text;
}

// Text after the number is ignored, but NaN, infinities and values past the float range such as
// 1e99 give nullopt, as does a doubled sign.
TEST(ParseLeadingFloat, TakesLeadingNumbersAndRefusesNonFiniteOnes) {
    struct Case {
        const char* text;
        std::optional<float> value;
    } cases[] = {
        {"0.7", 0.7f},
        {"1", 1.0f},
        {" -0.25x", -0.25f},
        {"+2e-1", 0.2f},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"nan", std::nullopt},
        {"-inf", std::nullopt},
        {"infinity", std::nullopt},
        {"1e99", std::nullopt},
        {"--1", std::nullopt},
        {".5", 0.5f},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_leading_float(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace tivra
