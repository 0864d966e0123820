// The index and knowledge-base prompt commands: starting, stopping, saving, loading and
// clearing the disk index, its statistics and progress (timer 9001), and the hybrid,
// vector, keyword and graph searches of the indexed knowledge.
//
// Indexing runs on the knowledge index's own thread; timer 9001 polls it every 10 s and,
// when the run has ended, reports it and saves the index file beside the program, also
// while the panel is hidden (the report is then shown when the panel is next opened); an
// "index" command that comes first does the same before anything else. "index clear" also
// removes that file. "kb" and "kbg" search on a prompt worker; "kbv" and "kbb" on the UI
// thread.
#include <mutex>

#include "ai/local_services.h"
#include "app/globals.h"
#include "app/prompt/commands.h"
#include "app/prompt/index_text.h"
#include "app/prompt/panel.h"
#include "app/prompt/ports.h"
#include "app/prompt/services.h"
#include "knowledge/knowledge_index.h"
#include "platform/app_path.h"
#include "platform/user_secret.h"

namespace tivra {
namespace {

constexpr int kIndexProgressPeriodMs = 10000;
constexpr int kKbPollMs = 100;
constexpr int kGraphPollMs = 200;
constexpr int32_t kTopHits = 10;
constexpr float kHybridAlpha = 0.6f;
constexpr int32_t kGraphChunks = 50000;

// The service start's wait: this many probes, each after a pause of kStartWaitMs.
constexpr int kStartProbes = 15;
constexpr uint32_t kStartWaitMs = 2000;

const char* const kIndexExcludes[] = {"$RECYCLE.BIN", ".git", "node_modules", "build_msvc", "__pycache__", ".vs"};

std::string index_file_path() {
    return app_path("logs/index.vrlx");
}

// The program's index, asking the configured embedding service in its searches (an index
// loaded from a file, or never run, would otherwise ask the default address).
std::shared_ptr<KnowledgeIndex> searchable_index() {
    g_knowledge_index->set_embedding_url(g_local_services.embedding_service);
    return g_knowledge_index;
}

// The white-space-separated words of `text`, in order.
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

IndexConfig index_config_for(const std::string& arg) {
    IndexConfig config;
    if (arg.empty()) {
        const std::string home = platform::user_home_folder();
        if (!home.empty()) config.paths.push_back(home);
    } else {
        config.paths = words_of(arg);
    }
    config.excludes.assign(std::begin(kIndexExcludes), std::end(kIndexExcludes));
    config.embedding_url = g_local_services.embedding_service;
    return config;
}

// The service start offered when the embedding service does not answer. Writes its lines;
// false when the user cancels indexing, `skip_embedding` set when indexing goes on without
// embeddings.
bool settle_embedding_service(PromptCommand& cmd, bool& skip_embedding) {
    const std::string& address = g_local_services.embedding_service;
    if (probe_embedding_service(address, kStatusProbeTimeoutMs).ok()) {
        cmd.out << "[GPU] Embedding server: OK (RTX A2000 CUDA)\n\n";
        return true;
    }
    const MessageAnswer answer = cmd.shell.dialogs().message_box(
        "Embedding Server Status",
        "GPU Embedding Server is not running.\n\n"
        "[Yes] Start server and index with GPU embeddings\n"
        "[No] Index without embeddings (text search only)\n"
        "[Cancel] Cancel indexing\n\n"
        "Server: " + address + "\nStart manually: python3 tools/embedding_server/server.py",
        MessageIcon::Question, MessageButtons::YesNoCancel);
    if (answer == MessageAnswer::No) {
        skip_embedding = true;
        cmd.out << "[!] Indexing without GPU embeddings.\n"
                << "    Text search will work, but semantic search won't.\n\n";
        return true;
    }
    if (answer != MessageAnswer::Yes) {
        cmd.out << "Indexing cancelled.\n";
        return false;
    }

    // A failed start is not reported by itself: the probes below then find nothing.
    start_embedding_service();
    cmd.out << "[GPU] Starting embedding server...\n"
            << "Waiting for server (up to 30 seconds)...\n";
    for (int probe = 0; probe < kStartProbes; ++probe) {
        prompt_ports().sleeper->sleep_ms(kStartWaitMs);
        if (probe_embedding_service(address, kServiceStartProbeTimeoutMs).ok()) {
            cmd.out << "[GPU] Server started successfully!\n\n";
            return true;
        }
    }
    const MessageAnswer go_on = cmd.shell.dialogs().message_box(
        "Server Start Failed",
        "Embedding server failed to start.\n\n"
        "Possible causes:\n"
        "- Python 3 not installed\n"
        "- PyTorch/sentence-transformers not installed\n"
        "- GPU driver issue\n\n"
        "Continue without GPU embeddings?",
        MessageIcon::Warning, MessageButtons::YesNo);
    if (go_on != MessageAnswer::Yes) {
        cmd.out << "Indexing cancelled.\n";
        return false;
    }
    skip_embedding = true;
    cmd.out << "[!] Proceeding without GPU embeddings.\n"
            << "    Text search will work, but semantic search won't.\n\n";
    return true;
}

void start_indexing(PromptCommand& cmd) {
    IndexConfig config = index_config_for(cmd.arg);
    if (!settle_embedding_service(cmd, config.skip_embedding)) return;

    cmd.out << "Starting disk indexing...\n"
            << "Scan paths:\n";
    for (const std::string& path : config.paths) cmd.out << "  " << path << "\n";
    cmd.out << "\nPhase 1: Scanning files\n"
            << "Phase 2: Extracting text & chunking\n"
            << (config.skip_embedding ? "Phase 3: Skipped (no embedding server)\n"
                                      : "Phase 3: Generating embeddings (GPU)\n")
            << "\nUse 'index' again to check progress.\n"
            << "Use 'index stop' to cancel.\n";
    g_knowledge_index->start(config, {});
    prompt_ports().timers->start(kIndexProgressTimer, kIndexProgressPeriodMs);
}

// A finished run's block, saving the index file first when the run made chunks.
std::string finished_run_block() {
    const IndexStats stats = g_knowledge_index->get_stats();
    std::string block = format_index_complete_block(stats);
    if (stats.total_chunks != 0 && g_knowledge_index->save_index(index_file_path())) {
        block += "Index auto-saved (" + std::to_string(stats.total_chunks) + " chunks)\r\n";
    }
    return block;
}

// Writes a finished run's block to the transcript and the output. While the panel is hidden
// the block waits with the other notices and is shown when the panel is next opened.
void report_finished_run() {
    post_prompt_notice(finished_run_block());
}

}  // namespace

void run_index_clear_command(PromptCommand& cmd) {
    // The clear stops a running indexer and waits for its thread first. Nothing is left to
    // report or save, so the progress timer stops too. The saved index file goes as well, or
    // the next start would load everything cleared again.
    const std::string path = index_file_path();
    const Status cleared = g_knowledge_index->clear_with_file(path);
    prompt_ports().timers->stop(kIndexProgressTimer);
    if (!cleared) {
        cmd.out << "[!] Index cleared in memory, but the saved index " << path
                << " could not be removed: " << cleared.error().message << "\n"
                << "    The next start loads it again.\n";
        return;
    }
    cmd.out << "Index cleared. All indexed data removed.\n";
}

void run_index_stop_command(PromptCommand& cmd) {
    prompt_ports().timers->stop(kIndexProgressTimer);
    g_knowledge_index->stop();
    cmd.out << "Indexing stopped.\n";
}

void run_index_save_command(PromptCommand& cmd) {
    const std::string path = index_file_path();
    if (!g_knowledge_index->save_index(path)) {
        cmd.out << "Failed to save index.\n";
        return;
    }
    const IndexStats stats = g_knowledge_index->get_stats();
    cmd.out << "Index saved: " << path << "\n"
            << "  " << stats.total_chunks << " chunks, " << stats.total_files << " files\n";
}

void run_index_load_command(PromptCommand& cmd) {
    const std::string path = index_file_path();
    if (Status loaded = g_knowledge_index->load_index(path); !loaded) {
        if (loaded.error().is(ErrorCode::NotFound)) {
            cmd.out << "No saved index found. Run 'index <path>' first.\n";
        } else {
            cmd.out << "[!] Could not load the knowledge index " << path << ": " << loaded.error().message << "\n";
        }
        return;
    }
    const IndexStats stats = g_knowledge_index->get_stats();
    cmd.out << "Index loaded: " << path << "\n"
            << "  " << stats.total_files << " files, " << stats.text_files << " text, " << stats.total_chunks
            << " chunks\n"
            << "Ready! Use 'kb <query>' to search.\n";
}

void run_index_stats_command(PromptCommand& cmd) {
    cmd.out << format_index_stats(g_knowledge_index->get_stats());
}

void run_index_command(PromptCommand& cmd) {
    if (g_knowledge_index->is_running()) {
        cmd.out << format_index_progress_report(g_knowledge_index->get_progress());
        return;
    }
    // A run that ended since the progress timer's last tick is reported, and its index saved,
    // before anything else: "index" alone then asks for no more (the user checks progress
    // with it), and a new run does not take the report and the save of the one before. While
    // a worker runs, the command's own answer would be dropped: the report is posted as the
    // tick would have posted it.
    if (prompt_ports().timers->running(kIndexProgressTimer)) {
        prompt_ports().timers->stop(kIndexProgressTimer);
        if (prompt_worker_running()) {
            report_finished_run();
        } else {
            cmd.out << finished_run_block();
        }
        if (cmd.arg.empty()) return;
    }
    start_indexing(cmd);
}

void run_kb_command(PromptCommand& cmd) {
    // While a worker runs nothing starts and the output is dropped; returning first also
    // keeps the statistics read below from waiting on a graph build under way.
    if (prompt_worker_running()) return;
    const std::string query = cmd.arg;
    std::shared_ptr<KnowledgeIndex> index = searchable_index();
    const std::string caption =
        "Searching \"" + query + "\" in " + std::to_string(index->get_stats().total_chunks) + " chunks...\n";
    start_prompt_worker(cmd, caption, [index, query] {
        const std::vector<KnowledgeHit> hits = index->search_hybrid(query, kTopHits, kHybridAlpha);
        if (hits.empty()) return std::string("No indexed results. Run 'index <path>' first.\n");
        return "=== Knowledge Search (Hybrid RAG 2.0): " + query + " ===\n\n" +
               format_knowledge_hits(hits, HitStyle::Hybrid);
    }, kKbPollMs);
}

void run_kbv_command(PromptCommand& cmd) {
    const std::vector<KnowledgeHit> hits = searchable_index()->search_vector(cmd.arg, kTopHits);
    if (hits.empty()) {
        cmd.out << "No results.\n";
        return;
    }
    cmd.out << "=== Vector Search: " << cmd.arg << " ===\n\n" << format_knowledge_hits(hits, HitStyle::Plain);
}

void run_kbb_command(PromptCommand& cmd) {
    const std::vector<KnowledgeHit> hits = g_knowledge_index->search_bm25(cmd.arg, kTopHits);
    if (hits.empty()) {
        cmd.out << "No results.\n";
        return;
    }
    cmd.out << "=== BM25 Keyword Search: " << cmd.arg << " ===\n\n" << format_knowledge_hits(hits, HitStyle::Plain);
}

void run_kbg_command(PromptCommand& cmd) {
    // Only a worker builds the graph, and one worker runs at a time: asking has_graph
    // while none runs never waits on a build.
    if (prompt_worker_running()) return;
    const std::string query = cmd.arg;
    std::shared_ptr<KnowledgeIndex> index = searchable_index();
    const bool build = !index->has_graph();
    start_prompt_worker(cmd, build ? "Building knowledge graph...\n" : "Searching with GraphRAG...\n",
                        [index, query, build] {
                            if (build) index->build_graph(kGraphChunks);
                            const std::vector<KnowledgeHit> hits = index->search_graph(query, kTopHits);
                            if (hits.empty()) return std::string("No graph results.\n");
                            return "=== GraphRAG Search: " + query + " ===\n" +
                                   "(Query expanded with related entities)\n\n" +
                                   format_knowledge_hits(hits, HitStyle::Plain);
                        },
                        kGraphPollMs);
}

void on_index_progress_timer(Shell&) {
    if (g_knowledge_index->is_running()) {
        const std::string block = format_index_progress_block(g_knowledge_index->get_progress());
        append_session_log(block);
        append_to_output(block);
        return;
    }
    prompt_ports().timers->stop(kIndexProgressTimer);
    report_finished_run();
}

}  // namespace tivra
