/*
 * Checks that each provider factory fills a ProviderConfig with its kind's numeric type, name,
 * key, endpoint, model, system prompt, 0.7 temperature and token limit. It also checks that the
 * three public endpoint constants are https URLs with no path. The name is the kind's label
 * followed by the model, with two exceptions. The custom kind keeps the name it was given. The
 * tinyllama kind uses only the file name of the model path, split at either slash kind, or repeats
 * its label when the model is empty.
 */
#include "ai/provider_config.h"

#include <gtest/gtest.h>

namespace tivra {
namespace {

TEST(ProviderFactories, FillEachKindWithItsDefaults) {
    struct Case {
        ProviderConfig config;
        uint32_t type;
        std::string name, api_key, endpoint, model, system_prompt;
        uint32_t max_tokens;
    } cases[] = {
        {make_openai_config("k1", "gpt-4o-mini"), 0, "OpenAI gpt-4o-mini", "k1", kOpenAIEndpoint,
         "gpt-4o-mini", kLongSystemPrompt, 2048},
        {make_claude_config("k2", "c-model"), 1, "Claude c-model", "k2", kClaudeEndpoint, "c-model",
         kLongSystemPrompt, 2048},
        {make_gemini_config("k3", "g-model"), 2, "Gemini g-model", "k3", kGeminiEndpoint, "g-model",
         kShortSystemPrompt, 2048},
        {make_ollama_config("llama3.2", "http://127.0.0.1:11434"), 3, "Ollama llama3.2", "",
         "http://127.0.0.1:11434", "llama3.2", "You are a helpful writing assistant.", 2048},
        {make_custom_config("Mine", "http://h:1", "k4", "m"), 4, "Mine", "k4", "http://h:1", "m", "", 2048},
        {make_tinyllama_config("", "http://127.0.0.1:8080"), 5, "TinyLLaMA TinyLLaMA", "",
         "http://127.0.0.1:8080", "", "You are a helpful writing assistant.", 512},
        {make_tinyllama_config("/m/tiny.gguf", "e"), 5, "TinyLLaMA tiny.gguf", "", "e", "/m/tiny.gguf",
         "You are a helpful writing assistant.", 512},
        {make_tinyllama_config("C:\\m\\t.gguf", "e"), 5, "TinyLLaMA t.gguf", "", "e", "C:\\m\\t.gguf",
         "You are a helpful writing assistant.", 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.config.type, c.type);
        EXPECT_EQ(c.config.name, c.name);
        EXPECT_EQ(c.config.api_key, c.api_key);
        EXPECT_EQ(c.config.endpoint, c.endpoint);
        EXPECT_EQ(c.config.model, c.model);
        EXPECT_EQ(c.config.system_prompt, c.system_prompt);
        // Temperature is compared exactly because every factory stores the same 0.7f.
        EXPECT_EQ(c.config.temperature, 0.7f);
        EXPECT_EQ(c.config.max_tokens, c.max_tokens);
    }
    // The public services are reached over https only, at a bare host.
    for (const char* endpoint : {kOpenAIEndpoint, kClaudeEndpoint, kGeminiEndpoint}) {
        const std::string e = endpoint;
        EXPECT_EQ(e.rfind("https://", 0), 0u) << e;
        EXPECT_EQ(e.find('/', 8), std::string::npos) << e;
    }
}

}  // namespace
}  // namespace tivra
