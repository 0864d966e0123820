/*
 * Appends text as JSON string content, copying each run of bytes that needs no escaping in one
 * append and then handling the single byte that ended the run.
 */
#include "core/json_text.h"
#include "core/text.h"

namespace tivra {

namespace {
bool needs_escape(unsigned char c) {
    // Only bytes below 0x20, the quote and the backslash are escaped; bytes 0x80 and up pass
    // through unchanged.
    return c < 0x20 || c == '"' || c == '\\';
}
}  // namespace

void append_json_escaped(std::string& out, std::string_view text, JsonControlBytes control) {
    size_t i = 0;
    while (i < text.size()) {
        // Copy the stretch that needs no escaping in one piece.
        size_t plain = i;
        while (plain < text.size() && !needs_escape(static_cast<unsigned char>(text[plain]))) ++plain;
        out.append(text.data() + i, plain - i);
        // Stops once the run reaches the end, so no byte past the text is examined.
        if (plain == text.size()) break;
        const auto c = static_cast<unsigned char>(text[plain]);
        switch (c) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (control == JsonControlBytes::Drop) break;
                out += "\\u00";
                append_hex_byte(out, c, kHexLower);
        }
        // Resumes after the handled byte, whether it was escaped or dropped.
        i = plain + 1;
    }
}

}  // namespace tivra
