// The wire formats of the AI services: request bodies built by concatenation and replies
// read by a forward scan for one key. There is deliberately no JSON parser: a provider
// needs exactly one string from each reply.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider_config.h"

namespace tivra {

struct ChatMessage {
    std::string role;  // "user" from every caller; the Claude format treats "system" apart
    std::string content;
};

struct AIResponse {
    std::string content;  // the reply text; empty on failure
    std::string model;    // the configured model of the provider that answered; empty when HTTP failed
    std::string error;    // empty on success
    bool ok() const { return error.empty(); }
};

// One request a provider sends: a POST of `body` to `url` with `headers` (the HTTP
// client adds "Content-Type: application/json").
struct ProviderRequest {
    std::string url;
    std::string body;
    std::map<std::string, std::string> headers;
};

// Escapes a JSON string value: TAB, LF, CR, '"' and '\' as their two-character escapes,
// every other byte below 0x20 as \u00xx, everything else (UTF-8 included) unchanged.
std::string json_escape_basic(std::string_view text);

// The string value of the first occurrence of "key" in `json`: the scan goes to the next
// ':' after the key and takes the string that follows it. "" when the key is missing or
// its value is not a string. Escapes \" \\ \n \r \t and \uXXXX (surrogate pairs joined,
// a lone surrogate becomes U+FFFD) are decoded; a backslash before any other byte stands
// for that byte. A string never closed runs to the end of the text.
std::string json_extract_string(std::string_view json, std::string_view key);
// The same scan, telling a missing or non-string value (nothing) from an empty string ("").
std::optional<std::string> json_find_string(std::string_view json, std::string_view key);

// OpenAI chat-completions format (also Ollama, llama.cpp and custom endpoints).
ProviderRequest build_openai_request(const ProviderConfig& config, const std::vector<ChatMessage>& messages);
// Anthropic messages format.
ProviderRequest build_claude_request(const ProviderConfig& config, const std::vector<ChatMessage>& messages);
// Gemini generateContent format; the key goes in a header, never in the URL.
ProviderRequest build_gemini_request(const ProviderConfig& config, const std::vector<ChatMessage>& messages);

// The reply rule shared by all providers: a failed HTTP exchange gives
// "HTTP error: " + error + "\n" + body; otherwise the content is the string under
// `reply_key`, and an empty one gives "Could not parse response: " + the first 500 bytes.
AIResponse read_provider_reply(bool http_ok, const std::string& http_error, const std::string& body,
                               std::string_view reply_key, const std::string& model);

}  // namespace tivra
