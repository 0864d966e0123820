#include "app/window/session.h"

#include <filesystem>
#include <system_error>

#include "ai/provider_manager.h"
#include "app/globals.h"
#include "app/prompt/panel.h"
#include "app/prompt/ports.h"
#include "knowledge/knowledge_index.h"
#include "platform/app_path.h"

namespace tivra {
namespace {

// The edit log this run last read; a session start that reads the same log again first
// writes this run's events to it.
std::string g_loaded_edit_log;

bool has_control_byte(const std::string& s) {
    for (const unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Step 2: the index file, unless a run is building the index right now (reloading
// would stop it and replace its chunks). A file that is there but cannot be loaded is not
// passed over in silence: the returned notice (empty when there is nothing to say) names
// the file and the reason, for the prompt panel. A missing file, or one of 100 bytes or
// less, is not loaded; nor is a FIFO, device or folder under the name.
std::string load_index_file() {
    if (g_knowledge_index->is_running()) return "";
    const std::string path = app_path("logs/index.vrlx");
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    std::string reason;
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return "";
        reason = ec.message();
    } else {
        if (!std::filesystem::is_regular_file(status)) return "";
        const std::uintmax_t size = std::filesystem::file_size(path, ec);
        if (ec) {
            reason = ec.message();
        } else {
            if (size <= 100) return "";
            Status loaded = g_knowledge_index->load_index(path);
            if (loaded) return "";
            reason = loaded.error().message;
        }
    }
    std::string notice = "[!] Could not load the knowledge index " + path + ": " + reason + "\n";
    if (!g_knowledge_index->has_index()) notice += "    The index is empty; 'index <path>' builds a new one.\n";
    return notice;
}

void write_transcript_header() {
    const std::tm now = prompt_ports().clock->local_now();
    char time_text[64];
    if (std::strftime(time_text, sizeof time_text, "%Y-%m-%d %H:%M:%S", &now) == 0) time_text[0] = '\0';
    std::string header = "\n========== Session: " + std::string(time_text) + " ==========\n";
    if (g_knowledge_index->has_index()) {
        const IndexStats stats = g_knowledge_index->get_stats();
        header += "[Auto-loaded] " + std::to_string(stats.total_files) + " files, " +
                  std::to_string(stats.total_chunks) + " chunks\n";
    }
    const std::vector<ProviderConfig> configs = g_ai_manager->configs();
    const size_t active = g_ai_manager->active_index();
    if (!configs.empty() && active < configs.size()) {
        header += "[AI] " + configs[active].name + " (" + configs[active].model + ")\n";
    }
    header += "\n";
    append_session_log(header);
}

// The model named in a model list when nothing is configured yet.
std::string first_model_choice(const std::string& models) {
    if (models.find("qwen2.5:7b") != std::string::npos) return "qwen2.5:7b";
    if (models.find("gemma3") != std::string::npos) return "gemma3:4b";
    if (models.find("mistral") != std::string::npos) return "mistral";
    return "llama3.2";
}

// Every value of a "name" key in the model list, in order.
std::vector<std::string> model_names(const std::string& models) {
    std::vector<std::string> names;
    size_t pos = 0;
    for (;;) {
        const size_t key = models.find("\"name\"", pos);
        if (key == std::string::npos) break;
        const size_t open = models.find('"', key + 6);
        if (open == std::string::npos) break;
        const size_t close = models.find('"', open + 1);
        if (close == std::string::npos) break;
        names.push_back(models.substr(open + 1, close - open - 1));
        pos = close + 1;
    }
    return names;
}

// Steps 11 and 12: the local model server's model list configures and chooses providers,
// and the server is started when providers are configured but it does not answer.
void probe_model_server() {
    const std::string& base = g_local_services.model_server;
    const HttpResponse reply = list_local_models(base, kStartupProbeTimeoutMs);
    if (g_ai_manager->count() == 0) {
        if (!reply.ok()) return;
        g_ai_manager->add_provider(make_ollama_config(first_model_choice(reply.body), base));
        g_ai_manager->save(g_ai_config_path);
        return;
    }
    const std::string models = reply.ok() ? reply.body : std::string();
    if (!reply.ok()) {
        // Nothing waits for the server; a failed start is ignored.
        prompt_ports().processes->start_detached({"ollama", "serve"}, "");
    }
    bool added = false;
    for (const std::string& name : model_names(models)) {
        if (name.empty() || has_control_byte(name)) continue;
        bool known = false;
        for (const ProviderConfig& config : g_ai_manager->configs()) known = known || config.model == name;
        if (known) continue;
        g_ai_manager->add_provider(make_ollama_config(name, base));
        added = true;
    }
    if (added) g_ai_manager->save(g_ai_config_path);

    const std::vector<ProviderConfig> configs = g_ai_manager->configs();
    for (size_t i = 0; i < configs.size(); ++i) {
        const bool ollama = configs[i].type == static_cast<uint32_t>(ProviderType::Ollama);
        if (!ollama || (!models.empty() && models.find(configs[i].model) != std::string::npos)) {
            g_ai_manager->set_active(i);
            break;
        }
    }
}

}  // namespace

Document make_new_document() {
    Document doc;
    doc.metadata().title = "Untitled";
    doc.metadata().language = "ko-KR";

    CharStyle normal;
    normal.name = "Normal";
    normal.font_family = "Malgun Gothic";
    normal.size_pt = 10.0f;
    doc.add_char_style(normal);

    CharStyle bold = normal;
    bold.name = "Bold";
    bold.bold = true;
    doc.add_char_style(bold);

    ParaStyle body;
    body.name = "Body";
    doc.add_para_style(body);

    PageStyle a4;
    a4.name = "A4";
    doc.add_page_style(a4);

    Paragraph* para = doc.add_paragraph(StructureType::Body, 1);
    Run run;
    run.style_id = 1;
    para->runs.push_back(run);
    return doc;
}

void init_session() {
    load_cmd_history();
    const std::string index_notice = load_index_file();
    write_transcript_header();
    if (!index_notice.empty()) post_prompt_notice(index_notice);

    g_document = make_new_document();
    const Section& section = g_document.section_at(0);
    g_cursor.set(Position{section.id, section.paragraphs.front().id, 0, 0});

    // A later session keeps the events of this run: they are written before the log is
    // read back (otherwise only the window's end would save them, and the reload drops them).
    const std::string log_path = edit_log_path();
    if (g_loaded_edit_log == log_path) g_edit_history.save_log(log_path);
    g_edit_history.clear();
    g_edit_history.load_log(log_path);
    g_loaded_edit_log = log_path;

    g_current_path.clear();
    g_current_file.reset();
    g_modified = false;
    g_find_hits.clear();
    g_find_index = -1;

    g_ai_config_path = app_path(AIProviderManager::kFileName);
    g_ai_manager->load(g_ai_config_path);
    probe_model_server();
    // The reload and the probe may have chosen another provider: the box (when the panel
    // is shown) must name the one the next AI command uses.
    refresh_provider_combo();
}

}  // namespace tivra
