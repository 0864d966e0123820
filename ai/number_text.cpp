/*
 * Formats and parses numbers with std::to_chars and std::from_chars, which ignore the process
 * locale. Both parsers first call skip_space_and_sign, which strips the white space and '+' that
 * from_chars would refuse.
 */
#include "ai/number_text.h"

#include <charconv>
#include <cmath>

namespace tivra {

namespace {

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Skips leading white space and one sign; `negative` tells which sign it was.
std::string_view skip_space_and_sign(std::string_view text, bool& negative) {
    size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) ++i;
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    return text.substr(i);
}

}  // namespace

std::string format_float_g6(float value) {
    char buffer[64];
    // Any float in general form with 6 significant digits fits in 64 bytes.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    return std::string(buffer, result.ptr);
}

std::optional<uint64_t> parse_leading_unsigned(std::string_view text, uint64_t max) {
    bool negative = false;
    const std::string_view digits = skip_space_and_sign(text, negative);
    uint64_t value = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
    if (result.ec != std::errc() || value > max) return std::nullopt;
    // The sign was stripped before from_chars, so "-0" passes as 0, "-5" is refused and "+7" gives
    // 7.
    if (negative && value != 0) return std::nullopt;
    return value;
}

std::optional<float> parse_leading_float(std::string_view text) {
    bool negative = false;
    const std::string_view number = skip_space_and_sign(text, negative);
    // from_chars takes no sign of its own beyond '-', so a second sign ("+-1") is refused here.
    if (!number.empty() && (number[0] == '+' || number[0] == '-')) return std::nullopt;
    float value = 0;
    const auto result =
        std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::general);
    // "1e99" overflows float and reports result_out_of_range, and "inf" or "nan" parse but fail
    // isfinite, so none of them gives a value.
    if (result.ec != std::errc() || !std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

}  // namespace tivra
