/*
 * Fills a ProviderConfig for each back-end kind through one private helper, make_config, which
 * sets type, display name, key, endpoint, model and system prompt. Temperature and max_tokens keep
 * the struct defaults unless a factory changes them. Display names join the kind and the model,
 * except custom entries, which take the caller's name unchanged.
 */
#include "ai/provider_config.h"

namespace tivra {

namespace {

ProviderConfig make_config(ProviderType type, std::string name, std::string api_key, std::string endpoint,
                           std::string model, std::string system_prompt) {
    ProviderConfig config;
    config.type = static_cast<uint32_t>(type);
    config.name = std::move(name);
    config.api_key = std::move(api_key);
    config.endpoint = std::move(endpoint);
    config.model = std::move(model);
    config.system_prompt = std::move(system_prompt);
    return config;
}

}  // namespace

ProviderConfig make_openai_config(const std::string& api_key, const std::string& model) {
    return make_config(ProviderType::OpenAI, "OpenAI " + model, api_key, kOpenAIEndpoint, model,
                       kLongSystemPrompt);
}

ProviderConfig make_claude_config(const std::string& api_key, const std::string& model) {
    return make_config(ProviderType::Claude, "Claude " + model, api_key, kClaudeEndpoint, model,
                       kLongSystemPrompt);
}

ProviderConfig make_gemini_config(const std::string& api_key, const std::string& model) {
    return make_config(ProviderType::Gemini, "Gemini " + model, api_key, kGeminiEndpoint, model,
                       kShortSystemPrompt);
}

ProviderConfig make_ollama_config(const std::string& model, const std::string& endpoint) {
    // Local servers take no key, so api_key stays empty.
    return make_config(ProviderType::Ollama, "Ollama " + model, "", endpoint, model, kLocalSystemPrompt);
}

ProviderConfig make_custom_config(const std::string& name, const std::string& endpoint,
                                  const std::string& api_key, const std::string& model) {
    // Custom endpoints get no system prompt.
    return make_config(ProviderType::Custom, name, api_key, endpoint, model, "");
}

ProviderConfig make_tinyllama_config(const std::string& model_path, const std::string& endpoint) {
    std::string display = model_path.empty() ? "TinyLLaMA" : model_path;
    // Both separators count, so "C:\m\tiny.gguf" and "/m/tiny.gguf" both show as "TinyLLaMA
    // tiny.gguf".
    const size_t cut = display.find_last_of("/\\");
    if (cut != std::string::npos) display.erase(0, cut + 1);
    ProviderConfig config = make_config(ProviderType::TinyLLaMA, "TinyLLaMA " + display, "", endpoint,
                                        model_path, kLocalSystemPrompt);
    // The only factory here that changes max_tokens from the 2048 default.
    config.max_tokens = 512;
    return config;
}

}  // namespace tivra
