// Small pieces shared by the reply scanners (providers, web search): there is no JSON
// parser, only forward scans that need to read hex digits and \uXXXX escapes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tivra {

// 0..15 for a hex digit in either case, -1 for any other byte.
int hex_digit_value(char c);

// Decodes the \uXXXX escape whose 'u' stands at text[u_at], appending UTF-8 to `out`. A high
// surrogate followed by an escaped low surrogate gives one code point; any other surrogate
// gives U+FFFD. Returns the index just past what was decoded, or `u_at` (appending nothing)
// when four hex digits do not follow.
size_t append_unicode_escape(std::string_view text, size_t u_at, std::string& out);

}  // namespace tivra
