/*
 * Builds the HTTP requests for three chat wire formats and reads one string back from each reply,
 * with no JSON parser. Request bodies are joined text in which every string value goes through
 * json_escape_basic, numbers through format_float_g6 or to_string, and the chat history through
 * messages_array; read_provider_reply turns the HTTP outcome and a key scan by json_find_string
 * into an AIResponse.
 */
#include "ai/provider_wire.h"

#include "ai/json_scan.h"
#include "ai/number_text.h"
#include "core/json_text.h"

namespace tivra {

namespace {

// Caps how much of an unreadable reply body is copied into the parse error, so a huge reply still
// gives a short message.
constexpr size_t kParseErrorBodyBytes = 500;

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    out += json_escape_basic(text);
    out += '"';
}

// with_system puts the configured system prompt first as a "system" element; skip_system_role
// drops messages whose role is "system". Example: prompt "Be brief" and one user "hi", with
// with_system set, give [{"role":"system","content":"Be brief"},{"role":"user","content":"hi"}].
std::string messages_array(const ProviderConfig& config, const std::vector<ChatMessage>& messages,
                           bool with_system, bool skip_system_role) {
    std::string out = "[";
    bool first = true;
    auto element = [&](std::string_view role, std::string_view content) {
        if (!first) out += ',';
        first = false;
        out += "{\"role\":";
        append_json_string(out, role);
        out += ",\"content\":";
        append_json_string(out, content);
        out += '}';
    };
    if (with_system && !config.system_prompt.empty()) element("system", config.system_prompt);
    for (const auto& message : messages) {
        if (skip_system_role && message.role == "system") continue;
        element(message.role, message.content);
    }
    out += ']';
    return out;
}

// max_tokens is unsigned in the settings and goes out as that same number.
std::string tokens_text(uint32_t max_tokens) {
    return std::to_string(max_tokens);
}

}  // namespace

std::string json_escape_basic(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    append_json_escaped(out, text);
    return out;
}

std::string json_extract_string(std::string_view json, std::string_view key) {
    return json_find_string(json, key).value_or("");
}

// Takes the first quoted key anywhere in the text, whatever its nesting, then the next colon,
// skips blanks and needs a quote there. Example: in {"content": "hi"} the key is at 1, the colon
// at 10, the quote at 12, and decoding starts at 13.
std::optional<std::string> json_find_string(std::string_view json, std::string_view key) {
    std::string needle;
    needle.reserve(key.size() + 2);
    needle += '"';
    needle += key;
    needle += '"';
    const size_t at = json.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t colon = json.find(':', at + needle.size());
    if (colon == std::string_view::npos) return std::nullopt;
    size_t i = colon + 1;
    while (i < json.size() && (json[i] == ' ' || json[i] == '\t' || json[i] == '\r' || json[i] == '\n')) ++i;
    // A value that is not a string (null, a number, an object) has no text to give.
    if (i >= json.size() || json[i] != '"') return std::nullopt;
    return decode_json_string(json, i + 1, JsonLineEscapes::NewlineReturnTab);
}

ProviderRequest build_openai_request(const ProviderConfig& config, const std::vector<ChatMessage>& messages) {
    ProviderRequest request;
    request.url = config.endpoint + "/v1/chat/completions";
    request.body = "{\"model\":";
    append_json_string(request.body, config.model);
    request.body += ",\"messages\":" + messages_array(config, messages, true, false);
    request.body += ",\"temperature\":" + format_float_g6(config.temperature);
    request.body += ",\"max_tokens\":" + tokens_text(config.max_tokens) + "}";
    // With no key the header is left out, so a keyless endpoint gets no empty Bearer value.
    if (!config.api_key.empty()) request.headers["Authorization"] = "Bearer " + config.api_key;
    return request;
}

ProviderRequest build_claude_request(const ProviderConfig& config, const std::vector<ChatMessage>& messages) {
    ProviderRequest request;
    request.url = config.endpoint + "/v1/messages";
    request.body = "{\"model\":";
    append_json_string(request.body, config.model);
    // Each part ends with its own comma, so the optional system field can sit between max_tokens
    // and messages and the object never ends in a comma; the system prompt goes here at top level,
    // so messages_array neither adds it nor keeps "system" messages.
    request.body += ",\"max_tokens\":" + tokens_text(config.max_tokens) + ",";
    if (!config.system_prompt.empty()) {
        request.body += "\"system\":";
        append_json_string(request.body, config.system_prompt);
        request.body += ',';
    }
    request.body += "\"messages\":" + messages_array(config, messages, false, true) + "}";
    request.headers["x-api-key"] = config.api_key;
    request.headers["anthropic-version"] = "2023-06-01";
    return request;
}

ProviderRequest build_gemini_request(const ProviderConfig& config, const std::vector<ChatMessage>& messages) {
    ProviderRequest request;
    // The model name goes into the URL path as it stands. Each message becomes one text part of a
    // single contents entry; neither roles nor the system prompt are sent.
    request.url = config.endpoint + "/v1beta/models/" + config.model + ":generateContent";
    request.body = "{\"contents\":[{\"parts\":[";
    bool first = true;
    for (const auto& message : messages) {
        if (!first) request.body += ',';
        first = false;
        request.body += "{\"text\":";
        append_json_string(request.body, message.content);
        request.body += '}';
    }
    request.body += "]}],\"generationConfig\":{\"temperature\":" + format_float_g6(config.temperature);
    request.body += ",\"maxOutputTokens\":" + tokens_text(config.max_tokens) + "}}";
    request.headers["x-goog-api-key"] = config.api_key;
    return request;
}

AIResponse read_provider_reply(bool http_ok, const std::string& http_error, const std::string& body,
                               std::string_view reply_key, const std::string& model) {
    AIResponse response;
    // After an HTTP failure the model stays empty. A missing or empty reply string counts as
    // unparsed, and substr keeps at most 500 bytes, fewer when the body is shorter.
    if (!http_ok) {
        response.error = "HTTP error: " + http_error + "\n" + body;
        return response;
    }
    response.content = json_extract_string(body, reply_key);
    response.model = model;
    if (response.content.empty()) {
        response.error = "Could not parse response: " + body.substr(0, kParseErrorBodyBytes);
    }
    return response;
}

}  // namespace tivra
