/*
 * Binds each provider class to its request builder and reply key, so every chat takes one shared
 * path. WireProvider::send builds a ProviderRequest from the stored config, posts it with the
 * member HttpClient, and passes the outcome to read_provider_reply. create_provider chooses the
 * class from the config's numeric type.
 */
#include "ai/ai_provider.h"

namespace tivra {

WireProvider::WireProvider(const ProviderConfig& config, RequestBuilder build, const char* reply_key)
    : config_(config), build_(build), reply_key_(reply_key) {
    // Set only here; send is const and never changes the client afterwards.
    http_.set_timeout(kProviderTimeoutMs);
}

AIResponse WireProvider::send(const std::vector<ChatMessage>& messages) const {
    const ProviderRequest request = build_(config_, messages);
    const HttpResponse reply = http_.post_json(request.url, request.body, request.headers);
    return read_provider_reply(reply.ok(), reply.error, reply.body, reply_key_, config_.model);
}

OpenAIProvider::OpenAIProvider(const ProviderConfig& config)
    : WireProvider(config, &build_openai_request, "content") {}

ClaudeProvider::ClaudeProvider(const ProviderConfig& config)
    : WireProvider(config, &build_claude_request, "text") {}

GeminiProvider::GeminiProvider(const ProviderConfig& config)
    : WireProvider(config, &build_gemini_request, "text") {}

std::unique_ptr<AIProvider> create_provider(const ProviderConfig& config) {
    // Values other than 1 and 2, Ollama, Custom and TinyLLaMA included, fall to the OpenAI-style
    // provider.
    switch (static_cast<ProviderType>(config.type)) {
        case ProviderType::Claude:
            return std::make_unique<ClaudeProvider>(config);
        case ProviderType::Gemini:
            return std::make_unique<GeminiProvider>(config);
        default:
            return std::make_unique<OpenAIProvider>(config);
    }
}

}  // namespace tivra
