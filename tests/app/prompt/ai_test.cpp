// The AI writing commands and the free-text chat against a local test server standing in
// for the model server's chat route: which text each command sends, what its caption and
// result say, how provider failures show, and what happens while a worker runs.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ai/provider_wire.h"
#include "app/window/commands.h"
#include "tests/app/prompt/fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/deadline.h"

namespace tivra {
namespace {

using testing::HttpTestServer;
using testing::Reply;

// Route of the chat completions endpoint that every provider request in these tests is expected to
// reach.
constexpr const char* kChatPath = "/v1/chat/completions";

// Wraps already JSON-escaped text as the one assistant message of a chat reply; the caller escapes
// quotes and line feeds itself.
std::string chat_reply(const std::string& escaped_content) {
    return R"({"choices":[{"message":{"role":"assistant","content":")" + escaped_content + R"("}}]})";
}

// n Hangul syllables (3 bytes each).
std::string hangul(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "가";
    return s;
}

class PromptAiTest : public PromptTest {
protected:
    void SetUp() override {
        PromptTest::SetUp();
        // Default reply for every test. Its escaped quotes and \n must come back decoded: 답변 "ok",
        // then 끝 on the next line.
        server_.route(kChatPath, Reply::json(chat_reply("답변 \\\"ok\\\"\\n끝")));
    }

    void add_provider(const std::string& model = "m") {
        const ProviderConfig config = make_ollama_config(model, server_.base_url());
        g_ai_manager->add_provider(config);
        // The provider just added is last in the list, so count() - 1 makes it the active one.
        g_ai_manager->set_active(g_ai_manager->count() - 1);
    }
    static void set_document(const std::string& text) {
        g_document.section_at(0).paragraphs.at(0).runs.at(0).text = text;
    }
    // The body a provider for `model` sends for one user message holding `content`.
    std::string expected_body(const std::string& content, const std::string& model = "m") const {
        // Uses the same request builder as the code under test, so comparing bodies checks the
        // message text and not the JSON layout.
        return build_openai_request(make_ollama_config(model, server_.base_url()), {ChatMessage{"user", content}})
            .body;
    }
    std::string last_sent() const { return server_.requests().back().body; }

    HttpTestServer server_;
};

TEST_F(PromptAiTest, EachCommandSendsItsInstructionAndTagsTheReply) {
    add_provider();
    const std::string doc = "한글 문서 본문입니다. Mixed text.";
    // The document's text as sent ends with a line feed after its one paragraph.
    const std::string doc_text = doc + "\n";
    struct Case {
        std::string line;
        std::string content;  // the one user message sent
        std::string caption;
        std::string tag;
    };
    // The caption gives the byte size of the text sent, where each Hangul syllable counts three
    // bytes.
    const std::string bytes = " (" + std::to_string(doc_text.size()) + " bytes)...\n";
    const Case cases[] = {
        {"교정",
         "다음 텍스트의 맞춤법, 문법, 어색한 표현을 찾아서 교정해주세요.\n원본과 수정본을 함께 보여주세요.\n\n" + doc_text,
         "[AI Agent] Proofreading" + bytes, "[Proofread]"},
        {"proofread",
         "다음 텍스트의 맞춤법, 문법, 어색한 표현을 찾아서 교정해주세요.\n원본과 수정본을 함께 보여주세요.\n\n" + doc_text,
         "[AI Agent] Proofreading" + bytes, "[Proofread]"},
        {"요약해줘",
         "다음 텍스트를 한국어로 간결하게 요약해주세요.\n핵심 내용을 3~5개 항목으로 정리해주세요.\n\n" + doc_text,
         "[AI Agent] Summarizing" + bytes, "[Summary]"},
        {"번역 영어",
         "다음 텍스트를 영어로 번역해주세요.\n자연스러운 표현으로 번역하세요. 원문의 형식(줄바꿈, 목록 등)을 "
         "유지하세요.\n\n" +
             doc_text,
         "[Translate] 영어" + bytes, "[Translate → 영어]"},
        {"translate English",
         "다음 텍스트를 English로 번역해주세요.\n자연스러운 표현으로 번역하세요. 원문의 형식(줄바꿈, 목록 등)을 "
         "유지하세요.\n\n" +
             doc_text,
         "[Translate] English" + bytes, "[Translate → English]"},
        {"키워드 추출",
         "다음 텍스트에서 핵심 키워드를 10~15개 추출해주세요.\n각 키워드에 간단한 설명을 붙여주세요.\n\n" + doc_text,
         "[AI Agent] Extracting keywords" + bytes, "[Keywords]"},
        {"톤 공식적",
         "다음 텍스트의 톤을 '공식적'으로 변경해주세요.\n내용은 유지하되 문체만 바꿔주세요.\n\n" + doc_text,
         "[AI Agent] Changing tone to 공식적...\n", "[AI Agent - Tone: 공식적]"},
        {"개요 생성",
         "다음 문서의 내용을 분석하여 구조화된 개요(목차)를 생성해주세요.\nH1, H2, H3 수준으로 계층적으로 "
         "작성해주세요.\n\n" +
             doc_text,
         "[AI Agent] Generating outline...\n", "[AI Agent - Outline]"},
        {"이 문서의 주제는?", "Current document:\n" + doc_text + "\n\nUser request: 이 문서의 주제는?",
         "[Ollama m] Thinking...\n", "[Ollama m]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        set_document(doc);
        view().set_output_text("");  // no panel text: the context is the document
        run(c.line);
        EXPECT_EQ(g_spinner_text, c.caption);
        // Starting a worker arms the result poll timer with a period of 200.
        EXPECT_EQ(ports_.timers.period(kResultPollTimer), 200);
        // The result is the command's tag, a blank line, then the decoded reply.
        EXPECT_EQ(finish_worker(), c.tag + "\n\n답변 \"ok\"\n끝");
        // Each command sends exactly one user message. The writing commands send their instruction
        // followed by the document. A free line sends the document under a heading, followed by
        // the request.
        EXPECT_EQ(last_sent(), expected_body(c.content));
        EXPECT_EQ(server_.requests().back().path(), kChatPath);
    }
    // One request per case: no command sends twice.
    EXPECT_EQ(server_.request_count(), std::size(cases));
}

TEST_F(PromptAiTest, ContextIsThePanelTextUnlessShortTaggedOrTheGreeting) {
    add_provider();
    set_document("문서");
    struct Case {
        std::string panel;
        std::string context;
    };
    // Panel text counts as context from 11 characters up, where Hangul syllables count one each
    // rather than three. It must also not start with a tag such as [Summary], and must not be the
    // greeting placeholder or only blanks. Otherwise the document is taken.
    const Case cases[] = {
        {"0123456789", "문서\n"},                 // 10 units: too short
        {"0123456789A", "0123456789A"},           // 11 units
        {"가나다라마바사아자차카", "가나다라마바사아자차카"},  // 11 units, 33 bytes
        {"[Summary]\n\nsome earlier result", "문서\n"},
        {kOutputPlaceholder, "문서\n"},
        {"             \n ", "문서\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.panel);
        view().set_output_text(c.panel);
        EXPECT_EQ(get_ai_context_text(), c.context);
    }
}

TEST_F(PromptAiTest, LongContextsAreCutOnCharacterBoundaries) {
    // 2400 syllables (7200 bytes) on the panel: 6000 bytes, a character boundary.
    view().set_output_text(hangul(2400));
    // The panel context is cut at 6000 bytes, which 2000 syllables fill exactly.
    EXPECT_EQ(get_ai_context_text(), hangul(2000));
    // Byte 6000 inside a character: one ASCII byte first shifts every syllable by one.
    view().set_output_text("a" + hangul(6666));
    // With one ASCII byte first, whole characters end at 1+3k bytes: byte 5998 fits, and the next
    // character would end at 6001.
    EXPECT_EQ(get_ai_context_text().size(), 5998u);
    view().set_output_text("ab" + hangul(6666));
    // Two ASCII bytes first move the last whole character's end to byte 5999.
    EXPECT_EQ(get_ai_context_text().size(), 5999u);

    // The chat context keeps its heading inside the 4000 bytes and ends on a character.
    // Byte 4000 falls on the third byte of a syllable: 3998 bytes are kept.
    EXPECT_EQ(chat_context_text("xy" + hangul(3000) + "\n"),
              "Current document:\nxy" + hangul(1326) + "\n...(truncated)");
    // The 18-byte heading plus 3982 bytes fills exactly 4000 bytes, so nothing is cut and no
    // marker is added.
    EXPECT_EQ(chat_context_text(std::string(3982, 'a')), "Current document:\n" + std::string(3982, 'a'));
    // One byte more and the text is cut back to 3982 bytes with the marker after it, so the marker
    // is not counted in the 4000.
    EXPECT_EQ(chat_context_text(std::string(3983, 'a')),
              "Current document:\n" + std::string(3982, 'a') + "\n...(truncated)");
}

TEST_F(PromptAiTest, LongDocumentsSendWholeCharacters) {
    add_provider();
    // A 15002-byte document, far past the 6000-byte cap.
    set_document("ab" + hangul(5000));
    const struct {
        const char* line;
        const char* instruction_end;
    } cases[] = {{"tone formal", "문체만 바꿔주세요.\n\n"}, {"outline generate", "작성해주세요.\n\n"}, {"what?", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        run(c.line);
        finish_worker();
        const std::string body = last_sent();
        // A cut inside a syllable would leave bytes in the body that are not valid UTF-8.
        EXPECT_TRUE(utf8_is_valid(body));
        if (c.instruction_end != nullptr) {
            // "ab" and 1999 syllables: 5999 bytes, the last whole character before byte 6000.
            EXPECT_NE(body.find(json_escape_basic(std::string(c.instruction_end) + "ab" + hangul(1999)) + "\"}]"), std::string::npos);
        } else {
            // Inside the JSON body the line feeds appear escaped. The chat cut keeps "ab" and 1326
            // syllables, 3998 bytes with the heading, as in the context test.
            EXPECT_NE(body.find("Current document:\\nab" + hangul(1326) + "\\n...(truncated)\\n\\nUser request: what?"),
                      std::string::npos);
        }
    }
}

TEST_F(PromptAiTest, EmptyTextsWriteTheirLineAndStartNothing) {
    add_provider();
    set_document(" \t ");  // white space only counts as empty
    const struct {
        const char* line;
        const char* answer;
    } cases[] = {
        {"proofread", "No content to proofread.\n"},
        {"요약", "No content to summarize.\n"},
        {"translate 日本語", "No content to translate.\n"},
        {"keywords", "No content for keyword extraction.\n"},
        {"tone formal", "Document is empty.\n"},
        {"개요 생성", "Document is empty.\n"},
    };
    for (const auto& c : cases) {
        // "short" is under 11 characters, so the context falls back to the blank document.
        view().set_output_text("short");
        run(c.line);
        EXPECT_EQ(output(), c.answer) << c.line;
    }
    // Each empty check answers before any worker starts or any request leaves.
    EXPECT_EQ(ports_.workers.started, 0);
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(PromptAiTest, FailuresShowAsErrors) {
    add_provider();
    set_document("본문");
    struct Case {
        const char* name;
        Reply reply;
        std::string result;
    };
    const Case cases[] = {
        {"401", Reply::json(R"({"error":"bad key"})", 401), "[Error] HTTP error: HTTP 401\n{\"error\":\"bad key\"}"},
        {"500 with a JSON body", Reply::json(R"({"error":{"message":"모델 없음"}})", 500),
         "[Error] HTTP error: HTTP 500\n{\"error\":{\"message\":\"모델 없음\"}}"},
        {"malformed JSON", Reply::json(R"({"choices":[{"message":)"),
         "[Error] Could not parse response: {\"choices\":[{\"message\":"},
        {"escapes and Hangul", Reply::json(chat_reply(R"(줄\n탭\t\"인용\" \ud55c\uae00 \\ \u003c)")),
         "[Summary]\n\n줄\n탭\t\"인용\" 한글 \\ <"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_.route(kChatPath, c.reply);
        run("summarize");
        EXPECT_EQ(finish_worker(), c.result);
    }
    // An error result is tagged "[": the next command takes the document again.
    run("keywords");
    // 7 bytes: the two syllables of 본문 make six, plus the line feed.
    EXPECT_EQ(g_spinner_text, "[AI Agent] Extracting keywords (7 bytes)...\n");
}

TEST_F(PromptAiTest, RefusedConnectionAndNoProvider) {
    // Nothing listens on the closed address: the connection is refused.
    g_ai_manager->add_provider(make_ollama_config("m", FakePorts::kClosedAddress));
    g_ai_manager->set_active(0);
    set_document("본문");
    run("요약");
    const std::string refused = finish_worker();
    // rfind at position 0 checks only that the result starts with the prefix; the rest of the
    // message is not checked.
    EXPECT_EQ(refused.rfind("[Error] HTTP error: ", 0), 0u) << refused;

    // Without a provider the writing commands still start their worker, whose result says so.
    g_ai_manager->remove_provider(0);
    run("proofread");
    EXPECT_EQ(g_spinner_text, "[AI Agent] Proofreading (7 bytes)...\n");
    // The missing provider is reported as the worker's result, so the caption still appears first.
    EXPECT_EQ(finish_worker(), "No AI provider.\n");
    // The transcript stores the result with CRLF line ends and a blank line after it.
    EXPECT_NE(transcript().find("No AI provider.\r\n\r\n"), std::string::npos);
}

TEST_F(PromptAiTest, SpinnerRunsWhileTheReplyIsSlowAndASecondCommandStartsNothing) {
    HttpTestServer slow;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The handler blocks until released, or until kWaitLimit, keeping the worker busy while the
    // spinner and later lines are watched.
    slow.set_handler([released](const testing::RecordedRequest&) {
        released.wait_for(testing::kWaitLimit);
        return Reply::json(chat_reply("느린 답"));
    });
    g_ai_manager->add_provider(make_ollama_config("m", slow.base_url()));
    set_document("본문");

    run("요약");
    ASSERT_EQ(ports_.workers.pending(), 1u);
    // The worker runs on its own thread because its request blocks; the test thread stays free to
    // drive the poll timer.
    std::thread worker([this] { ports_.workers.run_next(); });
    // Waits until the server holds the request, so the worker is known to be inside it.
    testing::wait_or_end([&] { return slow.request_count() > 0; }, "the summary request reaching the server");

    // Each poll while the worker runs shows the caption with the next spinner frame: "|" first,
    // then "/".
    on_result_poll_timer();
    EXPECT_EQ(output(), "[AI Agent] Summarizing (7 bytes)...\n\n  | Searching.");
    run("keywords");  // refused while the first runs
    run("what is this?");
    // Both later lines were refused, so only one worker was ever started.
    EXPECT_EQ(ports_.workers.started, 1);
    on_result_poll_timer();
    EXPECT_EQ(output(), "[AI Agent] Summarizing (7 bytes)...\n\n  / Searching.");

    release.set_value();
    worker.join();
    on_result_poll_timer();
    // Once released, the next poll replaces the spinner with the result and a trailing line feed.
    EXPECT_EQ(output(), "[Summary]\n\n느린 답\n");
    EXPECT_EQ(slow.request_count(), 1u);
    // The refused lines are still logged in order, before the result.
    EXPECT_NE(transcript().find("> keywords\r\n> what is this?\r\n[Summary]"), std::string::npos);
}

TEST_F(PromptAiTest, ChatKeepsItsProviderWhenTheListChanges) {
    HttpTestServer other;
    other.route(kChatPath, Reply::json(chat_reply("other")));
    add_provider("m");
    set_document("본문");
    run("first question");
    EXPECT_EQ(g_spinner_text, "[Ollama m] Thinking...\n");

    // The provider is switched, then the whole list replaced, before the worker runs.
    g_ai_manager->add_provider(make_ollama_config("n", other.base_url()));
    g_ai_manager->set_active(1);
    g_ai_manager->remove_provider(0);
    // Even a new manager object doesn't change where the queued chat goes: it stays bound to
    // provider m, which was active when the line ran.
    g_ai_manager = std::make_shared<AIProviderManager>();
    // The reply still comes from the first server, under the first provider's tag.
    EXPECT_EQ(finish_worker(), "[Ollama m]\n\n답변 \"ok\"\n끝");
    EXPECT_EQ(server_.request_count(), 1u);
    EXPECT_EQ(other.request_count(), 0u);
}

TEST_F(PromptAiTest, AiMenuItemsShowThePanelAndRunTheirCommand) {
    add_provider();
    set_document("본문");
    const struct {
        int id;
        const char* line;
    } cases[] = {
        {4010, "translate 한국어"}, {4011, "translate English"}, {4012, "translate 日本語"},
        {4013, "translate 中文"},   {4020, "proofread"},         {4021, "summarize"},
        {4022, "keywords"},
    };
    // Menu ids 4010 to 4013 run the four translations, and 4020 to 4022 run proofread, summarize
    // and keywords; each is recorded in the history as that line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Hiding the panel first shows that the menu command itself brings it back.
        toggle_prompt_panel(shell_);  // hide
        ASSERT_FALSE(g_panel_visible);
        MemoryDocumentFiles files;
        on_command(shell_, files, c.id);
        EXPECT_TRUE(g_panel_visible);
        EXPECT_EQ(g_cmd_history.back(), c.line);
        // The greeting line is no context: the document is sent.
        EXPECT_NE(g_spinner_text.find("(7 bytes)"), std::string::npos) << g_spinner_text;
        // Each worker is finished so that the next menu item is not refused as a second command.
        finish_worker();
    }
    EXPECT_EQ(server_.request_count(), std::size(cases));
}

}  // namespace
}  // namespace tivra
