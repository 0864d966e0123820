// Small pieces shared by the reply scanners (providers, web search): there is no JSON
// parser, only forward scans that need to read hex digits and \uXXXX escapes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tivra {

// Decodes the \uXXXX escape whose 'u' stands at text[u_at], appending UTF-8 to `out`. A high
// surrogate followed by an escaped low surrogate gives one code point; any other surrogate
// gives U+FFFD. Returns the index just past what was decoded, or `u_at` (appending nothing)
// when four hex digits do not follow.
size_t append_unicode_escape(std::string_view text, size_t u_at, std::string& out);

// Which two-character escapes stand for a control byte: "\n" always; "\r" and "\t" only with
// NewlineReturnTab (the web search reader keeps those two as the bare letters).
enum class JsonLineEscapes { NewlineOnly, NewlineReturnTab };

// The text of a JSON string whose first byte is text[first] (just past the opening quote), up to
// the next unescaped quote or the end of the text. "\uXXXX" becomes UTF-8 as above; a 'u'
// without four hex digits and every other escaped byte stand for themselves; a backslash that
// ends the text is kept.
std::string decode_json_string(std::string_view text, size_t first, JsonLineEscapes escapes);

}  // namespace tivra
