// Text at the library's boundary: strings handed to callers, UTF-16 arguments, and the
// JSON texts that the exports return.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider_config.h"
#include "knowledge/knowledge_index.h"

namespace tivra::library {

// A malloc'd copy of the bytes with a terminating NUL, owned by the caller and given back
// through tivra_free_string; NULL when memory runs out.
char* copy_to_c_string(std::string_view s) noexcept;

// The UTF-8 form of a NUL-terminated UTF-16 argument. No value for NULL or for a string
// holding an unpaired surrogate: such a path would otherwise name some other file.
std::optional<std::string> utf16_argument(const char16_t* text);

// A number as a standard text stream writes it by default, whatever the process locale:
// at most six significant digits, a full stop, no trailing zeros (0.5, 12.3457, 1e-07, 2).
// A value that is not finite is written 0, so the JSON stays valid.
std::string format_number_g6(double value);

// [{"score":S,"path":"P","text":"T"},...] with no spaces. The text is the first 200 bytes of
// the hit's text cut back to a character boundary, with CR dropped. Path and text are
// written as valid UTF-8 with every control byte escaped.
std::string results_to_json(const std::vector<KnowledgeHit>& hits);
std::string stats_to_json(const IndexStats& stats);
// [{"name":"N","model":"M","active":true|false},...]; keys are never written.
std::string providers_to_json(const std::vector<ProviderConfig>& configs, size_t active);
// {"error":"<text>"}
std::string error_json(std::string_view text);

// The text with every NUL byte replaced by U+FFFD, so a C caller sees all of it.
std::string replace_nul_bytes(std::string text);

}  // namespace tivra::library
