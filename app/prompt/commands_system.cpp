// The provider, web, file and system prompt commands: web search and fetch, loading and
// listing files, adding, choosing and listing AI providers, the GPU and embedding-service
// status and start, and the search keys.
//
// All of them answer on the UI thread; "web", "fetch" and "gpu" wait there for the network
// or a child process (each with its own time limit).
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "ai/local_services.h"
#include "ai/number_text.h"
#include "ai/provider_manager.h"
#include "ai/web_tools.h"
#include "app/globals.h"
#include "app/prompt/commands.h"
#include "app/prompt/panel.h"
#include "app/prompt/ports.h"
#include "app/prompt/services.h"
#include "core/text.h"

namespace tivra {
namespace {

constexpr const char* kDefaultOpenAIModel = "gpt-4o-mini";
constexpr const char* kDefaultClaudeModel = "claude-sonnet-4-20250514";
constexpr const char* kDefaultGeminiModel = "gemini-2.0-flash";
constexpr const char* kDefaultOllamaModel = "llama3.2";

constexpr size_t kFetchShownBytes = 5000;
constexpr size_t kLoadShownBytes = 8000;
constexpr const char* kTruncatedMark = "\n\n... (truncated)";
constexpr int kWebResults = 5;

// nvidia-smi's first line: at most this many bytes, within this time.
constexpr size_t kGpuLineBytes = 511;
constexpr uint32_t kGpuQueryTimeoutMs = 5000;

// `text` split at its first space: the part before it and everything after it. Without a
// space, the whole text is the first part and `has_rest` is false.
struct FirstSpaceSplit {
    std::string first;
    std::string rest;
    bool has_rest = false;
};

FirstSpaceSplit split_at_first_space(const std::string& text) {
    const size_t space = text.find(' ');
    if (space == std::string::npos) return {text, {}, false};
    return {text.substr(0, space), text.substr(space + 1), true};
}

// Appends the configuration, makes it the active one, writes "ai_config.ini" and refills
// the provider box. Returns save_ai_config's line: "" when the file was written, else the
// warning that follows the command's own line (the provider stays added for this run).
std::string add_and_activate(ProviderConfig config) {
    g_ai_manager->add_provider(std::move(config));
    g_ai_manager->set_active(g_ai_manager->count() - 1);
    std::string save_failure = save_ai_config();
    refresh_provider_combo();
    return save_failure;
}

using KeyedFactory = ProviderConfig (*)(const std::string&, const std::string&);

// "add openai|claude|gemini <key> [model]": the model is everything after the first space
// (it may itself start with a space); without one the kind's default model applies.
void add_keyed_provider(PromptCommand& cmd, KeyedFactory make, const char* default_model, const char* label) {
    const FirstSpaceSplit split = split_at_first_space(cmd.arg);
    const std::string model = split.has_rest ? split.rest : default_model;
    const std::string save_failure = add_and_activate(make(split.first, model));
    cmd.out << "Added & activated " << label << ": " << model << "\n" << save_failure;
}

// `text` whole when it has at most `limit` bytes, else what fits in its first `limit`
// bytes without splitting a character, and the truncation mark.
std::string cut_bytes(const std::string& text, size_t limit) {
    return text.size() > limit ? std::string(utf8_display_cut(text, limit)) + kTruncatedMark : text;
}

bool ascii_starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// Whether `address` names a scheme other than http and https ("file:///etc/passwd",
// "ftp://host", "data:text/plain,x"). A "host:port" address is no scheme: its colon is
// followed by a digit.
bool names_other_scheme(const std::string& address) {
    if (ascii_starts_with_nocase(address, "http://") || ascii_starts_with_nocase(address, "https://")) return false;
    if (address.empty() || !std::isalpha(static_cast<unsigned char>(address[0]))) return false;
    for (size_t i = 1; i < address.size(); ++i) {
        const char c = address[i];
        if (c == ':') return !(i + 1 < address.size() && std::isdigit(static_cast<unsigned char>(address[i + 1])));
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

// The address with its http or https scheme in lower case, which the HTTP client expects.
std::string with_lower_scheme(std::string address) {
    const size_t colon = address.find(':');
    if (colon != std::string::npos && (ascii_starts_with_nocase(address, "http://") ||
                                       ascii_starts_with_nocase(address, "https://"))) {
        for (size_t i = 0; i < colon; ++i)
            address[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(address[i])));
    }
    return address;
}

std::string trim_field(std::string_view field) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!field.empty() && blank(field.front())) field.remove_prefix(1);
    while (!field.empty() && blank(field.back())) field.remove_suffix(1);
    return std::string(field);
}

size_t count_occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// nvidia-smi's line split at every comma, each field trimmed of spaces, tabs, CR and LF.
std::vector<std::string> split_gpu_fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t comma = line.find(',', start);
        fields.push_back(trim_field(std::string_view(line).substr(start, comma == std::string::npos ? comma : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return fields;
}

void write_gpu_line(std::ostream& out, const FirstLine& first) {
    switch (first.outcome) {
        case FirstLine::Outcome::CannotStart:
            out << "GPU: nvidia-smi not available\n\n";
            return;
        case FirstLine::Outcome::Failed:
            out << "GPU: Not detected (nvidia-smi failed)\n\n";
            return;
        case FirstLine::Outcome::Line:
            break;
    }
    const std::vector<std::string> f = split_gpu_fields(first.line);
    if (f.size() < 5) {
        out << "GPU: " << first.line << "\n";
        return;
    }
    out << "GPU: " << f[0] << "\n"
        << "VRAM: " << f[1] << " / " << f[2] << " MB\n"
        << "Usage: " << f[3] << "%\n"
        << "Temp: " << f[4] << " C\n\n";
}

}  // namespace

void run_web_command(PromptCommand& cmd) {
    const std::string& query = cmd.arg;
    cmd.out << "Searching web for: " << query << "\n\n";
    const std::vector<WebResult> results = g_web_search->search(query, kWebResults);
    int number = 1;
    for (const WebResult& r : results) {
        cmd.out << "[" << number++ << "] " << r.title << "\n";
        if (!r.url.empty()) cmd.out << "    " << r.url << "\n";
        cmd.out << "    " << r.snippet << "\n\n";
    }
}

void run_fetch_command(PromptCommand& cmd) {
    const std::string& address = cmd.arg;
    cmd.out << "Fetching: " << address << "\n\n";
    // Only web pages are fetched: any other scheme (file:, ftp:, ...) is refused before a
    // request is built, so the command can never read a local file or speak another protocol.
    if (names_other_scheme(address)) {
        cmd.out << "[Error fetching URL: only http and https addresses can be fetched]";
        return;
    }
    cmd.out << cut_bytes(g_web_search->fetch_url(with_lower_scheme(address)), kFetchShownBytes);
}

void run_load_command(PromptCommand& cmd) {
    const std::string& path = cmd.arg;
    if (!file_exists(path)) {
        cmd.out << "File not found: " << path << "\n";
        return;
    }
    // A folder, FIFO or device is not read and has no size to show: only the reason is written
    // (the read refuses it at once, without reading a byte).
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::path(path), ec)) {
        cmd.out << read_local_file(path, 0);
        return;
    }
    cmd.out << "File: " << path << " (" << file_size_or_zero(path) << " bytes)\n\n";
    // One byte more than is shown tells whether the file goes on; the rest is never read.
    cmd.out << cut_bytes(read_local_file(path, kLoadShownBytes + 1), kLoadShownBytes);
}

void run_ls_command(PromptCommand& cmd) {
    const std::string& path = cmd.arg;
    const std::vector<std::string> entries = list_directory(path);
    cmd.out << "Directory: " << path << " (" << entries.size() << " items)\n\n";
    for (const std::string& entry : entries) cmd.out << "  " << entry << "\n";
}

void run_add_openai_command(PromptCommand& cmd) {
    add_keyed_provider(cmd, make_openai_config, kDefaultOpenAIModel, "OpenAI");
}

void run_add_claude_command(PromptCommand& cmd) {
    add_keyed_provider(cmd, make_claude_config, kDefaultClaudeModel, "Claude");
}

void run_add_gemini_command(PromptCommand& cmd) {
    add_keyed_provider(cmd, make_gemini_config, kDefaultGeminiModel, "Gemini");
}

void run_add_ollama_command(PromptCommand& cmd) {
    const FirstSpaceSplit split = split_at_first_space(cmd.arg.empty() ? kDefaultOllamaModel : cmd.arg);
    const std::string address = split.has_rest ? split.rest : g_local_services.model_server;
    const std::string save_failure = add_and_activate(make_ollama_config(split.first, address));
    cmd.out << "Added & activated Ollama: " << split.first << " at " << address << "\n" << save_failure;
}

void run_add_tinyllama_command(PromptCommand& cmd) {
    const FirstSpaceSplit split = split_at_first_space(cmd.arg);
    const std::string address = split.has_rest ? split.rest : g_local_services.llama_cpp;
    const std::string save_failure = add_and_activate(make_tinyllama_config(split.first, address));
    cmd.out << "Added & activated TinyLLaMA at " << address << "\n"
            << save_failure << "Make sure llama-server is running:\n"
            << "  llama-server -m model.gguf --port 8080 -ngl 999\n";
}

void run_use_command(PromptCommand& cmd) {
    // An unsigned decimal number after optional white space; reading stops at the first
    // byte that is no digit ("1abc" is 1). A sign, no digits or overflow is no index.
    const std::string_view arg = cmd.arg;
    const size_t digits_at = arg.find_first_not_of(" \t\r\n\v\f");
    const bool unsigned_digit = digits_at != std::string_view::npos &&
                                std::isdigit(static_cast<unsigned char>(arg[digits_at]));
    const std::optional<uint64_t> index =
        unsigned_digit ? parse_leading_unsigned(arg.substr(digits_at), UINT64_MAX) : std::nullopt;
    if (!index || *index >= g_ai_manager->count()) {
        cmd.out << "Invalid provider index. Use 'providers' to list.\n";
        return;
    }
    g_ai_manager->set_active(static_cast<size_t>(*index));
    // Not saved, but the box must name the provider the next AI command goes to.
    refresh_provider_combo();
    const std::vector<ProviderConfig> configs = g_ai_manager->configs();
    cmd.out << "Switched to: " << configs.at(static_cast<size_t>(*index)).name << "\n";
}

void run_providers_command(PromptCommand& cmd) {
    const std::vector<ProviderConfig> configs = g_ai_manager->configs();
    if (configs.empty()) {
        cmd.out << "(No AI providers configured)\n";
        return;
    }
    const size_t active = g_ai_manager->active_index();
    for (size_t i = 0; i < configs.size(); ++i) {
        cmd.out << (i == active ? " [*] " : " [ ] ") << i << ": " << configs[i].name << " (" << configs[i].model
                << ")\n";
    }
}

void run_gpu_start_command(PromptCommand& cmd) {
    cmd.out << "Starting embedding server (CUDA)...\n";
    const ProcessStart started = start_embedding_service();
    if (!started.started) {
        cmd.out << "Failed to start (error " << started.error_number << ").\n"
                << "Run manually in a terminal:\n"
                << "  python3 \"" << embedding_service_script() << "\" --port " << embedding_service_port()
                << " --device cuda\n";
        return;
    }
    cmd.out << "Server starting on GPU (RTX A2000)...\n"
            << "  Model: " << kEmbeddingModelName << " (384-dim)\n"
            << "  Port: " << g_local_services.embedding_service << "\n\n"
            << "Wait ~10 seconds, then check: gpu\n";
}

void run_gpu_status_command(PromptCommand& cmd) {
    cmd.out << "=== GPU Status ===\n\n";
    write_gpu_line(cmd.out, prompt_ports().processes->read_first_line(
                                {"nvidia-smi",
                                 "--query-gpu=name,memory.used,memory.total,utilization.gpu,temperature.gpu",
                                 "--format=csv,noheader,nounits"},
                                kGpuLineBytes, kGpuQueryTimeoutMs));

    const std::string& embedding = g_local_services.embedding_service;
    const HttpResponse health = probe_embedding_service(embedding, kStatusProbeTimeoutMs);
    if (!health.ok()) {
        cmd.out << "Embedding Server: Not running\n"
                << "  Start: python3 tools/embedding_server/server.py\n\n";
    } else {
        cmd.out << "Embedding Server: Running (" << embedding << ")\n"
                << (health.body.find("cuda") != std::string::npos ? "  Device: CUDA (GPU accelerated)\n"
                                                                   : "  Device: CPU\n")
                << "\n";
    }

    const std::string& models = g_local_services.model_server;
    const HttpResponse tags = list_local_models(models, kStatusProbeTimeoutMs);
    if (!tags.ok()) {
        cmd.out << "Ollama: Not running\n\n";
    } else {
        cmd.out << "Ollama: Running (" << models << ")\n"
                << "  Models: " << count_occurrences(tags.body, "\"name\"") << " available\n\n";
    }

    const std::vector<ProviderConfig> configs = g_ai_manager->configs();
    const size_t active = g_ai_manager->active_index();
    if (active >= configs.size()) {
        cmd.out << "Active AI: None\n";
    } else {
        cmd.out << "Active AI: " << configs[active].name << " (" << configs[active].model << ")\n";
    }
}

void run_set_google_command(PromptCommand& cmd) {
    const FirstSpaceSplit split = split_at_first_space(cmd.arg);
    if (!split.has_rest) {
        cmd.out << "Usage: set google <api_key> <cx>\n";
        return;
    }
    g_web_search->set_google(split.first, split.rest);
    cmd.out << "Google Custom Search API configured.\n";
}

void run_set_bing_command(PromptCommand& cmd) {
    g_web_search->set_bing(cmd.arg);
    cmd.out << "Bing Search API configured.\n";
}

}  // namespace tivra
