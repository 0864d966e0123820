#include "ai/json_scan.h"

#include "core/text.h"

namespace tivra {

namespace {

// The code unit of the four hex digits at text[at], or -1.
long code_unit_at(std::string_view text, size_t at) {
    // Testing at > size first keeps size - at from wrapping.
    if (at > text.size() || text.size() - at < 4) return -1;
    long unit = 0;
    for (size_t k = 0; k < 4; ++k) {
        const int digit = hex_digit_value(text[at + k]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

}  // namespace

size_t append_unicode_escape(std::string_view text, size_t u_at, std::string& out) {
    const long unit = code_unit_at(text, u_at + 1);
    if (unit < 0) return u_at;
    size_t next = u_at + 5;
    char32_t cp = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF && next + 1 < text.size() && text[next] == '\\' &&
        text[next + 1] == 'u') {
        const long low = code_unit_at(text, next + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
            next += 6;
        }
    }
    // A lone surrogate has no UTF-8 form, so it becomes U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    utf8_encode(cp, out);
    return next;
}

std::string decode_json_string(std::string_view text, size_t first, JsonLineEscapes escapes) {
    const bool return_and_tab = escapes == JsonLineEscapes::NewlineReturnTab;
    std::string out;
    size_t i = first;
    while (i < text.size() && text[i] != '"') {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i++];
            continue;
        }
        const char escaped = text[i + 1];
        if (escaped == 'u') {
            // An unchanged return means no four hex digits; control falls through, so the 'u' is
            // output like any other escaped byte.
            const size_t next = append_unicode_escape(text, i + 1, out);
            if (next != i + 1) {
                i = next;
                continue;
            }
        }
        if (escaped == 'n') {
            out += '\n';
        } else if (return_and_tab && escaped == 'r') {
            out += '\r';
        } else if (return_and_tab && escaped == 't') {
            out += '\t';
        } else {
            out += escaped;  // \" \\ and every other escaped byte stand for themselves
        }
        i += 2;
    }
    return out;
}

}  // namespace tivra
