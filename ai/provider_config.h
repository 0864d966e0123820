// The settings of one AI back-end and the factories that fill them with each kind's
// defaults. A ProviderConfig is a plain value: every provider keeps its own copy, and
// its field names are the keys of "ai_config.ini".
#pragma once

#include <cstdint>
#include <string>

namespace tivra {

// Stored as a plain number; values outside this list (read from a file) are served by
// the OpenAI-style provider.
enum class ProviderType : uint32_t {
    OpenAI = 0,
    Claude = 1,
    Gemini = 2,
    Ollama = 3,     // local model server, OpenAI-compatible
    Custom = 4,     // any OpenAI-compatible endpoint
    TinyLLaMA = 5,  // local llama.cpp server
};

struct ProviderConfig {
    uint32_t type = 0;     // a ProviderType value
    std::string name;      // display name
    std::string api_key;   // the plain key, in memory only; empty for local servers
    std::string endpoint;  // base URL; the provider appends its path
    std::string model;
    std::string system_prompt;
    float temperature = 0.7f;
    uint32_t max_tokens = 2048;
};

inline constexpr const char* kLongSystemPrompt =
    "You are a helpful writing assistant for a Korean word processor. Help with writing, editing, "
    "translation, and document analysis. Respond in the same language as the user's input.";
inline constexpr const char* kShortSystemPrompt =
    "You are a helpful writing assistant for a Korean word processor.";
inline constexpr const char* kLocalSystemPrompt = "You are a helpful writing assistant.";

inline constexpr const char* kOpenAIEndpoint = "https://api.openai.com";
inline constexpr const char* kClaudeEndpoint = "https://api.anthropic.com";
inline constexpr const char* kGeminiEndpoint = "https://generativelanguage.googleapis.com";

ProviderConfig make_openai_config(const std::string& api_key, const std::string& model);
ProviderConfig make_claude_config(const std::string& api_key, const std::string& model);
ProviderConfig make_gemini_config(const std::string& api_key, const std::string& model);
ProviderConfig make_ollama_config(const std::string& model, const std::string& endpoint);
ProviderConfig make_custom_config(const std::string& name, const std::string& endpoint,
                                  const std::string& api_key, const std::string& model);
// The display name is the model path's last component ("TinyLLaMA" when the path is
// empty); the model sent to the server is the whole path.
ProviderConfig make_tinyllama_config(const std::string& model_path, const std::string& endpoint);

}  // namespace tivra
