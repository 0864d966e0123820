// The AI provider interface and its three implementations. A provider owns a copy of its
// configuration and an HttpClient with a 60 s timeout; `chat` turns messages into one
// HTTP POST and blocks until the reply is read. Providers keep no conversation state and
// never change after construction, so one provider may serve several threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ai/http_client.h"
#include "ai/provider_config.h"
#include "ai/provider_wire.h"

namespace tivra {

class AIProvider {
public:
    virtual ~AIProvider() = default;
    virtual AIResponse chat(const std::vector<ChatMessage>& messages) = 0;
    virtual std::string name() const = 0;   // display name
    virtual std::string model() const = 0;  // model name sent to the service
};

inline constexpr uint32_t kProviderTimeoutMs = 60000;

// Shared body of the three providers: one configuration, one client, one wire format.
class WireProvider : public AIProvider {
public:
    std::string name() const override { return config_.name; }
    std::string model() const override { return config_.model; }
    const ProviderConfig& config() const { return config_; }

protected:
    using RequestBuilder = ProviderRequest (*)(const ProviderConfig&, const std::vector<ChatMessage>&);
    WireProvider(const ProviderConfig& config, RequestBuilder build, const char* reply_key);
    AIResponse send(const std::vector<ChatMessage>& messages) const;

private:
    const ProviderConfig config_;
    HttpClient http_;
    RequestBuilder build_;
    const char* reply_key_;
};

// OpenAI chat-completions: also the local Ollama and llama.cpp servers and custom endpoints.
class OpenAIProvider : public WireProvider {
public:
    explicit OpenAIProvider(const ProviderConfig& config);
    AIResponse chat(const std::vector<ChatMessage>& messages) override { return send(messages); }
};

class ClaudeProvider : public WireProvider {
public:
    explicit ClaudeProvider(const ProviderConfig& config);
    AIResponse chat(const std::vector<ChatMessage>& messages) override { return send(messages); }
};

class GeminiProvider : public WireProvider {
public:
    explicit GeminiProvider(const ProviderConfig& config);
    AIResponse chat(const std::vector<ChatMessage>& messages) override { return send(messages); }
};

// The provider class for the configuration's type: Claude for 1, Gemini for 2, the
// OpenAI-style provider for every other value.
std::unique_ptr<AIProvider> create_provider(const ProviderConfig& config);

}  // namespace tivra
