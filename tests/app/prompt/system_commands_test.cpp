// The provider, web, file and GPU commands of the prompt panel, typed into the interpreter:
// what they write, what they change in the provider list, the settings file and the
// provider box, and how they meet odd files, other schemes and misbehaving tools.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "ai/local_services.h"
#include "ai/provider_manager.h"
#include "app/prompt/services.h"
#include "platform/http_transport.h"
#include "platform/user_secret.h"
#include "tests/app/prompt/fixture.h"
#include "tests/support/files.h"
#include "tests/support/http_test_server.h"

namespace tivra {
namespace {

using testing::HttpTestServer;
using testing::Reply;

// Fixture for the system commands: it sends the user key file and the settings file into the test
// directory dir_, so every save, reload and permission check in these tests touches only files
// made for that test.
class SystemCommandsTest : public PromptTest {
protected:
    // The base SetUp runs first; after it, the key path and g_ai_config_path both point under
    // dir_, so an "add" writes its settings there and never to a real home folder.
    void SetUp() override {
        PromptTest::SetUp();
        platform::set_user_key_path_for_tests((dir_ / "user.key").string());
        g_ai_config_path = (dir_ / "ai_config.ini").string();
    }
    // Resets the key path and the connection redirect to empty strings so that a later test starts
    // with neither left over from this one.
    void TearDown() override {
        platform::set_user_key_path_for_tests("");
        platform::set_test_connect_to("");
    }

    // Reads the settings file back as raw text; the tests search it for a key written in the
    // clear.
    std::string ini() const { return read_file(dir_ / "ai_config.ini"); }

    // Binary mode keeps "\r\n" and any other bytes exactly as given; the temporary stream flushes
    // and closes at the end of the statement.
    static void write_file(const std::filesystem::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
};

// Each case adds one provider on top of the ones before it, so after case i the list holds i+1
// entries and the newest is active. The model is the rest of the line after the key and one
// separator: "sk-two  gpt-4o" keeps the leading space in " gpt-4o", and "claude-x y" keeps its
// inner space. Surrounding blanks on the line are dropped, and a missing model or endpoint takes
// the provider's default.
TEST_F(SystemCommandsTest, AddFormsAddActivateSaveAndRefreshTheBox) {
    struct Case {
        std::string line;
        std::string output;
        std::string name;
        std::string model;
        std::string endpoint;
        std::string key;
    };
    // With no endpoint given, Ollama and TinyLLaMA get this address, so nothing in the test
    // reaches a live server.
    const std::string closed = FakePorts::kClosedAddress;
    const std::vector<Case> cases = {
        {"add openai sk-one", "Added & activated OpenAI: gpt-4o-mini\n", "OpenAI gpt-4o-mini", "gpt-4o-mini",
         kOpenAIEndpoint, "sk-one"},
        {"add openai sk-two  gpt-4o", "Added & activated OpenAI:  gpt-4o\n", "OpenAI  gpt-4o", " gpt-4o",
         kOpenAIEndpoint, "sk-two"},
        {"  add claude ck claude-x y  ", "Added & activated Claude: claude-x y\n", "Claude claude-x y", "claude-x y",
         kClaudeEndpoint, "ck"},
        {"add gemini gk", "Added & activated Gemini: gemini-2.0-flash\n", "Gemini gemini-2.0-flash",
         "gemini-2.0-flash", kGeminiEndpoint, "gk"},
        {"add claude ck2", "Added & activated Claude: claude-sonnet-4-20250514\n",
         "Claude claude-sonnet-4-20250514", "claude-sonnet-4-20250514", kClaudeEndpoint, "ck2"},
        {"add ollama", "Added & activated Ollama: llama3.2 at " + closed + "\n", "Ollama llama3.2", "llama3.2",
         closed, ""},
        {"add ollama qwen", "Added & activated Ollama: qwen at " + closed + "\n", "Ollama qwen", "qwen", closed, ""},
        {"add ollama m http://127.0.0.1:5", "Added & activated Ollama: m at http://127.0.0.1:5\n", "Ollama m", "m",
         "http://127.0.0.1:5", ""},
        {"add tinyllama",
         "Added & activated TinyLLaMA at " + closed +
             "\nMake sure llama-server is running:\n  llama-server -m model.gguf --port 8080 -ngl 999\n",
         "TinyLLaMA TinyLLaMA", "", closed, ""},
        {"add tinyllama /models/t.gguf http://127.0.0.1:7",
         "Added & activated TinyLLaMA at http://127.0.0.1:7"
         "\nMake sure llama-server is running:\n  llama-server -m model.gguf --port 8080 -ngl 999\n",
         "TinyLLaMA t.gguf", "/models/t.gguf", "http://127.0.0.1:7", ""},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        run(c.line);
        EXPECT_EQ(output(), c.output) << c.line;
        // A copy of the list as it is after this line, checked entry by entry below.
        const std::vector<ProviderConfig> configs = g_ai_manager->configs();
        ASSERT_EQ(configs.size(), i + 1) << c.line;
        EXPECT_EQ(configs.back().name, c.name) << c.line;
        EXPECT_EQ(configs.back().model, c.model) << c.line;
        EXPECT_EQ(configs.back().endpoint, c.endpoint) << c.line;
        EXPECT_EQ(configs.back().api_key, c.key) << c.line;
        // The add also makes the new entry active, so the active index is always the last one
        // added.
        EXPECT_EQ(g_ai_manager->active_index(), i) << c.line;
        // The provider box is rebuilt on every add: one item per provider, with the new one
        // selected.
        EXPECT_EQ(view().provider_items.size(), i + 1) << c.line;
        EXPECT_EQ(view().selected, i) << c.line;

        // The file holds what is in memory, with the active entry, and never a key in the clear.
        AIProviderManager reloaded;
        // A separate manager loads the saved file, so these checks see only what was written to
        // disk.
        reloaded.load(g_ai_config_path);
        ASSERT_EQ(reloaded.count(), i + 1) << c.line;
        EXPECT_EQ(reloaded.active_index(), i) << c.line;
        EXPECT_EQ(reloaded.configs().back().model, c.model) << c.line;
        // The key comes back from the file even though it is not stored in the clear.
        EXPECT_EQ(reloaded.configs().back().api_key, c.key) << c.line;
        // Keyless providers (Ollama, TinyLLaMA) have nothing to look for.
        if (!c.key.empty()) {
            // A line ending in "=" followed by the raw key and "\r\n" would mean the key was
            // stored as a plain value.
            EXPECT_EQ(ini().find("=" + c.key + "\r\n"), std::string::npos) << c.line;
        }
    }
    // The key typed on the command line reaches neither the history nor the transcript.
    EXPECT_EQ(history_file().find("sk-one"), std::string::npos);
    EXPECT_EQ(transcript().find("sk-one"), std::string::npos);
}

// When the file is written but a key cannot be protected (here the key file can be read by
// others), the line says which providers' keys were not stored and why, whatever errno the
// save left behind; once the key file is private again nothing more is said.
TEST_F(SystemCommandsTest, KeyThatCannotBeProtectedIsReportedWithItsReason) {
    run("add openai sk-one");  // creates the key file
    ASSERT_EQ(output(), "Added & activated OpenAI: gpt-4o-mini\n");
    const std::string key_file = (dir_ / "user.key").string();
    // Mode 0644 lets group and others read the key file, and with that every key becomes
    // unprotectable.
    ASSERT_EQ(::chmod(key_file.c_str(), 0644), 0);
    // The reason names the key file by its full path.
    const std::string reason = "the key file " + key_file + " can be read or written by other users\n";

    // This save covers the whole list, so the warning names both providers, the earlier OpenAI
    // entry as well as the new one, because no key can be stored while the key file is exposed.
    run("add claude sk-two");
    EXPECT_EQ(output(),
              "Added & activated Claude: claude-sonnet-4-20250514\n"
              "[!] The API keys of OpenAI gpt-4o-mini, Claude claude-sonnet-4-20250514 were not stored in "
              "ai_config.ini, as they could not be protected: " +
                  reason);
    // The keys are left out, but both entries are still written.
    AIProviderManager reread;
    reread.load(g_ai_config_path);
    EXPECT_EQ(reread.count(), 2u) << "the rest of the file is written";

    // Choosing in the box saves too, and the same warning follows its switch line in the
    // transcript, where lines end in "\r\n".
    on_provider_selected(0);
    EXPECT_NE(transcript().find("[Switched to OpenAI gpt-4o-mini (gpt-4o-mini)]\r\n[!] The API keys of "),
              std::string::npos);

    // Owner-only 0600 makes the key file private again, so the next save stores keys and reports
    // nothing.
    ASSERT_EQ(::chmod(key_file.c_str(), 0600), 0);
    run("add gemini sk-three");
    EXPECT_EQ(output().find("[!]"), std::string::npos) << output();
}

// With no settings path, add still changes the list in memory but creates no file.
TEST_F(SystemCommandsTest, AddWithoutSettingsPathStillAddsAndWritesNoFile) {
    g_ai_config_path.clear();
    run("add ollama");
    EXPECT_EQ(g_ai_manager->count(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "ai_config.ini"));
}

// When "ai_config.ini" cannot be written (here a folder stands in its place, which stops
// the write whoever runs the test), every command that saves it says so after its own
// line; the provider stays added and active for this run.
TEST_F(SystemCommandsTest, SettingsFileThatCannotBeWrittenIsReported) {
    // A folder named like the settings file makes every open for writing fail with EISDIR.
    std::filesystem::create_directories(dir_ / "ai_config.ini");
    const std::string closed = FakePorts::kClosedAddress;
    // The reason in the warning is the system's text for the error, here "Is a directory".
    const std::string warning = "[!] Could not save ai_config.ini: Is a directory\n";
    const struct {
        std::string line;
        std::string output;
    } cases[] = {
        {"add ollama qwen", "Added & activated Ollama: qwen at " + closed + "\n" + warning},
        {"add openai sk-one", "Added & activated OpenAI: gpt-4o-mini\n" + warning},
        {"add tinyllama", "Added & activated TinyLLaMA at " + closed + "\n" + warning +
                              "Make sure llama-server is running:\n  llama-server -m model.gguf --port 8080 -ngl 999\n"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        run(cases[i].line);
        EXPECT_EQ(output(), cases[i].output) << cases[i].line;
        // A failed save takes nothing back: the count grows by one on each add and the newest
        // entry is active.
        EXPECT_EQ(g_ai_manager->count(), i + 1);
        EXPECT_EQ(g_ai_manager->active_index(), i);
    }

    // The provider box: the switch line, then the warning, in the output and the transcript.
    on_provider_selected(0);
    EXPECT_EQ(g_ai_manager->active_index(), 0u);
    const std::string switched = "[Switched to Ollama qwen (qwen)]\n";
    // The output ends with exactly the switch line and then the warning, which shows the box's
    // choice tried to save.
    EXPECT_EQ(output().substr(output().size() - switched.size() - warning.size()), switched + warning);
    EXPECT_NE(transcript().find("[Switched to Ollama qwen (qwen)]\r\n[!] Could not save ai_config.ini: Is a directory\r\n"),
              std::string::npos);

    // Once the file can be written again, nothing more is said.
    std::filesystem::remove(dir_ / "ai_config.ini");
    on_provider_selected(1);
    // Only the last 60 characters of the output are searched, so earlier warnings from this test
    // do not count.
    EXPECT_EQ(output().find("[!]", output().size() - 60), std::string::npos);
    run("add ollama m2");
    EXPECT_EQ(output(), "Added & activated Ollama: m2 at " + closed + "\n");
    AIProviderManager reloaded;
    reloaded.load(g_ai_config_path);
    // The earlier adds kept their entries in memory, so this first successful save writes all
    // four: the three from before and m2.
    EXPECT_EQ(reloaded.count(), 4u);
}

// "use" reads a leading run of digits after optional blanks and accepts it only if it is below the
// count. A sign ("-1", "+0"), a non-digit start ("x") or a number too large to hold is rejected.
// Text after the digits is ignored, so "1abc" counts as 1: invalid with one provider, valid with
// three.
TEST_F(SystemCommandsTest, UseTakesOnlyAnUnsignedIndexBelowTheCount) {
    run("add ollama first");
    struct Case {
        std::string line;
        std::string output;
        size_t active;
    };
    const std::string invalid = "Invalid provider index. Use 'providers' to list.\n";
    // With one provider, index 0 is the only one accepted; every invalid line leaves the active
    // index at 0.
    const std::vector<Case> one_provider = {
        {"use x", invalid, 0},  {"use -1", invalid, 0},   {"use 3", invalid, 0},
        {"use 1abc", invalid, 0}, {"use 1", invalid, 0},  {"use +0", invalid, 0},
        {"use 99999999999999999999999", invalid, 0},
        {"use 0", "Switched to: Ollama first\n", 0},
    };
    for (const Case& c : one_provider) {
        run(c.line);
        EXPECT_EQ(output(), c.output) << c.line;
        EXPECT_EQ(g_ai_manager->active_index(), c.active) << c.line;
    }

    run("add ollama second");
    run("add ollama third");
    // With three providers, "1abc" switches to 1, a tab before the digit is skipped, and 3 is
    // still one past the end.
    const std::vector<Case> three_providers = {
        {"use 1abc", "Switched to: Ollama second\n", 1},
        {"use \t0", "Switched to: Ollama first\n", 0},
        {"use 2", "Switched to: Ollama third\n", 2},
        {"use 3", invalid, 2},
    };
    for (const Case& c : three_providers) {
        run(c.line);
        EXPECT_EQ(output(), c.output) << c.line;
        EXPECT_EQ(g_ai_manager->active_index(), c.active) << c.line;
        // The box names the provider the next AI command goes to.
        EXPECT_EQ(view().selected, c.active) << c.line;
    }
    // Choosing with "use" does not save (the box's own choice does).
    AIProviderManager reloaded;
    // The file was last saved by "add ollama third", which made index 2 active.
    reloaded.load(g_ai_config_path);
    EXPECT_EQ(reloaded.active_index(), 2u);  // as saved by the last add
    run("use 0");
    reloaded.load(g_ai_config_path);
    EXPECT_EQ(reloaded.active_index(), 2u);
    // After "use 0" the box shows 0 while the file still says 2.
    EXPECT_EQ(view().selected, 0u);
    // Each box item is the provider's name followed by its model in parentheses.
    EXPECT_EQ(
        view().provider_items,
        (std::vector<std::string>{"Ollama first (first)", "Ollama second (second)", "Ollama third (third)"}));
}

TEST_F(SystemCommandsTest, ProvidersMarksTheActiveEntryOnly) {
    // With an empty list, the answer is a single line and not an empty listing.
    run("providers");
    EXPECT_EQ(output(), "(No AI providers configured)\n");
    run("add ollama a");
    run("add ollama b");
    run("add ollama c");
    run("use 1");
    // "ai list" gives the same listing as "providers": "[*]" marks only the active entry.
    run("ai list");
    EXPECT_EQ(output(), " [ ] 0: Ollama a (a)\n [*] 1: Ollama b (b)\n [ ] 2: Ollama c (c)\n");

    // An active index past the end, as a settings file may hold, marks nothing.
    write_file(g_ai_config_path, "active=5\r\ncount=2\r\n\r\n[provider_0]\r\ntype=3\r\nname=L0\r\nmodel=m0\r\n\r\n"
                                 "[provider_1]\r\ntype=3\r\nname=L1\r\nmodel=m1\r\n\r\n");
    g_ai_manager->load(g_ai_config_path);
    run("providers");
    // No entry matches the out-of-range index, so none is marked.
    EXPECT_EQ(output(), " [ ] 0: L0 (m0)\n [ ] 1: L1 (m1)\n");
}

TEST_F(SystemCommandsTest, SearchKeysAndWebSearchAgainstTheServices) {
    // One local server answers for both search services, each on its own path, and each service's
    // base address points at it.
    HttpTestServer server;
    server.route("/customsearch/v1",
                 Reply::json(R"({"queries":{"request":[{"title":"echo"}]},"items":[)"
                             R"({"title":"First","link":"https://a.example/1","snippet":"<b>one</b>"},)"
                             R"({"title":"Second","link":"https://a.example/2","snippet":"two"}]})"));
    server.route("/v7.0/search", Reply::json(R"({"webPages":{"value":[{"name":"Bing hit","url":"https://b.example",)"
                                             R"("snippet":"bee"}]}})"));
    g_web_search->set_google_base(server.base_url());
    g_web_search->set_bing_base(server.base_url());

    // Before any key is set, "web" answers that search is not configured and sends no request.
    run("web nothing yet");
    EXPECT_EQ(output().rfind("Searching web for: nothing yet\n\n[1] Search not configured\n    Set API keys", 0), 0u)
        << output();
    EXPECT_EQ(server.request_count(), 0u);

    // Google needs both a key and an engine id. With one word it prints usage and configures
    // nothing.
    run("set google only-one-word");
    EXPECT_EQ(output(), "Usage: set google <api_key> <cx>\n");
    run("set bing BKEY");
    EXPECT_EQ(output(), "Bing Search API configured.\n");
    // With only Bing configured, "search" goes to Bing and lists each hit as title, address and
    // snippet.
    run("search bee hive");
    EXPECT_EQ(output(), "Searching web for: bee hive\n\n[1] Bing hit\n    https://b.example\n    bee\n\n");
    ASSERT_EQ(server.request_count(), 1u);
    // Bing's key travels in the subscription header, not in the address.
    EXPECT_EQ(server.requests()[0].header("Ocp-Apim-Subscription-Key").value_or(""), "BKEY");

    // The engine id is the rest of the line, "engine 7", which is sent form-encoded as "engine+7".
    run("set google GKEY engine 7");
    EXPECT_EQ(output(), "Google Custom Search API configured.\n");
    run("web 한국어 query");
    // Once Google is configured it takes the query. Only "items" are listed and the echo under
    // "queries" is not. Tags in a snippet are dropped, so "<b>one</b>" shows as "one".
    EXPECT_EQ(output(), "Searching web for: 한국어 query\n\n"
                        "[1] First\n    https://a.example/1\n    one\n\n"
                        "[2] Second\n    https://a.example/2\n    two\n\n");
    ASSERT_EQ(server.request_count(), 2u);
    const std::string target = server.requests()[1].target;
    EXPECT_NE(target.find("key=GKEY"), std::string::npos) << target;
    EXPECT_NE(target.find("cx=engine+7"), std::string::npos) << target;
    EXPECT_NE(target.find("num=5"), std::string::npos) << target;
    // The Google key appears in the request but never in the transcript.
    EXPECT_EQ(transcript().find("GKEY"), std::string::npos);
}

TEST_F(SystemCommandsTest, FetchCutsLongPagesAndSpeaksOnlyHttp) {
    HttpTestServer server;
    // Pages longer than 5000 bytes are cut; a 5000-byte page is the boundary case and is shown
    // whole.
    server.route("/long", Reply::text(200, std::string(6000, 'a')));
    server.route("/exact", Reply::text(200, std::string(5000, 'b')));
    std::string hangul = "abc ";
    for (int i = 0; i < 2000; ++i) hangul += "가";
    server.route("/hangul", Reply::text(200, hangul));
    const std::string base = server.base_url();

    // The 5000-byte cut falls inside a syllable: the shown text stops before it.
    run("fetch " + base + "/hangul");
    // "abc " is 4 bytes and each syllable 3, so 1665 syllables end at byte 4999 and the 1666th
    // would end at 5002. The cut falls back to 4999 so that no syllable is split.
    EXPECT_EQ(output(), "Fetching: " + base + "/hangul\n\n" + hangul.substr(0, 4 + 1665 * 3) + "\n\n... (truncated)");
    // Because of that fallback, the transcript stays valid UTF-8.
    EXPECT_TRUE(utf8_is_valid(transcript()));

    run("fetch " + base + "/long");
    EXPECT_EQ(output(), "Fetching: " + base + "/long\n\n" + std::string(5000, 'a') + "\n\n... (truncated)");
    run("fetch " + base + "/exact");
    // Exactly 5000 bytes is shown with no truncation note.
    EXPECT_EQ(output(), "Fetching: " + base + "/exact\n\n" + std::string(5000, 'b'));
    // The scheme is matched without regard to case.
    const std::string upper = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/exact";
    run("fetch " + upper);
    EXPECT_EQ(output(), "Fetching: " + upper + "\n\n" + std::string(5000, 'b'));
    // An address with no scheme is fetched as plain http.
    run("fetch 127.0.0.1:" + std::to_string(server.port()) + "/exact");  // no scheme: plain http
    EXPECT_NE(output().find(std::string(5000, 'b')), std::string::npos);
    const size_t fetched = server.request_count();
    // All five fetches above reached the server.
    EXPECT_EQ(fetched, 5u);

    // Every connection would reach the test server, so a request made for another scheme
    // would show up there; none does, and no local file is read.
    platform::set_test_connect_to("127.0.0.1:" + std::to_string(server.port()));
    // Each of these is refused before any connection, including the upper-case "FILE:" and the
    // data address.
    for (const std::string address : {"file:///etc/hostname", "FILE:/etc/hostname", "ftp://127.0.0.1/x",
                                      "gopher://h/1", "data:text/plain,secret"}) {
        run("fetch " + address);
        // (the styled output ends its last line too)
        EXPECT_EQ(output(), "Fetching: " + address +
                                "\n\n[Error fetching URL: only http and https addresses can be fetched]\n")
            << address;
    }
    // The request count is unchanged: none of the refused addresses made a request.
    EXPECT_EQ(server.request_count(), fetched);
}

TEST_F(SystemCommandsTest, LoadShowsRegularFilesAndRefusesEverythingElseAtOnce) {
    const std::filesystem::path fifo = dir_ / "pipe";
    // A FIFO would block a plain read open, so refusing it at once shows the type is checked
    // first.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::filesystem::path big = dir_ / "big.bin";
    {
        const int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
        // 100 MiB is reported as its real size (104857600 bytes), but only the first 8000 bytes
        // are read: "head" plus 7996 zero bytes.
        ASSERT_EQ(ftruncate(fd, 100 * 1024 * 1024), 0);  // sparse: quick to make
        close(fd);
    }
    std::string ten_k;
    // 10000 bytes cycling through a to z; only the first 8000 are shown.
    for (int i = 0; i < 10000; ++i) ten_k.push_back(static_cast<char>('a' + i % 26));
    write_file(dir_ / "ten_k.txt", ten_k);
    write_file(dir_ / "exact.txt", std::string(8000, 'x'));
    // Invalid UTF-8 and a NUL byte, passed through unchanged.
    write_file(dir_ / "bytes.txt", std::string("\xff\xfe\x00z", 4));

    const std::string d = dir_.string();
    const std::string big_shown = std::string("head", 4) + std::string(7996, '\0');
    struct Case {
        std::string path;
        std::string output;
    };
    // A missing file gets its own line ending in a newline. Other refusals are one bracketed error
    // with no newline. A FIFO and /dev/zero count as not regular, and a directory reports "Is a
    // directory".
    const std::vector<Case> cases = {
        {d + "/missing.txt", "File not found: " + d + "/missing.txt\n"},
        {fifo.string(), "[Error: cannot open file: " + fifo.string() + ": Not a regular file]"},
        {"/dev/zero", "[Error: cannot open file: /dev/zero: Not a regular file]"},
        {d, "[Error: cannot open file: " + d + ": Is a directory]"},
        {big.string(), "File: " + big.string() + " (104857600 bytes)\n\n" + big_shown + "\n\n... (truncated)"},
        {d + "/ten_k.txt", "File: " + d + "/ten_k.txt (10000 bytes)\n\n" + ten_k.substr(0, 8000) +
                               "\n\n... (truncated)"},
        {d + "/exact.txt", "File: " + d + "/exact.txt (8000 bytes)\n\n" + std::string(8000, 'x')},
    };
    for (const Case& c : cases) {
        // The command is called directly with the path as its argument, and its answer is
        // collected in cmd.out.
        PromptCommand cmd{shell_, "load " + c.path, c.path, {}, false};
        run_load_command(cmd);
        EXPECT_EQ(cmd.out.str(), c.output) << c.path;
    }
    // Bytes are passed on as they are, whatever their encoding.
    PromptCommand raw{shell_, "", d + "/bytes.txt", {}, false};
    run_load_command(raw);
    EXPECT_EQ(raw.out.str(), "File: " + d + "/bytes.txt (4 bytes)\n\n" + std::string("\xff\xfe\x00z", 4));

    // Through the panel too: the answer is shown.
    run("file " + d + "/exact.txt");
    EXPECT_EQ(output().rfind("File: " + d + "/exact.txt (8000 bytes)\n\n", 0), 0u);
}

TEST_F(SystemCommandsTest, LoadOfAnUnreadableFileSaysSo) {
    write_file(dir_ / "secret.txt", "hidden");
    // Mode 0 blocks reading, while the 0755 directory still lets the file be looked up. The size
    // (6 bytes) is therefore reported before the open fails.
    ASSERT_EQ(chmod((dir_ / "secret.txt").c_str(), 0), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const std::string path = (dir_ / "secret.txt").string();
    const std::string expected =
        "File: " + path + " (6 bytes)\n\n[Error: cannot open file: " + path + ": Permission denied]";
    // Permissions do not bind the superuser: the command runs with an ordinary user's file-system ids.
    testing::AsOrdinaryUser user;
    // Without an ordinary user's ids the open would succeed and the check would mean nothing.
    ASSERT_TRUE(user.ok());
    PromptCommand cmd{shell_, "load " + path, path, {}, false};
    run_load_command(cmd);
    EXPECT_EQ(cmd.out.str(), expected);
}

TEST_F(SystemCommandsTest, LsListsEveryEntryOrNone) {
    const std::filesystem::path many = dir_ / "many";
    std::filesystem::create_directories(many / "sub");
    // 4999 files plus the "sub" folder make 5000 entries, and every one is listed.
    for (int i = 0; i < 4999; ++i) std::ofstream(many / ("f" + std::to_string(i)));
    run("ls " + many.string());
    const std::string out = output();
    EXPECT_EQ(out.rfind("Directory: " + many.string() + " (5000 items)\n\n", 0), 0u);
    // 5002 newlines: the header line, the blank line after it, and one line per entry.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5002);
    // Folders end in "/" and every entry is indented by two spaces.
    EXPECT_NE(out.find("\n  sub/\n"), std::string::npos);
    EXPECT_NE(out.find("\n  f4998\n"), std::string::npos);

    run("dir " + (dir_ / "nothing").string());
    // A folder that does not exist gives an empty listing, not an error.
    EXPECT_EQ(output(), "Directory: " + (dir_ / "nothing").string() + " (0 items)\n\n");
    write_file(dir_ / "plain.txt", "x");
    run("ls " + (dir_ / "plain.txt").string());
    // So does a regular file given in place of a folder.
    EXPECT_EQ(output(), "Directory: " + (dir_ / "plain.txt").string() + " (0 items)\n\n");
}

// The real process layer, with the time limit that the command asks for recorded and cut
// short so that a tool that never ends costs the test little.
class ShortLimitProcesses : public ProcessStarter {
public:
    // Starts are passed to the real process layer unchanged.
    ProcessStart start_detached(const std::vector<std::string>& argv, const std::string& dir) override {
        return tivra::start_detached(argv, dir);
    }
    // Records what the command asked for, then caps the wait at 300 ms. The "exec sleep 60" stub
    // is thus cut off quickly while the test still sees the requested limit.
    FirstLine read_first_line(const std::vector<std::string>& argv, size_t max_bytes, uint32_t timeout_ms) override {
        asked_timeout_ms = timeout_ms;
        asked_max_bytes = max_bytes;
        asked_argv = argv;
        return tivra::read_first_line(argv, max_bytes, std::min<uint32_t>(timeout_ms, 300));
    }
    // Values from the most recent call; they stay at zero or empty if no call is made.
    uint32_t asked_timeout_ms = 0;
    size_t asked_max_bytes = 0;
    std::vector<std::string> asked_argv;
};

// Runs "gpu" against a stub nvidia-smi. PATH puts bin_ first, and /usr/bin:/bin stay on it so that
// sh and sleep inside the stubs still resolve.
class GpuStatusTest : public SystemCommandsTest {
protected:
    void SetUp() override {
        SystemCommandsTest::SetUp();
        // The PATH saved here is put back in TearDown.
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        std::filesystem::create_directories(bin_);
        setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
        // The GPU commands use the real process layer with the shortened limit, not the recording
        // fake.
        prompt_ports().processes = &processes_;
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        SystemCommandsTest::TearDown();
    }
    // Installs `body` as the stub nvidia-smi (a shell script); an empty body removes it.
    void stub_nvidia_smi(const std::string& body) {
        // Removing first means an empty body leaves no tool at all on the PATH.
        const std::filesystem::path tool = bin_ / "nvidia-smi";
        std::filesystem::remove(tool);
        if (body.empty()) return;
        write_file(tool, "#!/bin/sh\n" + body + "\n");
        // 0700 makes the script executable by its owner.
        chmod(tool.c_str(), 0700);
    }

    std::filesystem::path bin_ = dir_ / "bin";
    std::string saved_path_;
    ShortLimitProcesses processes_;
};

TEST_F(GpuStatusTest, ToolOutcomesGiveTheirLines) {
    struct Case {
        std::string script;
        std::string gpu_lines;
    };
    // Fields are split on commas and trimmed of spaces, tabs and "\r". A line with fewer than five
    // fields is shown whole as the GPU name ("GPU0, 12"), and with six only the first five are
    // used. A nonzero exit and a run cut off by the limit both count as failed, and a missing tool
    // is "not available".
    const std::vector<Case> cases = {
        {"echo 'NVIDIA RTX A2000 , 1024,6138, 7 ,\t45\r'",
         "GPU: NVIDIA RTX A2000\nVRAM: 1024 / 6138 MB\nUsage: 7%\nTemp: 45 C\n\n"},
        {"echo 'GPU0, 12'", "GPU: GPU0, 12\n\n"},
        {"printf 'a,b,c,d,e,f'", "GPU: a\nVRAM: b / c MB\nUsage: d%\nTemp: e C\n\n"},
        {"echo 'No devices' >&2; exit 9", "GPU: Not detected (nvidia-smi failed)\n\n"},
        {"exec sleep 60", "GPU: Not detected (nvidia-smi failed)\n\n"},
        {"", "GPU: nvidia-smi not available\n\n"},
    };
    // Neither service answers and no provider is added, so every case ends the same way.
    const std::string tail = "Embedding Server: Not running\n  Start: python3 tools/embedding_server/server.py\n\n"
                             "Ollama: Not running\n\nActive AI: None\n";
    for (const Case& c : cases) {
        stub_nvidia_smi(c.script);
        run("gpu");
        EXPECT_EQ(output(), "=== GPU Status ===\n\n" + c.gpu_lines + tail) << c.script;
    }
    // Recorded from the runs that reached the tool: a 5000 ms limit and at most 511 bytes of its
    // first line.
    EXPECT_EQ(processes_.asked_timeout_ms, 5000u);
    EXPECT_EQ(processes_.asked_max_bytes, 511u);
    EXPECT_EQ(processes_.asked_argv.at(0), "nvidia-smi");
}

TEST_F(GpuStatusTest, ServiceStatesAndActiveProvider) {
    HttpTestServer server;
    // The model count is the length of "models", whatever fields each entry has.
    server.route("/api/tags", Reply::json(R"({"models":[{"name":"a","model":"a"},{"name":"b"},{"name":"c"}]})"));
    // The embedding service and the model server both point at the one test server.
    g_local_services.embedding_service = server.base_url();
    g_local_services.model_server = server.base_url();
    stub_nvidia_smi("");
    const std::string url = server.base_url();
    struct Case {
        std::string health_body;
        std::string device_line;
    };
    const std::vector<Case> cases = {
        {R"({"status":"ok","model":"all-MiniLM-L6-v2","device":"cuda:0"})", "  Device: CUDA (GPU accelerated)\n"},
        {R"({"status":"ok","model":"hash-384","device":"cpu"})", "  Device: CPU\n"},
    };
    // The added provider becomes active and is named on the last line.
    run("add ollama m " + url);
    for (const Case& c : cases) {
        // Each case replaces the health reply before "gpu status" runs.
        server.route("/health", Reply::json(c.health_body));
        run("gpu status");
        EXPECT_EQ(output(), "=== GPU Status ===\n\nGPU: nvidia-smi not available\n\n"
                            "Embedding Server: Running (" + url + ")\n" + c.device_line + "\n"
                            "Ollama: Running (" + url + ")\n  Models: 3 available\n\n"
                            "Active AI: Ollama m (m)\n")
            << c.health_body;
    }
    // An active index past the end of the list is no active provider.
    write_file(g_ai_config_path, "active=5\r\ncount=1\r\n\r\n[provider_0]\r\ntype=3\r\nname=L0\r\nmodel=m0\r\n\r\n");
    g_ai_manager->load(g_ai_config_path);
    run("gpu");
    // The last 16 characters are exactly "Active AI: None\n".
    EXPECT_EQ(output().substr(output().size() - 16), "Active AI: None\n");
}

TEST_F(SystemCommandsTest, GpuStartRunsTheServiceBesideTheProgramOnTheConfiguredPort) {
    // The port passed to the script is read from this base address.
    g_local_services.embedding_service = "http://127.0.0.1:9911";
    const std::string script = (dir_ / "tools/embedding_server/server.py").string();
    run("gpu start");
    EXPECT_EQ(output(), "Starting embedding server (CUDA)...\nServer starting on GPU (RTX A2000)...\n"
                        "  Model: all-MiniLM-L6-v2 (384-dim)\n  Port: http://127.0.0.1:9911\n\n"
                        "Wait ~10 seconds, then check: gpu\n");
    // The recording fake in ports_ keeps each start request and starts nothing.
    ASSERT_EQ(ports_.processes.detached.size(), 1u);
    // The script is found under dir_, and the process is started in dir_ as well.
    EXPECT_EQ(ports_.processes.detached[0].argv,
              (std::vector<std::string>{"python3", script, "--port", "9911", "--model", "all-MiniLM-L6-v2",
                                        "--device", "cuda"}));
    EXPECT_EQ(ports_.processes.detached[0].working_dir, dir_.string());

    // A failed start with code 2 makes the command print that code and a command to run by hand.
    ports_.processes.start_result = ProcessStart{false, 2};
    g_local_services.embedding_service = kDefaultEmbeddingServiceBase;
    run("gpu start");
    // The manual command quotes the script path and leaves out the model. Its port 8765 comes from
    // the default base.
    EXPECT_EQ(output(), "Starting embedding server (CUDA)...\nFailed to start (error 2).\n"
                        "Run manually in a terminal:\n  python3 \"" + script + "\" --port 8765 --device cuda\n");
    // The failed start was still requested, with the default port.
    EXPECT_EQ(ports_.processes.detached.at(1).argv.at(3), "8765");
}

TEST_F(SystemCommandsTest, GpuStartReportsTheErrorOfARealFailedStart) {
    // No python3 on this PATH: the process layer reports the exec error (ENOENT).
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    // A PATH holding only an empty folder means python3 cannot be found when the process layer
    // tries to run it.
    setenv("PATH", (dir_ / "empty").c_str(), 1);
    ShortLimitProcesses real;
    prompt_ports().processes = &real;
    run("gpu start");
    // PATH is restored before the check, so a failed expectation cannot leave it changed.
    setenv("PATH", saved.c_str(), 1);
    // ENOENT is error 2 here, so the same line as in the faked failure appears.
    EXPECT_NE(output().find("Failed to start (error 2).\n"), std::string::npos) << output();
}

}  // namespace
}  // namespace tivra
