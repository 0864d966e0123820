// Writing JSON by string building: the one escaper every JSON writer of the system uses.
#pragma once

#include <string>
#include <string_view>

namespace tivra {

// What becomes of bytes below 0x20 other than TAB, LF and CR.
enum class JsonControlBytes {
    Escape,  // written as \u00xx
    Drop,    // left out (the embedding service's request format)
};

// Appends `text` as the inside of a JSON string value: TAB, LF, CR, '"' and '\' as their
// two-character escapes, other bytes below 0x20 as `control` says, everything else (UTF-8
// included) unchanged. Callers that must emit valid UTF-8 sanitize the text first.
void append_json_escaped(std::string& out, std::string_view text,
                         JsonControlBytes control = JsonControlBytes::Escape);

}  // namespace tivra
