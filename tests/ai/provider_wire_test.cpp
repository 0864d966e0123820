/*
 * Checks the text functions that turn a chat request into an HTTP body and turn a reply back into
 * an AIResponse; no request goes on the wire. It tests json_escape_basic and the
 * json_extract_string / json_find_string pair first. It then checks the OpenAI, Claude and Gemini
 * builders against exact URLs, bodies and header maps, all made from one small ProviderConfig
 * helper. Escaping is checked again inside every builder's body. Last, read_provider_reply is
 * checked as it turns a transport result into content or an error.
 */
#include "ai/provider_wire.h"

#include <gtest/gtest.h>

namespace tivra {
namespace {

using Headers = std::map<std::string, std::string>;

TEST(JsonEscapeBasic, EscapesQuotesBackslashesAndEveryControlByte) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"q\"b\\t\tc\rd\ne", "q\\\"b\\\\t\\tc\\rd\\ne"},
        {std::string("a\x01"
                     "b\x1f"
                     "c\0d",
                     7),
         "a\\u0001b\\u001fc\\u0000d"},
        {"\x0b\x0c\x7f", "\\u000b\\u000c\x7f"},
        {"\xED\x95\x9C\xEA\xB8\x80 \xF0\x9F\x98\x80", "\xED\x95\x9C\xEA\xB8\x80 \xF0\x9F\x98\x80"},
        {"\xFF\xC3", "\xFF\xC3"},
    };
    // Streaming c.out into the failure message shows which case failed.
    for (const auto& c : cases) EXPECT_EQ(json_escape_basic(c.in), c.out) << c.out;
}

// Each case gives a reply text, the key to look up and the decoded value. The first string value
// of the first match wins.
TEST(JsonExtractString, ReadsTheFirstStringValueOfTheKey) {
    struct Case {
        std::string json, key, value;
    } cases[] = {
        // OpenAI-, Claude- and Gemini-shaped replies.
        {R"({"choices":[{"index":0,"message":{"role":"assistant","content":"He said \"hi\"\nbye"}}]})",
         "content", "He said \"hi\"\nbye"},
        {R"({"id":"msg_1","type":"message","content":[{"type":"text","text":"Hi"}]})", "text", "Hi"},
        {R"({"candidates":[{"content":{"parts":[{"text":"Hi"}],"role":"model"}}]})", "text", "Hi"},
        // Escapes: \\ \t \r \/ and an unknown escape that stands for its byte.
        {R"({"k":"a\\b\tc\rd\/e\qf"})", "k", "a\\b\tc\rd/eqf"},
        // White space around the colon, raw Hangul, only the first occurrence.
        {"{\"k\" :\n \"\xED\x95\x9C\xEA\xB8\x80\",\"k\":\"second\"}", "k", "\xED\x95\x9C\xEA\xB8\x80"},
        // Unicode escapes: BMP, a surrogate pair, NUL, escaped angle brackets.
        {R"({"k":"caf\u00e9 \uD55C\uAE00 \ud83d\ude00 \u003cb\u003e"})", "k",
         "caf\xC3\xA9 \xED\x95\x9C\xEA\xB8\x80 \xF0\x9F\x98\x80 <b>"},
        {R"({"k":"a\u0000b"})", "k", std::string("a\0b", 3)},
        // Lone surrogates become U+FFFD; a \u without four hex digits is the letter u.
        {R"({"k":"\ud83dx\ude00\ud83d\u0041"})", "k",
         "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD"
         "A"},
        {R"({"k":"\u12G4\u12"})", "k", "u12G4u12"},
        // Unclosed string and a trailing backslash run to the end of the text.
        {R"({"k":"open)", "k", "open"},
        {"{\"k\":\"end\\", "k", "end\\"},
        {R"({"k":""})", "k", ""},
    };
    // Printing the JSON on failure names the case, since the keys repeat across cases.
    for (const auto& c : cases) EXPECT_EQ(json_extract_string(c.json, c.key), c.value) << c.json;
}

// Every input here has the key missing, followed by a non-string value, or cut off before a value.
TEST(JsonExtractString, GivesNothingWhenTheKeyHasNoStringValue) {
    // A value that is not a string must not hand over the next string in the reply:
    // {"content":null,"refusal":"no"} is a refusal, not the answer "refusal".
    for (const char* json :
         {R"({"content":null,"refusal":"no"})", R"({"content":5,"x":"y"})", R"({"content":{"text":"y"}})",
          R"({"content":["y"]})", R"({"other":"content"})", R"({"content")", R"({"content":)", ""}) {
        // json_extract_string flattens "no string value" to an empty string.
        EXPECT_EQ(json_extract_string(json, "content"), "") << json;
        // json_find_string keeps that case apart as nullopt. This is why the empty-value check
        // below uses it: it returns an engaged empty string.
        EXPECT_EQ(json_find_string(json, "content"), std::nullopt) << json;
    }
    // An empty string is a value all the same.
    EXPECT_EQ(json_find_string(R"({"content": ""})", "content"), std::string());
}

// Only the system prompt and the key vary between tests; the model "m" and the loopback endpoint
// are fixed, so expected bodies and URLs can be written out in full.
ProviderConfig config_with(std::string system_prompt, std::string key = "sk") {
    ProviderConfig c;
    c.model = "m";
    c.api_key = std::move(key);
    c.endpoint = "http://127.0.0.1:9";
    c.system_prompt = std::move(system_prompt);
    return c;
}

// Two user messages, for tests where only their count and order matter.
const std::vector<ChatMessage> kTwo = {{"user", "a"}, {"user", "b"}};

TEST(OpenAIRequest, BuildsTheChatCompletionsBody) {
    // With temperature and max_tokens left as config_with sets them, the body carries 0.7 and
    // 2048.
    const ProviderRequest plain = build_openai_request(config_with(""), kTwo);
    EXPECT_EQ(plain.url, "http://127.0.0.1:9/v1/chat/completions");
    EXPECT_EQ(plain.body,
              R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"user","content":"b"}],)"
              R"("temperature":0.7,"max_tokens":2048})");
    // A non-empty key becomes a single "Bearer " Authorization header.
    EXPECT_EQ(plain.headers, (Headers{{"Authorization", "Bearer sk"}}));

    // A non-empty system prompt is sent as the first message, with role "system".
    ProviderConfig with_system = config_with("S", "");
    // 1.0f must print as "1", not "1.0" or "1.000000", as the expected body shows.
    with_system.temperature = 1.0f;
    with_system.max_tokens = 512;
    // The message content holds a quote, which must reach the body escaped.
    const ProviderRequest local = build_openai_request(with_system, {{"assistant", "x\"y"}});
    EXPECT_EQ(
        local.body,
        R"({"model":"m","messages":[{"role":"system","content":"S"},{"role":"assistant","content":"x\"y"}],)"
        R"("temperature":1,"max_tokens":512})");
    // Local servers get no Authorization header at all.
    EXPECT_TRUE(local.headers.empty());

    // An empty message list still writes "messages":[] and does not drop the key.
    EXPECT_EQ(build_openai_request(config_with(""), {}).body,
              R"({"model":"m","messages":[],"temperature":0.7,"max_tokens":2048})");
}

// 3000000000 is above INT32_MAX (2147483647). Read as a signed 32-bit value it would print as
// -1294967296, so the body must carry the unsigned number.
TEST(OpenAIRequest, MaxTokensAboveTheSignedRangeStaysPositive) {
    ProviderConfig c = config_with("");
    c.max_tokens = 3000000000u;
    EXPECT_NE(build_openai_request(c, kTwo).body.find("\"max_tokens\":3000000000}"), std::string::npos);
}

TEST(ClaudeRequest, BuildsTheMessagesBodyWithTheSystemPromptApart) {
    // Claude gets the system prompt as a top-level "system" field, not as a message.
    const ProviderRequest with_system = build_claude_request(config_with("S"), {{"user", "a"}});
    EXPECT_EQ(with_system.url, "http://127.0.0.1:9/v1/messages");
    // The field order is model, max_tokens, system, messages, and the body has no temperature
    // field.
    EXPECT_EQ(with_system.body,
              R"({"model":"m","max_tokens":2048,"system":"S","messages":[{"role":"user","content":"a"}]})");
    // The key goes in x-api-key next to a version header; there is no Authorization header.
    EXPECT_EQ(with_system.headers, (Headers{{"anthropic-version", "2023-06-01"}, {"x-api-key", "sk"}}));

    // Messages with the role "system" are skipped, so only a system message leaves [].
    EXPECT_EQ(build_claude_request(config_with(""), {{"system", "s"}}).body,
              R"({"model":"m","max_tokens":2048,"messages":[]})");
    // System-role messages are dropped and the rest keep their order. With an empty prompt, no
    // "system" field is written.
    EXPECT_EQ(build_claude_request(config_with(""), {{"system", "s"}, {"user", "a"}, {"user", "b"}}).body,
              R"({"model":"m","max_tokens":2048,"messages":[{"role":"user","content":"a"},)"
              R"({"role":"user","content":"b"}]})");
    // The key header is sent even when empty.
    EXPECT_EQ(build_claude_request(config_with("", ""), kTwo).headers.at("x-api-key"), "");
}

// Gemini ignores the configured system prompt and all roles. Every message becomes one text part
// of a single contents entry.
TEST(GeminiRequest, SendsEveryMessageAsAPartAndTheKeyInAHeader) {
    ProviderConfig c = config_with("ignored");
    c.model = "gemini-2.0-flash";
    const ProviderRequest request = build_gemini_request(c, {{"user", "a"}, {"assistant", "b"}});
    // The model name is part of the URL path.
    EXPECT_EQ(request.url, "http://127.0.0.1:9/v1beta/models/gemini-2.0-flash:generateContent");
    EXPECT_EQ(request.body, R"({"contents":[{"parts":[{"text":"a"},{"text":"b"}]}],)"
                            R"("generationConfig":{"temperature":0.7,"maxOutputTokens":2048}})");
    // The key travels only in the x-goog-api-key header.
    EXPECT_EQ(request.headers, (Headers{{"x-goog-api-key", "sk"}}));
    // No copy of the key appears in the URL.
    EXPECT_EQ(request.url.find("sk"), std::string::npos);
}

TEST(ProviderRequests, EscapeEveryStringAndKeepTheEndpointAsGiven) {
    // A quote and a backslash in the prompt, a newline in the model and a slash at the end of the
    // endpoint check that each field is escaped or kept as given.
    ProviderConfig c = config_with("p\"\\");
    c.model = "m\n";
    c.endpoint = "http://127.0.0.1:9/";
    // The explicit length of 12 takes in the trailing 0x01 byte along with the quote, backslash,
    // tab, CR and LF before it.
    const std::vector<ChatMessage> hostile = {{"us\"er", std::string("q\"b\\t\tc\rd\ne\x01", 12)}};
    const char* content = R"("q\"b\\t\tc\rd\ne\u0001")";
    const ProviderRequest requests[] = {build_openai_request(c, hostile), build_claude_request(c, hostile),
                                        build_gemini_request(c, hostile)};
    for (const auto& r : requests) {
        // rfind with position 0 is a starts-with test. The trailing slash of the endpoint is kept,
        // so the path begins "//v1".
        EXPECT_EQ(r.url.rfind("http://127.0.0.1:9//v1", 0), 0u) << r.url;
        EXPECT_NE(r.body.find(content), std::string::npos) << r.body;
        // No raw newline may appear anywhere in a body, which proves the model "m\n" was escaped
        // as well.
        EXPECT_EQ(r.body.find('\n'), std::string::npos) << r.body;
    }
    // The OpenAI body carries the system prompt, escaped, as a system message.
    EXPECT_NE(requests[0].body.find(R"({"role":"system","content":"p\"\\"})"), std::string::npos);
    // The role string is escaped too.
    EXPECT_NE(requests[0].body.find(R"({"role":"us\"er",)"), std::string::npos);
    // The Claude body escapes both the model and its top-level system field.
    EXPECT_NE(requests[1].body.find(R"("model":"m\n","max_tokens":2048,"system":"p\"\\",)"),
              std::string::npos);
}

TEST(ProviderReply, ReportsHttpFailuresParseFailuresAndContent) {
    // The arguments are: transport success, status text, body, key to read, and model name.
    const AIResponse failed = read_provider_reply(false, "HTTP 401", R"({"error":"bad"})", "content", "m");
    // On transport failure the error is "HTTP error: ", then the status, a newline and the raw
    // body. The content and the model stay empty.
    EXPECT_EQ(failed.error, "HTTP error: HTTP 401\n{\"error\":\"bad\"}");
    EXPECT_EQ(failed.content, "");
    EXPECT_EQ(failed.model, "");
    EXPECT_FALSE(failed.ok());

    // The transport succeeded but the key has no string value, which gives a parse error that
    // quotes the body. The model is still set.
    const AIResponse unparsed = read_provider_reply(true, "", R"({"foo":1})", "content", "m");
    EXPECT_EQ(unparsed.error, "Could not parse response: {\"foo\":1}");
    EXPECT_EQ(unparsed.model, "m");

    // For a 600-byte body, only its first 500 bytes appear in the parse error.
    const std::string long_body(600, 'x');
    EXPECT_EQ(read_provider_reply(true, "", long_body, "content", "m").error,
              "Could not parse response: " + std::string(500, 'x'));

    // A string value under the key gives ok(), with that value as content and the given model.
    const AIResponse good = read_provider_reply(true, "", R"({"content":"hi"})", "content", "m");
    EXPECT_TRUE(good.ok());
    EXPECT_EQ(good.content, "hi");
    EXPECT_EQ(good.model, "m");
}

}  // namespace
}  // namespace tivra
