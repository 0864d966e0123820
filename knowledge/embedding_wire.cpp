/*
 * Builds the JSON body sent to the embedding service and reads the vectors back from its reply.
 * The request escapes each text and appends the configured batch size; the reply is scanned
 * forward from the "embeddings" key with a small number reader, so a malformed or short reply
 * still yields exactly the requested number of rows, zero-filled where rows are missing.
 */
#include "knowledge/embedding_wire.h"

#include <charconv>
#include <cmath>

#include "core/json_text.h"

namespace tivra {

std::string build_embedding_request(const std::vector<std::string>& texts, int32_t batch_size) {
    size_t reserve = 32;
    // A size hint only: 32 bytes for the framing and, per text, its bytes plus two quotes and a
    // comma; escapes can still make the body grow.
    for (const auto& t : texts) reserve += t.size() + 3;
    std::string body;
    body.reserve(reserve);
    body += "{\"texts\":[";
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) body += ',';
        body += '"';
        append_json_escaped(body, texts[i], JsonControlBytes::Drop);
        body += '"';
    }
    body += "],\"batch_size\":";
    body += std::to_string(batch_size);
    body += '}';
    return body;
}

namespace {

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads one number the way strtof does in the C locale (leading white space, an optional
// sign, digits with an optional point and exponent, inf and nan). Returns the position
// after it, or `at` when no number starts there.
size_t read_number(std::string_view s, size_t at, float& value) {
    size_t p = at;
    while (p < s.size() && is_c_space(s[p])) ++p;
    bool negative = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
        negative = s[p] == '-';
        ++p;
    }
    // A second sign, as in "+-1", is refused; the sign is taken here because from_chars does not
    // accept a leading '+'.
    if (p >= s.size() || s[p] == '+' || s[p] == '-') return at;
    float v = 0.0f;
    const auto [end, ec] = std::from_chars(s.data() + p, s.data() + s.size(), v, std::chars_format::general);
    if (end == s.data() + p) return at;
    // An out-of-range value such as 1e999, or inf or nan, still consumes its characters but is
    // stored as 0.
    if (ec != std::errc() || !std::isfinite(v)) v = 0.0f;
    value = negative ? -v : v;
    return static_cast<size_t>(end - s.data());
}

}  // namespace

std::vector<std::vector<float>> parse_embedding_reply(std::string_view body, size_t count) {
    std::vector<std::vector<float>> rows;
    const size_t key = body.find("\"embeddings\"");
    const size_t open = key == std::string_view::npos ? key : body.find("[[", key);
    if (open != std::string_view::npos) {
        // Starts at the inner '[' of "[[", so the first row is read at once.
        size_t i = open + 1;
        while (i < body.size() && rows.size() < count) {
            const char c = body[i];
            // A ']' between rows closes the outer array and ends the scan.
            if (c == ']') break;
            if (c != '[') {
                ++i;
                continue;
            }
            ++i;
            std::vector<float> row;
            while (i < body.size() && body[i] != ']') {
                if (body[i] == ',' || body[i] == ' ') {
                    ++i;
                    continue;
                }
                float v = 0.0f;
                const size_t next = read_number(body, i, v);
                // A byte no number starts at is skipped alone, so "[0.5,null,2]" gives the row
                // {0.5, 2}.
                if (next == i) {
                    ++i;
                } else {
                    row.push_back(v);
                    i = next;
                }
            }
            // A row cut off by the end of the body is not kept; zero rows fill its place below.
            if (i >= body.size()) break;
            rows.push_back(std::move(row));
            ++i;
        }
    }
    if (rows.size() > count) rows.resize(count);
    while (rows.size() < count) rows.emplace_back(kEmbeddingDimension, 0.0f);
    return rows;
}

}  // namespace tivra
