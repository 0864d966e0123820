/*
 * Drives each provider kind's chat call against the recording HTTP test server and checks both
 * directions of the exchange. Outgoing, it checks the exact JSON body, path and key headers each
 * kind sends. Incoming, it checks that each kind's reply shape decodes to the same text. Each kind
 * is pointed at the one shared server by overwriting its endpoint, and the route for a path is
 * replaced per case. Further tests cover empty keys, a refused connection from a bound but
 * non-listening socket, error statuses and unparsable replies. All of these must come back as
 * error text with no content.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ai/ai_provider.h"
#include "tests/support/http_test_server.h"

namespace tivra {
namespace {

using testing::HttpTestServer;
using testing::RecordedRequest;
using testing::Reply;

// "한글" and "안녕" in UTF-8.
const std::string kHangul = "\xED\x95\x9C\xEA\xB8\x80";
const std::string kHello = "\xEC\x95\x88\xEB\x85\x95";

// Replies shaped like each service's, with escapes, a surrogate pair and raw Hangul.
const std::string kReplyText = "\"" + kHangul + "\"\n<ok> \xF0\x9F\x98\x80 " + kHangul;
const std::string kEscapedText = R"(\"\uD55C\uAE00\"\n\u003cok\u003e \ud83d\ude00 )" + kHangul;

// Each builder places kEscapedText where its service keeps the answer: choices[0].message.content,
// content[0].text, or candidates[0].content.parts[0].text.
std::string openai_reply() {
    return R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":")" +
           kEscapedText + R"("},"finish_reason":"stop"}],"usage":{"total_tokens":9}})";
}
std::string claude_reply() {
    return R"({"id":"msg_1","type":"message","role":"assistant","model":"c","content":[{"type":"text","text":")" +
           kEscapedText + R"("}],"stop_reason":"end_turn"})";
}
std::string gemini_reply() {
    return R"({"candidates":[{"content":{"parts":[{"text":")" + kEscapedText +
           R"("}],"role":"model"},"finishReason":"STOP"}]})";
}

// One row per provider kind: its config, the path it must POST to, the reply served there, the
// exact body expected, and the key-related headers expected in recorded order.
struct Kind {
    const char* what;
    ProviderConfig config;
    std::string path;
    std::string reply;
    std::string body;  // expected request body
    std::vector<std::pair<std::string, std::string>> key_headers;
};

// Every endpoint is set to the test server. The expected bodies show the differences between
// kinds. The public chat kind sends kLongSystemPrompt as a system message, and the two local kinds
// send a short fixed system message. The custom kind sends none. The Claude-style kind moves its
// prompt to a top-level "system" field and puts max_tokens before messages. The Gemini-style kind
// sends no system text and uses generationConfig. The llama.cpp row expects 512 tokens, not 2048.
std::vector<Kind> every_kind(const std::string& base) {
    ProviderConfig openai = make_openai_config("sk-test", "gpt-4o-mini");
    openai.endpoint = base;
    ProviderConfig claude = make_claude_config("sk-test", "claude-x");
    claude.endpoint = base;
    claude.system_prompt = "S";
    ProviderConfig gemini = make_gemini_config("sk-test", "gemini-2.0-flash");
    gemini.endpoint = base;
    const std::string user = R"({"role":"user","content":")" + kHello + R"("})";
    const std::string local = R"({"role":"system","content":"You are a helpful writing assistant."},)";
    return {
        {"OpenAI",
         openai,
         "/v1/chat/completions",
         openai_reply(),
         R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":")" +
             std::string(kLongSystemPrompt) + R"("},)" + user + R"(],"temperature":0.7,"max_tokens":2048})",
         {{"Authorization", "Bearer sk-test"}}},
        {"Ollama",
         make_ollama_config("llama3.2", base),
         "/v1/chat/completions",
         openai_reply(),
         R"({"model":"llama3.2","messages":[)" + local + user + R"(],"temperature":0.7,"max_tokens":2048})",
         {}},
        {"llama.cpp",
         make_tinyllama_config("/models/tiny.gguf", base),
         "/v1/chat/completions",
         openai_reply(),
         R"({"model":"/models/tiny.gguf","messages":[)" + local + user +
             R"(],"temperature":0.7,"max_tokens":512})",
         {}},
        {"custom",
         make_custom_config("Mine", base, "", "m"),
         "/v1/chat/completions",
         openai_reply(),
         R"({"model":"m","messages":[)" + user + R"(],"temperature":0.7,"max_tokens":2048})",
         {}},
        {"Claude",
         claude,
         "/v1/messages",
         claude_reply(),
         R"({"model":"claude-x","max_tokens":2048,"system":"S","messages":[)" + user + "]}",
         {{"anthropic-version", "2023-06-01"}, {"x-api-key", "sk-test"}}},
        {"Gemini",
         gemini,
         "/v1beta/models/gemini-2.0-flash:generateContent",
         gemini_reply(),
         R"({"contents":[{"parts":[{"text":")" + kHello +
             R"("}]}],"generationConfig":{"temperature":0.7,"maxOutputTokens":2048}})",
         {{"x-goog-api-key", "sk-test"}}},
    };
}

TEST(ProviderChat, EachKindSendsItsFormatAndReadsItsReply) {
    HttpTestServer server;
    // All kinds share one server; comparing request_count before and after proves each chat call
    // makes exactly one request.
    for (const Kind& kind : every_kind(server.base_url())) {
        SCOPED_TRACE(kind.what);
        server.route(kind.path, Reply::json(kind.reply));
        const size_t before = server.request_count();
        const auto provider = create_provider(kind.config);
        const AIResponse response = provider->chat({{"user", kHello}});

        EXPECT_TRUE(response.ok()) << response.error;
        // Three different reply shapes must all decode to the identical text.
        EXPECT_EQ(response.content, kReplyText);
        EXPECT_EQ(response.model, kind.config.model);
        EXPECT_EQ(provider->name(), kind.config.name);

        ASSERT_EQ(server.request_count(), before + 1);
        const RecordedRequest request = server.requests().back();
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, kind.path);
        EXPECT_EQ(request.body, kind.body);
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header_count("Content-Type"), 1u);
        // The key headers, in name order, and no Authorization unless a key asks for one.
        std::vector<std::pair<std::string, std::string>> key_headers;
        // Only the key-related headers are kept, in recorded order, so the comparison also catches
        // a wrong order or an unexpected Authorization on a keyless kind.
        for (const auto& [name, value] : request.headers) {
            if (name == "Authorization" || name == "x-api-key" || name == "x-goog-api-key" ||
                name == "anthropic-version") {
                key_headers.emplace_back(name, value);
            }
        }
        EXPECT_EQ(key_headers, kind.key_headers);
        // The key must travel only in a header, never in the request target such as a query
        // string.
        EXPECT_EQ(request.target.find("sk-test"), std::string::npos);
    }
}

TEST(ProviderChat, EmptyKeysStillSendTheirHeaderToClaudeAndGemini) {
    HttpTestServer server;
    server.route("/v1/messages", Reply::json(claude_reply()));
    server.route("/v1beta/models/g:generateContent", Reply::json(gemini_reply()));
    ProviderConfig claude = make_claude_config("", "c");
    claude.endpoint = server.base_url();
    ProviderConfig gemini = make_gemini_config("", "g");
    gemini.endpoint = server.base_url();
    // Requests are recorded in call order, so index 0 below is the Claude-style request and index
    // 1 the Gemini-style one.
    ASSERT_TRUE(create_provider(claude)->chat({{"user", "a"}}).ok());
    ASSERT_TRUE(create_provider(gemini)->chat({{"user", "a"}}).ok());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("x-api-key"), "");
    EXPECT_EQ(requests[1].header("x-goog-api-key"), "");
}

// A port that refuses connections: a bound socket that does not listen.
class RefusingPort {
public:
    // The address is zeroed, so bind asks for port 0 and the system picks a free port, which
    // getsockname reads back. Without listen(), connections to it are refused. If bind or
    // getsockname fails, port_ stays 0.
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port_ = ntohs(addr.sin_port);
        }
    }
    // Closing frees the port, so the object must outlive every request that uses base_url().
    ~RefusingPort() { ::close(fd_); }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_;
    uint16_t port_ = 0;
};

// Each case serves one reply on the custom provider's path, or points at the refusing port. It
// then checks that no content comes back and that the error text is exact. HTTP failures carry the
// status and the service's body. Parse failures carry the body cut to 500 bytes, so the 600-byte
// reply shows only 500 x's. The cut-short case checks only a prefix.
TEST(ProviderChat, FailuresComeBackAsErrorTexts) {
    HttpTestServer server;
    RefusingPort refusing;
    const std::string base = server.base_url();
    const std::string parse = "Could not parse response: ";
    struct Case {
        const char* what;
        std::string endpoint;
        Reply reply;
        std::string error;  // exact, or a prefix when `prefix_only`
        bool prefix_only;
        // model is filled only in the cases that got as far as parsing a reply; transport and
        // status failures leave it empty.
        bool model_set;
    } cases[] = {
        {"401 with the service's body", base, Reply::json(R"({"error":{"message":"bad key"}})", 401),
         "HTTP error: HTTP 401\n{\"error\":{\"message\":\"bad key\"}}", false, false},
        {"500 with a JSON body", base, Reply::json(R"({"e":"a\"b"})", 500),
         "HTTP error: HTTP 500\n{\"e\":\"a\\\"b\"}", false, false},
        {"refused connection", refusing.base_url(), Reply::json("{}"),
         "HTTP error: WinHttpSendRequest failed: 12029\n", false, false},
        {"empty reply", base, Reply::json(""), parse, false, true},
        {"reply without the key", base, Reply::json(R"({"choices":[]})"), parse + R"({"choices":[]})", false,
         true},
        {"null content", base, Reply::json(R"({"choices":[{"message":{"content":null,"refusal":"no"}}]})"),
         parse + R"({"choices":[{"message":{"content":null,"refusal":"no"}}]})", false, true},
        {"malformed reply", base, Reply::json("<html>\xFF\xFE garbage"), parse + "<html>\xFF\xFE garbage",
         false, true},
        {"long unparsable reply", base, Reply::json(std::string(600, 'x')), parse + std::string(500, 'x'),
         false, true},
        {"reply cut short", base, Reply::close_mid_body(openai_reply(), 30),
         "HTTP error: WinHttpReceiveResponse failed\n", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Re-routing replaces the previous case's reply; the refused case sets one too, though no
        // request reaches it.
        server.route("/v1/chat/completions", c.reply);
        ProviderConfig config = make_custom_config("x", c.endpoint, "sk-test", "m");
        const AIResponse response = create_provider(config)->chat({{"user", "a"}});
        EXPECT_FALSE(response.ok());
        EXPECT_EQ(response.content, "");
        EXPECT_EQ(response.model, c.model_set ? "m" : "");
        if (c.prefix_only) {
            // rfind with start 0 returns 0 only when error begins with the expected text, making
            // this a starts-with test.
            EXPECT_EQ(response.error.rfind(c.error, 0), 0u) << response.error;
        } else {
            EXPECT_EQ(response.error, c.error);
        }
    }
}

}  // namespace
}  // namespace tivra
