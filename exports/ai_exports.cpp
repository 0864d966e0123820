// The AI provider, chat and text extraction exports. The provider list lives in memory
// only: nothing is read from or written to a settings file.
#include "ai/local_services.h"
#include "exports/library_state.h"
#include "exports/library_text.h"
#include "exports/tivra.h"
#include "knowledge/extract.h"

using namespace tivra;
using namespace tivra::library;

namespace {

// extract_text receives this as its limit for every path. The export adds no other bound of its
// own.
constexpr size_t kExtractLimit = 52428800;

// Turns a possibly null C string argument into a std::string, so a null pointer reads as the
// fallback. For example, a null model selects the kind's default model name.
std::string or_default(const char* text, const char* fallback) {
    return text != nullptr ? std::string(text) : std::string(fallback);
}

// Maps kinds 0 to 3 to a provider configuration built from the caller's key and model, or their
// defaults. Any other kind gives nothing, which tivra_ai_add turns into -1. Kind 3 ignores api_key
// and uses base_url, falling back to kDefaultModelServerBase. The other kinds ignore base_url.
std::optional<ProviderConfig> config_for(int kind, const char* api_key, const char* model, const char* base_url) {
    const std::string key = or_default(api_key, "");
    switch (kind) {
        case 0:
            return make_openai_config(key, or_default(model, "gpt-4o-mini"));
        case 1:
            return make_claude_config(key, or_default(model, "claude-sonnet-4-20250514"));
        case 2:
            return make_gemini_config(key, or_default(model, "gemini-2.0-flash"));
        case 3:
            return make_ollama_config(or_default(model, "qwen2.5:7b"), or_default(base_url, kDefaultModelServerBase));
        default:
            return std::nullopt;
    }
}

}  // namespace

// Appends the provider without any duplicate check and makes it active, because count() - 1 after
// the add is its index: with two providers already present, the new one becomes index 2. Both
// steps share one lock, so no other add can slip in between them. An exception gives -1 through
// guarded.
int tivra_ai_add(int kind, const char* api_key, const char* model, const char* base_url) {
    return guarded(-1, [&] {
        auto config = config_for(kind, api_key, model, base_url);
        if (!config) return -1;
        std::lock_guard lock(g_ai_mutex);
        g_ai_manager.add_provider(std::move(*config));
        g_ai_manager.set_active(g_ai_manager.count() - 1);
        return 0;
    });
}

int tivra_ai_count(void) {
    return guarded(0, [] {
        std::lock_guard lock(g_ai_mutex);
        return static_cast<int>(g_ai_manager.count());
    });
}

// Gives 0 both for an empty list and when the first provider is active. tivra_ai_count tells these
// apart.
int tivra_ai_active(void) {
    return guarded(0, [] {
        std::lock_guard lock(g_ai_mutex);
        return g_ai_manager.count() == 0 ? 0 : static_cast<int>(g_ai_manager.active_index());
    });
}

// Negative indices are dropped before locking. Any other index goes to set_active with no range
// check here.
void tivra_ai_set_active(int index) {
    guarded_void([&] {
        if (index < 0) return;
        std::lock_guard lock(g_ai_mutex);
        g_ai_manager.set_active(static_cast<size_t>(index));
    });
}

// Copies the list and the active index under the lock, then builds the JSON after releasing it.
char* tivra_ai_providers(void) {
    return guarded<char*>(nullptr, [] {
        std::vector<ProviderConfig> configs;
        size_t active = 0;
        {
            std::lock_guard lock(g_ai_mutex);
            configs = g_ai_manager.configs();
            active = g_ai_manager.active_index();
        }
        return copy_to_c_string(providers_to_json(configs, active));
    });
}

char* tivra_ai_chat(const char* message) {
    return guarded<char*>(nullptr, [&] {
        std::shared_ptr<AIProvider> provider;
        {
            std::lock_guard lock(g_ai_mutex);
            provider = g_ai_manager.active_provider();
        }
        // The provider is checked before the message, so a null message with no provider reports
        // "No AI provider".
        if (provider == nullptr) return copy_to_c_string(error_json("No AI provider"));
        if (message == nullptr) return copy_to_c_string(error_json("No message"));
        // The request runs outside the lock; the shared provider stays alive meanwhile.
        const AIResponse response = provider->chat({ChatMessage{"user", message}});
        // A successful reply is returned as the bare content text. Only failures are wrapped by
        // error_json.
        if (response.ok()) return copy_to_c_string(response.content);
        return copy_to_c_string(error_json(response.error));
    });
}

char* tivra_extract_text(const tivra_char16* path) {
    return guarded<char*>(nullptr, [&] {
        const auto utf8 = utf16_argument(path);
        // A null, unconvertible or empty path gives an empty string rather than null.
        if (!utf8 || utf8->empty()) return copy_to_c_string("");
        // Replacing NUL bytes keeps the returned C string from ending at the first one embedded in
        // the extracted text.
        return copy_to_c_string(replace_nul_bytes(extract_text(*utf8, kExtractLimit).text));
    });
}
