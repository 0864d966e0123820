// Session start: the model-server probe against a local test server (configuring,
// choosing and saving providers, starting the server through the process port), the
// index file's size limit, the transcript header, and what a later session keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>

#include "ai/provider_manager.h"
#include "app/editor.h"
#include "knowledge/knowledge_index.h"
#include "tests/app/prompt/fixture.h"
#include "tests/support/files.h"
#include "tests/support/http_test_server.h"

namespace tivra {
namespace {

using testing::HttpTestServer;
using testing::Reply;

// Builds a JSON body in the shape the probe reads from "/api/tags". For example, tags({"a", "b"})
// gives {"models":[{"name":"a","size":1},{"name":"b","size":1}]}. Names go in exactly as given, so
// the line-break case below puts a raw CR LF inside a name.
std::string tags(std::initializer_list<const char*> names) {
    std::string body = "{\"models\":[";
    bool first = true;
    for (const char* name : names) {
        if (!first) body += ",";
        first = false;
        body += std::string("{\"name\":\"") + name + "\",\"size\":1}";
    }
    return body + "]}";
}

// Fixture for session starts on top of PromptTest; the ini file it writes and checks lives
// directly in dir_.
class SessionStartTest : public PromptTest {
protected:
    std::string ini_path() const { return (dir_ / "ai_config.ini").string(); }

    // Writes "ai_config.ini" with these providers and active index, with LF line ends,
    // which the program's own writer never produces: a rewrite shows as CR LF.
    void write_ini(const std::vector<ProviderConfig>& configs, size_t active) {
        // Saving through the program's own manager keeps the file in the format init_session
        // reads, so a case only chooses which providers are in it and which index is active.
        AIProviderManager manager;
        for (const ProviderConfig& c : configs) manager.add_provider(c);
        manager.set_active(active);
        ASSERT_TRUE(manager.save(ini_path()));
        std::string text = read_file(ini_path());
        std::string lf;
        for (char c : text)
            if (c != '\r') lf.push_back(c);
        std::ofstream(ini_path(), std::ios::binary | std::ios::trunc) << lf;
    }
    // True only if the file holds a CR LF, which write_ini always strips, so true means
    // init_session saved the file again.
    bool ini_rewritten() const { return read_file(ini_path()).find("\r\n") != std::string::npos; }

    // Model names of the global manager's providers, in order, so a case compares both which
    // providers exist and their order.
    std::vector<std::string> models() const {
        std::vector<std::string> out;
        for (const ProviderConfig& c : g_ai_manager->configs()) out.push_back(c.model);
        return out;
    }
};

TEST_F(SessionStartTest, ModelServerProbeConfiguresAndChoosesProviders) {
    const ProviderConfig cloud = make_openai_config("", "gpt-4o");
    // A case gives the ini contents and the server reply, then the providers, active index, write
    // and server launch expected afterwards. ini_written means "file now exists" when there was
    // none, and "file rewritten" when there was one.
    struct Case {
        const char* name;
        std::vector<ProviderConfig> ini;  // empty: no file
        size_t ini_active;
        std::optional<std::string> reply;  // none: the server is down
        std::vector<std::string> models;
        size_t active;
        bool ini_written;
        bool server_started;
    };
    // Per this table, on a first start a listed qwen model beats gemma, and "llama3.2" is
    // configured when no listed name is known. A name containing a line break is not added. A
    // server launch is expected only when the server is down and an ini already existed.
    const std::vector<Case> cases = {
        {"first start, gemma listed", {}, 0, tags({"gemma3:4b", "llama3.2:latest"}), {"gemma3:4b"}, 0, true, false},
        {"first start, qwen wins", {}, 0, tags({"gemma3:4b", "qwen2.5:7b"}), {"qwen2.5:7b"}, 0, true, false},
        {"first start, no known name", {}, 0, tags({"phi3:mini"}), {"llama3.2"}, 0, true, false},
        {"first start, server down", {}, 0, std::nullopt, {}, 0, false, false},
        {"new model added",
         {make_ollama_config("qwen2.5:7b", "x")}, 0, tags({"qwen2.5:7b", "mistral:latest"}),
         {"qwen2.5:7b", "mistral:latest"}, 0, true, false},
        {"nothing new: file kept",
         {make_ollama_config("m1", "x")}, 0, tags({"m1"}), {"m1"}, 0, false, false},
        {"name with a line break skipped",
         {make_ollama_config("m1", "x")}, 0, tags({"m1", "evil\r\nactive=9"}), {"m1"}, 0, false, false},
        {"down: Ollama-only keeps its active index",
         {make_ollama_config("a", "x"), make_ollama_config("b", "x")}, 1, std::nullopt, {"a", "b"}, 1, false, true},
        {"down: first cloud provider becomes active",
         {make_ollama_config("a", "x"), cloud}, 0, std::nullopt, {"a", "gpt-4o"}, 1, false, true},
        {"listed model becomes active",
         {make_ollama_config("x1", "x"), make_ollama_config("y1", "x")}, 0, tags({"y1"}), {"x1", "y1"}, 1, false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case, so request_count covers only this case's probe.
        HttpTestServer server;
        if (c.reply) {
            server.route("/api/tags", Reply::json(*c.reply));
            g_local_services.model_server = server.base_url();
        } else {
            // No server answers at this address, so the probe fails as it would against a stopped
            // server.
            g_local_services.model_server = FakePorts::kClosedAddress;
        }
        // Each case starts without an ini file unless it writes its own just below.
        std::filesystem::remove(ini_path());
        if (!c.ini.empty()) write_ini(c.ini, c.ini_active);
        // A fresh manager, so providers from the previous case cannot leak into models().
        g_ai_manager = std::make_shared<AIProviderManager>();
        // Clears the record of launched processes, so the count below covers only this session
        // start.
        ports_.processes.detached.clear();

        init_session();

        EXPECT_EQ(models(), c.models);
        // The active index is checked only when at least one provider exists.
        if (!c.models.empty()) {
            EXPECT_EQ(g_ai_manager->active_index(), c.active);
        }
        EXPECT_EQ(g_ai_config_path, ini_path());
        if (c.ini.empty()) {
            EXPECT_EQ(std::filesystem::exists(ini_path()), c.ini_written);
        } else {
            EXPECT_EQ(ini_rewritten(), c.ini_written);
        }
        // ASSERT ends the case before detached[0] is read whenever the count differs from what the
        // case expects.
        ASSERT_EQ(ports_.processes.detached.size(), c.server_started ? 1u : 0u);
        if (c.server_started) {
            EXPECT_EQ(ports_.processes.detached[0].argv, (std::vector<std::string>{"ollama", "serve"}));
        }
        if (c.reply) {
            // The probe must make exactly one plain GET of the model list.
            ASSERT_EQ(server.request_count(), 1u);
            EXPECT_EQ(server.requests()[0].request_line, "GET /api/tags HTTP/1.1");
        }
        // Providers read from an ini all have endpoint "x". Any other Ollama provider was added by
        // the probe and must point at the address it probed.
        for (const ProviderConfig& added : g_ai_manager->configs()) {
            if (added.type == static_cast<uint32_t>(ProviderType::Ollama) && added.endpoint != "x") {
                EXPECT_EQ(added.endpoint, g_local_services.model_server);
            }
        }
    }
}

// A server that accepts the request but never replies must be handled like a stopped one. The
// server is launched and the provider from the ini is kept unchanged.
TEST_F(SessionStartTest, HangingModelServerCountsAsDown) {
    HttpTestServer server;
    server.route("/api/tags", Reply::stall());
    g_local_services.model_server = server.base_url();
    write_ini({make_ollama_config("a", "x")}, 0);
    init_session();
    ASSERT_EQ(ports_.processes.detached.size(), 1u);
    EXPECT_EQ(models(), std::vector<std::string>{"a"});
}

// An index file of one chunk, padded through its path to exactly `size` bytes.
void write_index_file(const std::filesystem::path& path, size_t size) {
    // Little-endian writers, lowest byte first. For example, u32(s, 384) appends the bytes 0x80,
    // 0x01, 0x00, 0x00.
    auto u32 = [](std::string& s, uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto u64 = [](std::string& s, uint64_t v) {
        for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    };
    // The header is 52 bytes: a 4-byte magic, a u32, three u64 counts, a u32, and two u64s.
    std::string data = "VRLX";
    u32(data, 1);
    u64(data, 0);  // files
    u64(data, 1);  // chunks
    u64(data, 0);  // embeddings
    u32(data, 384);
    u64(data, 10);
    u64(data, 0);  // index time 0.0
    const std::string text = "chunk text";
    // The 8 covers the two u32 length fields. For size 100: 100 - 52 - 8 - 10 = 30 path bytes. A
    // size below 70 would wrap around, and every caller passes 100 or more.
    const size_t path_bytes = size - data.size() - 8 - text.size();
    u32(data, static_cast<uint32_t>(path_bytes));
    data += std::string(path_bytes, 'p');
    u32(data, static_cast<uint32_t>(text.size()));
    data += text;
    // Confirms the padding reached the requested size exactly, so the 100/101 boundary test is
    // exact.
    ASSERT_EQ(data.size(), size);
    std::ofstream(path, std::ios::binary) << data;
}

TEST_F(SessionStartTest, IndexFileIsLoadedOnlyAbove100Bytes) {
    // The two sizes sit on either side of the limit: 100 bytes must be ignored, and 101 bytes
    // loaded.
    for (const size_t size : {size_t{100}, size_t{101}}) {
        SCOPED_TRACE(size);
        // A fresh index each pass, so has_index reflects only this session's load.
        g_knowledge_index = std::make_shared<KnowledgeIndex>();
        write_index_file(dir_ / "logs" / "index.vrlx", size);
        // Only the transcript text written by this init_session is searched.
        const size_t before = whole_transcript().size();
        init_session();
        EXPECT_EQ(g_knowledge_index->has_index(), size == 101);
        const std::string header = whole_transcript().substr(before);
        EXPECT_EQ(header.find("[Auto-loaded] 0 files, 1 chunks\r\n") != std::string::npos, size == 101) << header;
    }
}

TEST_F(SessionStartTest, TranscriptHeaderNamesTimeIndexAndActiveProvider) {
    write_index_file(dir_ / "logs" / "index.vrlx", 120);
    HttpTestServer server;
    server.route("/api/tags", Reply::json(tags({"llama3.2"})));
    g_local_services.model_server = server.base_url();
    // Fixes the fixture clock's time, so the header line is fully predictable. The date comes from
    // the fixture's clock.
    ports_.clock.now.tm_hour = 9;
    ports_.clock.now.tm_min = 5;
    ports_.clock.now.tm_sec = 7;

    init_session();  // first reading of the ini: no provider yet when the header is written
    init_session();  // a later session: the provider added by the probe is named
    // Each session block ends with a blank line. Only the second block names the active provider,
    // as "type model (name)".
    EXPECT_EQ(transcript(),
              "\r\n========== Session: 2026-12-13 09:05:07 ==========\r\n"
              "[Auto-loaded] 0 files, 1 chunks\r\n\r\n"
              "\r\n========== Session: 2026-12-13 09:05:07 ==========\r\n"
              "[Auto-loaded] 0 files, 1 chunks\r\n"
              "[AI] Ollama llama3.2 (llama3.2)\r\n\r\n");
}

TEST_F(SessionStartTest, LaterSessionKeepsEditEventsAndHistory) {
    // "help" goes into the command history and its file, and the typing adds edit events for this
    // run.
    run("help");
    editor_type_text(shell_, "abc");
    const size_t events = g_edit_history.events().size();
    ASSERT_GT(events, 0u);
    // Emptying the in-memory history shows that init_session reads it back from its file rather
    // than keeping memory. The position is reset to -1.
    g_cmd_history.clear();
    init_session();
    EXPECT_EQ(g_edit_history.events().size(), events) << "events of this run are not lost";
    EXPECT_EQ(g_cmd_history, std::vector<std::string>{"help"}) << "history read back from its file";
    EXPECT_EQ(g_history_pos, -1);
}

// A FIFO, a device or a folder under one of the program's own file names is passed over as
// a missing file: the session starts at once, reads nothing from it, writes nothing into it
// and leaves it in place.
TEST_F(SessionStartTest, SpecialFilesUnderTheProgramsNamesArePassedOver) {
    // The five paths the session start reads or writes.
    const std::filesystem::path names[] = {
        dir_ / "logs" / "cmd_history.txt",    dir_ / "logs" / "edit_history.log",
        dir_ / "logs" / "prompt_session.log", dir_ / "ai_config.ini",
        dir_ / "logs" / "index.vrlx",
    };
    enum class Kind { Fifo, Folder, Device };
    for (const Kind kind : {Kind::Fifo, Kind::Folder, Kind::Device}) {
        for (const std::filesystem::path& name : names) {
            SCOPED_TRACE(name.filename().string() + (kind == Kind::Fifo     ? " as a FIFO"
                                                     : kind == Kind::Folder ? " as a folder"
                                                                            : " as a device"));
            // Clears whatever the previous pass left before creating the special file.
            std::filesystem::remove(name);
            if (kind == Kind::Fifo) {
                ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
            } else if (kind == Kind::Folder) {
                std::filesystem::create_directory(name);
            } else {
                // The device case is a symlink to /dev/null. symlink_status below checks that the
                // link itself is still there.
                std::filesystem::create_symlink("/dev/null", name);
            }
            // Known in-memory state: any read from the special file would show up as a change to
            // these values.
            g_cmd_history = {"kept"};
            g_history_pos = 0;
            editor_type_text(shell_, "x");
            const std::vector<EditEvent> events = g_edit_history.events();
            g_knowledge_index = std::make_shared<KnowledgeIndex>();

            std::string written;
            if (kind == Kind::Fifo) {
                // For a FIFO, the helper collects whatever is written into the pipe while
                // init_session runs. For other kinds, written stays empty.
                written = testing::run_draining_fifo(name.string(), [] { init_session(); });
            } else {
                init_session();
            }
            EXPECT_EQ(written, "");
            EXPECT_EQ(g_document.metadata().title, "Untitled");
            EXPECT_EQ(g_cmd_history, std::vector<std::string>{"kept"});
            EXPECT_EQ(g_history_pos, 0);
            ASSERT_EQ(g_edit_history.events().size(), events.size());
            EXPECT_EQ(g_edit_history.events().back().description, events.back().description);
            // No providers and no index may come from the special files.
            EXPECT_EQ(g_ai_manager->count(), 0u);
            EXPECT_FALSE(g_knowledge_index->has_index());
            const std::filesystem::file_type type = std::filesystem::symlink_status(name).type();
            EXPECT_EQ(type, kind == Kind::Fifo     ? std::filesystem::file_type::fifo
                            : kind == Kind::Folder ? std::filesystem::file_type::directory
                                                   : std::filesystem::file_type::symlink);
            std::filesystem::remove(name);
        }
    }
}

// An index file that is there but cannot be loaded leaves the index as it was: the prompt
// panel and the transcript say so, naming the file and the reason, whether the panel is shown
// at the start or only later. The same file through "index load" gets the same line, and only
// a missing file reads as "No saved index found".
TEST_F(SessionStartTest, AnIndexFileThatFailsToLoadIsReportedInThePanel) {
    const std::filesystem::path file = dir_ / "logs" / "index.vrlx";
    // Common prefix of the failure line. Each case appends its own reason.
    const std::string line = "[!] Could not load the knowledge index " + file.string() + ": ";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* reason;
        // A file with no permissions can still be read by a privileged process, so the unreadable
        // case runs its start as an ordinary user.
        bool as_ordinary_user;
    } cases[] = {
        {"not an index file", [&] { std::ofstream(file, std::ios::binary) << std::string(200, 'x'); },
         "Not an index file", false},
        {"cut short",
         [&] {
             write_index_file(file, 150);
             // Cutting 150 bytes to 120 keeps the 52-byte header whole and breaks the chunk data,
             // so the reason names chunks.
             std::filesystem::resize_file(file, 120);
         },
         "Damaged index file (chunks)", false},
        {"unreadable",
         [&] {
             write_index_file(file, 150);
             std::filesystem::permissions(file, std::filesystem::perms::none);
             // The transcript stays writable for the ordinary user the start runs as.
             std::filesystem::permissions(dir_ / "logs" / "prompt_session.log", std::filesystem::perms::others_write,
                                          std::filesystem::perm_options::add);
         },
         "Permission denied", true},
    };
    for (const Case& c : cases) {
        // Each failure is checked with the panel hidden at start and with it shown.
        for (const bool shown_at_start : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (shown_at_start ? ", panel shown" : ", panel hidden"));
            std::filesystem::remove(file);
            c.make();
            g_knowledge_index = std::make_shared<KnowledgeIndex>();
            if (!shown_at_start) toggle_prompt_panel(shell_);  // hide it
            // Clears the panel text, so output() holds only what this start adds.
            view().text.clear();
            const size_t before = whole_transcript().size();
            {
                // The optional user ends at the closing brace, right after init_session, so the
                // checks and later steps run as before.
                std::optional<testing::AsOrdinaryUser> user;
                if (c.as_ordinary_user) {
                    user.emplace();
                    ASSERT_TRUE(user->ok());
                }
                init_session();
            }
            EXPECT_FALSE(g_knowledge_index->has_index());
            // The panel gets both lines with LF ends, while the transcript below gets only the
            // first line, with CR LF.
            const std::string expected =
                line + c.reason + "\n    The index is empty; 'index <path>' builds a new one.\n";
            if (!shown_at_start) {
                EXPECT_EQ(output(), "") << "nothing shown while the panel is hidden";
                toggle_prompt_panel(shell_);  // show it
                // On first showing, the stored message follows the placeholder and a blank line.
                EXPECT_EQ(output(), std::string(kOutputPlaceholder) + "\n\n" + expected);
                toggle_prompt_panel(shell_);
                toggle_prompt_panel(shell_);
                // Hiding and showing again gives only the placeholder, so the message is delivered
                // once.
                EXPECT_EQ(output(), kOutputPlaceholder) << "shown once";
            } else {
                EXPECT_EQ(output(), expected);
            }
            std::string transcript_part = whole_transcript().substr(before);
            // The failure line must directly follow the session header's closing rule and its
            // blank line.
            EXPECT_NE(transcript_part.find("==========\r\n\r\n" + line + c.reason + "\r\n"), std::string::npos)
                << transcript_part;
        }
        // The file from the last pass is still in place, so "index load" must give the same first
        // line without the "index is empty" hint. It runs only for cases that need no ordinary
        // user.
        if (!c.as_ordinary_user) {
            run("index load");
            EXPECT_EQ(output(), line + c.reason + "\n");
        }
    }
    // With the file gone, "index load" gives a different message from every load failure above.
    std::filesystem::remove(file);
    run("index load");
    EXPECT_EQ(output(), "No saved index found. Run 'index <path>' first.\n");
}

TEST_F(SessionStartTest, MissingLogsFolderStillStartsASession) {
    // Without the logs folder, the session must still start. Neither "stats" nor init_session may
    // create the folder again.
    std::filesystem::remove_all(dir_ / "logs");
    run("stats");
    init_session();
    EXPECT_EQ(g_document.metadata().title, "Untitled");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "logs"));
}

}  // namespace
}  // namespace tivra
