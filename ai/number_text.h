// Locale-independent number text for request bodies and settings files. The process
// locale (set by Qt, or by whatever program loads the shared library) must never turn
// 0.7 into "0,7" or make "0.7" read as 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tivra {

// The float as the C locale's "%g" writes it: at most 6 significant digits, exponent
// form only for exponents below -4 or from 6 on, no trailing zeros (0.7 -> "0.7",
// 1 -> "1", 0.00001 -> "1e-05").
std::string format_float_g6(float value);

// The number at the start of `text` (leading white space and a sign allowed, trailing
// text ignored). No value when the text does not begin with a number or the number does
// not fit: above `max`, negative (other than -0), or not finite.
std::optional<uint64_t> parse_leading_unsigned(std::string_view text, uint64_t max);
std::optional<float> parse_leading_float(std::string_view text);

}  // namespace tivra
