// The provider, chat and extraction exports. Chats go to the local test server through the
// Ollama kind, the one kind whose address a caller chooses.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/exports/library_fixture.h"
#include "tests/support/http_test_server.h"

namespace tivra::testing {
namespace {

// The provider list as a JSON array, as returned by tivra_ai_providers.
std::string providers() {
    return take(tivra_ai_providers());
}

// The JSON object of the last provider in the list.
std::string last_provider() {
    const std::string all = providers();
    // Finds the start of the last provider object. If none is found, as with "[]", the whole
    // string is returned.
    const size_t start = all.rfind("{\"name\"");
    // The length all.size() - 1 - start drops the closing ']'. For [{"name":"A"},{"name":"B"}] it
    // yields {"name":"B"}.
    return start == std::string::npos ? all : all.substr(start, all.size() - 1 - start);
}

TEST(AiExports, KindsMakeTheirProviderActiveAndOthersAreRefused) {
    struct Case {
        int kind;
        const char* key;
        const char* model;
        const char* base_url;
        std::string expected;
    };
    // Each case checks the name and model the provider gets. The last case checks that a quote, a
    // newline and 0x01 in the model are escaped, and that the invalid byte 0xff becomes U+FFFD.
    const Case cases[] = {
        {3, nullptr, nullptr, nullptr, R"({"name":"Ollama qwen2.5:7b","model":"qwen2.5:7b","active":true})"},
        {0, "sk-secret", nullptr, nullptr, R"({"name":"OpenAI gpt-4o-mini","model":"gpt-4o-mini","active":true})"},
        {1, "k", nullptr, nullptr,
         R"({"name":"Claude claude-sonnet-4-20250514","model":"claude-sonnet-4-20250514","active":true})"},
        {2, nullptr, nullptr, nullptr,
         R"({"name":"Gemini gemini-2.0-flash","model":"gemini-2.0-flash","active":true})"},
        {0, "k", "gpt-x", "http://ignored", R"({"name":"OpenAI gpt-x","model":"gpt-x","active":true})"},
        {3, "unused", "m\"x\n\x01\xff", nullptr,
         R"({"name":"Ollama m\"x\n\u0001)" "\xEF\xBF\xBD" R"(","model":"m\"x\n\u0001)" "\xEF\xBF\xBD" R"(","active":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The library's provider list is shared by every test, so counts are taken relative to
        // what is already there.
        const int count = tivra_ai_count();
        ASSERT_EQ(tivra_ai_add(c.kind, c.key, c.model, c.base_url), 0);
        EXPECT_EQ(tivra_ai_count(), count + 1);
        // Adding makes the new provider active, and its zero-based index is the count before the
        // add.
        EXPECT_EQ(tivra_ai_active(), count);
        EXPECT_EQ(last_provider(), c.expected);
    }
    // The API key given to the OpenAI case never appears in the listing.
    EXPECT_EQ(providers().find("sk-secret"), std::string::npos);
    // The first and last matches are the same one, so only one provider is marked active.
    EXPECT_EQ(providers().find("\"active\":true"), providers().rfind("\"active\":true"));

    const int count = tivra_ai_count();
    // Only kinds 0 to 3 are accepted; anything else returns -1 and adds nothing.
    for (const int kind : {-1, 4, 5, 7, 1000}) {
        EXPECT_EQ(tivra_ai_add(kind, "k", "m", nullptr), -1);
    }
    EXPECT_EQ(tivra_ai_count(), count);

    tivra_ai_set_active(0);
    EXPECT_EQ(tivra_ai_active(), 0);
    // Out-of-range indexes leave the active provider as it was. INT_MIN is written as -2147483647
    // - 1 so the expression stays an int.
    for (const int index : {-1, count, count + 5, -2147483647 - 1}) {
        tivra_ai_set_active(index);
        EXPECT_EQ(tivra_ai_active(), 0);
    }
    // Index 1 exists, because the cases above added six providers.
    tivra_ai_set_active(1);
    EXPECT_EQ(tivra_ai_active(), 1);
}

class ChatExports : public ::testing::Test {
protected:
    void use_server(const std::string& model = "test-model") {
        const std::string url = server_.base_url();
        // Kind 3 honours the base URL, so chats reach server_. The new provider also becomes the
        // active one.
        ASSERT_EQ(tivra_ai_add(3, nullptr, model.c_str(), url.c_str()), 0);
    }
    HttpTestServer server_;
};

TEST_F(ChatExports, TheReplyComesBackAsPlainText) {
    server_.route("/v1/chat/completions",
                  Reply::json(R"({"choices":[{"message":{"role":"assistant","content":"line1\nq\"x\" 한글"}}]})"));
    use_server();
    // The reply's content comes back as raw text, with its newline, quotes and Hangul unescaped.
    EXPECT_EQ(take(tivra_ai_chat("Hello \"you\"\n")), "line1\nq\"x\" 한글");
    ASSERT_EQ(server_.request_count(), 1u);
    const RecordedRequest request = server_.requests().at(0);
    EXPECT_EQ(request.path(), "/v1/chat/completions");
    // No key was given, so no Authorization header is sent.
    EXPECT_FALSE(request.header("Authorization").has_value());
    // The user's message is JSON-escaped inside the request body.
    EXPECT_NE(request.body.find(R"({"role":"user","content":"Hello \"you\"\n"})"), std::string::npos) << request.body;
    EXPECT_NE(request.body.find(R"("model":"test-model")"), std::string::npos);
}

TEST_F(ChatExports, FailuresComeBackAsAnErrorObject) {
    struct Case {
        const char* name;
        Reply reply;
        std::string expected;
    };
    // The error text holds the status and the raw body, escaped into a JSON string, even when the
    // body is not valid JSON itself.
    const Case cases[] = {
        {"status 500", Reply::json(R"({"error":{"message":"boom "q""}})", 500),
         R"({"error":"HTTP error: HTTP 500\n{\"error\":{\"message\":\"boom \"q\"\"}}"})"},
        {"no content", Reply::json(R"({"foo":"bar"})"),
         R"({"error":"Could not parse response: {\"foo\":\"bar\"}"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server, and its provider becomes active, so the chat reaches this
        // case's server.
        HttpTestServer server;
        server.route("/v1/chat/completions", c.reply);
        const std::string url = server.base_url();
        ASSERT_EQ(tivra_ai_add(3, nullptr, "m", url.c_str()), 0);
        EXPECT_EQ(take(tivra_ai_chat("hi")), c.expected);
    }
    // Nothing listens on a stopped server's port any more.
    std::string closed_url;
    {
        // Leaving this scope stops the server, which leaves a URL with nothing listening on it.
        HttpTestServer gone;
        closed_url = gone.base_url();
    }
    ASSERT_EQ(tivra_ai_add(3, nullptr, "m", closed_url.c_str()), 0);
    // This is a starts-with check. The rest of the message depends on the system's connection
    // error.
    EXPECT_EQ(take(tivra_ai_chat("hi")).rfind(R"({"error":"HTTP error: )", 0), 0u);
    // A null message is refused before any request is made.
    EXPECT_EQ(take(tivra_ai_chat(nullptr)), R"({"error":"No message"})");
}

TEST_F(ChatExports, TheChosenProviderAnswers) {
    HttpTestServer other;
    server_.route("/v1/chat/completions", Reply::json(R"({"choices":[{"message":{"content":"first"}}]})"));
    other.route("/v1/chat/completions", Reply::json(R"({"choices":[{"message":{"content":"second"}}]})"));
    use_server("m1");
    const int first = tivra_ai_active();
    const std::string other_url = other.base_url();
    ASSERT_EQ(tivra_ai_add(3, nullptr, "m2", other_url.c_str()), 0);
    // The provider added last is active, so the other server answers.
    EXPECT_EQ(take(tivra_ai_chat("hi")), "second");
    tivra_ai_set_active(first);
    EXPECT_EQ(take(tivra_ai_chat("hi")), "first");
    // Each server got exactly one request, so the switch of active provider routed each chat.
    EXPECT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(other.request_count(), 1u);
}

class ExtractExports : public ::testing::Test {
protected:
    std::string extract(const std::string& name) {
        const std::u16string path = u16(dir_ / name);
        return take(tivra_extract_text(path.c_str()));
    }
    TempDir dir_;
};

TEST_F(ExtractExports, FilesComeBackAsTheirText) {
    // Line endings and UTF-8 in a .txt file are kept as written.
    dir_.write("t.txt", "line one\r\n한글 text\n");
    // Markdown loses its heading marker and emphasis stars. The non-ASCII file name also has to
    // reach the file.
    dir_.write("문서.md", "# Title\n\nSome *bold* text\n");
    dir_.write("noext", "plain");
    // The explicit length keeps the embedded NULs that a C-string constructor would stop at.
    dir_.write("nul.txt", std::string("abc\0\0def", 8));
    EXPECT_EQ(extract("t.txt"), "line one\r\n한글 text\n");
    EXPECT_EQ(extract("문서.md"), "Title\n\nSome bold text\n");
    EXPECT_EQ(extract("noext"), "plain");
    // NUL bytes would end the caller's C string early.
    EXPECT_EQ(extract("nul.txt"), "abc\xEF\xBF\xBD\xEF\xBF\xBD" "def");
}

TEST_F(ExtractExports, WhatCannotBeReadGivesEmptyText) {
    std::filesystem::create_directory(dir_ / "folder");
    ASSERT_EQ(mkfifo((dir_ / "fifo.txt").c_str(), 0600), 0);
    // 100 MB files that are mostly holes: read up to the limits, never whole.
    for (const char* name : {"big.pdf", "big.docx"}) {
        // name[4] is 'p' only for "big.pdf". It gets a PDF header, and "big.docx" gets the ZIP
        // signature "PK".
        const std::string path = dir_.write(name, name[4] == 'p' ? "%PDF-1.4\n" : "PK");
        // Extending to 100,000,000 bytes leaves a sparse file.
        ASSERT_EQ(truncate(path.c_str(), 100'000'000), 0);
    }
    for (const char* name : {"missing.txt", "folder", "fifo.txt", "big.pdf", "big.docx"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(extract(name), "");
    }
    // A null path also gives empty text.
    EXPECT_EQ(take(tivra_extract_text(nullptr)), "");
}

}  // namespace
}  // namespace tivra::testing
