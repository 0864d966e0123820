// The prompt command interpreter's frame: which row a line reaches, trimming and
// recording, what finishing a command writes where, and the worker protocol with the
// deferred worker host.
#include <gtest/gtest.h>

#include "tests/app/prompt/fixture.h"

namespace tivra {
namespace {

// Each line maps to a table row and the argument text after its command words. English command
// words match case-sensitively, so "Stats" falls to row 43 with the unknown lines. A command that
// needs an argument also reaches 43 without one, as "find", "use" and "kb" do. A leading line feed
// is not skipped here. "index stop x" reaches the plain index row with "stop x" as its argument,
// so a subcommand matches only when it is the whole line.
TEST(PromptDispatch, LinesReachTheirRowInTableOrder) {
    struct Case {
        const char* line;
        int row;
        const char* arg;
    };
    const Case cases[] = {
        {"stats", 1, ""},
        {"analyze", 1, ""},
        {"analyze x.png", 9, "x.png"},
        {"Stats", 43, ""},
        {"outline", 2, ""},
        {"outline generate", 34, ""},
        {"개요 생성", 34, ""},
        {"fulltext", 4, ""},
        {"find", 43, ""},
        {"find 한글 word", 5, "한글 word"},
        {"context 1 2", 6, "1 2"},
        {"search q", 7, "q"},
        {"web", 43, ""},
        {"file /tmp/a", 10, "/tmp/a"},
        {"dir /", 11, "/"},
        {"add openai sk-1 gpt-4o", 12, "sk-1 gpt-4o"},
        {"add ollama", 15, ""},
        {"add ollama m http://h", 15, "m http://h"},
        {"add tinyllama", 16, ""},
        {"use 1", 17, "1"},
        {"use", 43, ""},
        {"ai list", 18, ""},
        {"gpu start", 19, ""},
        {"gpu status", 20, ""},
        {"gpu", 20, ""},
        {"set bing k", 22, "k"},
        {"index clear", 23, ""},
        {"index stop", 24, ""},
        {"index stop x", 28, "stop x"},
        {"index stats", 27, ""},
        {"index", 28, ""},
        {"index /home /mnt/data", 28, "/home /mnt/data"},
        {"교정해줘", 29, ""},
        {"요약", 30, ""},
        {"번역 영어", 31, "영어"},
        {"translate", 43, ""},
        {"키워드 추출", 32, ""},
        {"tone formal", 33, "formal"},
        {"kb q", 35, "q"},
        {"knowledge q", 35, "q"},
        {"kbv q", 36, "q"},
        {"kbb q", 37, "q"},
        {"kbg q", 38, "q"},
        {"kb", 43, ""},
        {"help", 39, ""},
        {"history edit", 40, ""},
        {"history", 41, ""},
        {"history clear", 42, ""},
        {"ask what", 43, ""},
        {"\nstats", 43, ""},
    };
    for (const Case& c : cases) {
        const CommandMatch match = match_prompt_command(c.line);
        // Streaming the line names the failing case among the many in the table.
        EXPECT_EQ(match.row, c.row) << c.line;
        EXPECT_EQ(match.arg, c.arg) << c.line;
    }
}

using PromptFrameTest = PromptTest;

// Leading space and tab and the trailing CR LF are trimmed before recording. The history file and
// the transcript use CR LF, and the transcript echoes "> " plus the line, then the output and a
// blank line.
TEST_F(PromptFrameTest, TrimmedCommandIsRecordedShownAndLogged) {
    run(" \tstats\r\n");
    const std::string stats = "Sections: 1\nParagraphs: 1\nCharacters: 0\nHeadings: 0\n";
    EXPECT_EQ(output(), stats);
    EXPECT_TRUE(view().input.empty());
    EXPECT_EQ(g_cmd_history, std::vector<std::string>{"stats"});
    EXPECT_EQ(history_file(), "stats\r\n");
    EXPECT_EQ(transcript(), "> stats\r\n" + std::string("Sections: 1\r\nParagraphs: 1\r\nCharacters: 0\r\nHeadings: 0\r\n\r\n"));
}

// A line that trims to nothing is not recorded, and the input box keeps the untrimmed text.
TEST_F(PromptFrameTest, BlankLineDoesNothingAndKeepsTheInput) {
    run(" \t \r\n");
    EXPECT_EQ(view().input, u" \t \r\n");
    EXPECT_TRUE(g_cmd_history.empty());
    EXPECT_EQ(transcript(), "");
    EXPECT_EQ(output(), kOutputPlaceholder);
}

// Hiding the panel leaves no view, so execution returns before anything is recorded.
TEST_F(PromptFrameTest, HiddenPanelRunsNothing) {
    toggle_prompt_panel(shell_);
    ASSERT_EQ(prompt_ports().view, nullptr);
    do_ai_prompt_execute(shell_);
    EXPECT_TRUE(g_cmd_history.empty());
}

// Only a line equal to the one just before is dropped; "help" after "stats" is recorded again.
TEST_F(PromptFrameTest, RepeatedLineIsRecordedOnce) {
    run("help");
    run("help");
    run("stats");
    run("help");
    EXPECT_EQ(g_cmd_history, (std::vector<std::string>{"help", "stats", "help"}));
    EXPECT_EQ(history_file(), "help\r\nstats\r\nhelp\r\n");
}

// The key filter matches whatever the case and spacing of "add"/"set" and the provider. Only the
// command words survive, so the echo reads "> add openai".
TEST_F(PromptFrameTest, KeyBearingLinesNeverReachHistoryOrTranscriptWithTheirKey) {
    const char* lines[] = {
        "add openai sk-SECRET gpt-4o", "Add OpenAI sk-SECRET",     "add  openai sk-SECRET",
        "add\topenai sk-SECRET",      "\tADD CLAUDE sk-SECRET",    "add gemini sk-SECRET",
        "set google sk-SECRET cx",    "set  bing sk-SECRET",       "SET BING\tsk-SECRET",
    };
    for (const char* line : lines) run(line);
    EXPECT_EQ(history_file().find("SECRET"), std::string::npos);
    EXPECT_EQ(transcript().find("SECRET"), std::string::npos) << transcript();
    for (const std::string& entry : g_cmd_history) EXPECT_EQ(entry.find("SECRET"), std::string::npos) << entry;
    EXPECT_NE(transcript().find("> add openai\r\n"), std::string::npos);
    EXPECT_NE(transcript().find("> set bing\r\n"), std::string::npos);
}

// Unlike the key filter, dispatch is case-sensitive, so "Add" reaches the unknown-command answer.
TEST_F(PromptFrameTest, MisspeltKeyCommandIsAnUnknownCommand) {
    run("Add openai sk-SECRET");
    EXPECT_EQ(output(), "Unknown command. Type 'help' for commands.\n");
}

// Units 0 to 4094 are kept, so 'b' at 4094 is the last unit and 'c' at 4095 is cut.
TEST_F(PromptFrameTest, InputIsCutAt4095Units) {
    std::u16string line(5000, u'a');
    line[4094] = u'b';
    line[4095] = u'c';
    view().input = line;
    do_ai_prompt_execute(shell_);
    ASSERT_EQ(g_cmd_history.size(), 1u);
    EXPECT_EQ(g_cmd_history[0].size(), 4095u);
    EXPECT_EQ(g_cmd_history[0].back(), 'b');
}

// An embedded line feed becomes a space. The echo "> load a b.txt\r\n" is 2 + 12 + 2 = 16 bytes.
TEST_F(PromptFrameTest, LineEndsInsideALineAreRecordedAsSpaces) {
    run("load a\nb.txt");
    EXPECT_EQ(g_cmd_history, std::vector<std::string>{"load a b.txt"});
    EXPECT_EQ(transcript().substr(0, 16), "> load a b.txt\r\n");
}

// A worker command as the later command groups start it.
void start_echo_worker(PromptCommand& cmd, std::string result) {
    // The caption becomes the spinner text, and the lambda's return value is the result that the
    // poll later shows.
    start_prompt_worker(cmd, "[Echo] working...\n", [result] { return result; });
}

// The first start arms the result poll at 200 ms. Each poll before the result advances the spinner
// frame, from '|' to '/'. The output keeps the heading text without its "## " marker, while the
// transcript keeps the raw markdown.
TEST_F(PromptFrameTest, WorkerProtocolShowsSpinnerThenResult) {
    PromptCommand cmd{shell_, "echo", "", {}, false};
    start_echo_worker(cmd, "## Done\nresult text");
    EXPECT_TRUE(cmd.started_worker);
    EXPECT_EQ(ports_.timers.period(kResultPollTimer), 200);
    EXPECT_EQ(g_spinner_text, "[Echo] working...\n");
    ASSERT_EQ(ports_.workers.pending(), 1u);

    // The blank line appears because the caption already ends in a line feed and spinner_text adds
    // another.
    on_result_poll_timer();
    EXPECT_EQ(output(), "[Echo] working...\n\n  | Searching.");
    on_result_poll_timer();
    EXPECT_EQ(output(), "[Echo] working...\n\n  / Searching.");

    // A second worker while busy starts nothing.
    PromptCommand second{shell_, "echo", "", {}, false};
    // While a worker is pending, a second start leaves started_worker false and queues nothing.
    start_echo_worker(second, "other");
    EXPECT_FALSE(second.started_worker);
    EXPECT_EQ(ports_.workers.pending(), 1u);

    ports_.workers.run_all();
    on_result_poll_timer();
    EXPECT_FALSE(ports_.timers.running(kResultPollTimer));
    EXPECT_EQ(output(), "Done\nresult text\n");
    EXPECT_EQ(transcript(), "## Done\r\nresult text\r\n");
}

// Tick 24 gives the same text as tick 0, so the frames repeat every 24 ticks. Tick 5 shows '/'
// with two dots and tick 23 shows '\' with six.
TEST_F(PromptFrameTest, SpinnerFramesAndDots) {
    EXPECT_EQ(spinner_text("c", 0), "c\n  | Searching.");
    EXPECT_EQ(spinner_text("c", 5), "c\n  / Searching..");
    EXPECT_EQ(spinner_text("c", 23), "c\n  \\ Searching......");
    EXPECT_EQ(spinner_text("c", 24), "c\n  | Searching.");
}

// "history clear" still empties the history, but only the echo lines reach the transcript while
// the worker is busy.
TEST_F(PromptFrameTest, WhileBusyCommandsRunButTheirOutputIsDropped) {
    PromptCommand cmd{shell_, "echo", "", {}, false};
    start_echo_worker(cmd, "late");
    const std::string before = transcript();
    run("stats");
    run("history clear");
    EXPECT_TRUE(g_cmd_history.empty()) << "the command still ran";
    EXPECT_EQ(transcript(), before + "> stats\r\n> history clear\r\n");
}

// The first worker has finished but has not been polled. Starting the second flushes that result
// first, so both results reach the transcript in order.
TEST_F(PromptFrameTest, WaitingResultIsShownBeforeTheNextWorkerStarts) {
    PromptCommand first{shell_, "echo", "", {}, false};
    start_echo_worker(first, "first result");
    ports_.workers.run_all();  // finished, not yet polled
    PromptCommand second{shell_, "echo", "", {}, false};
    start_echo_worker(second, "second result");
    EXPECT_TRUE(second.started_worker);
    ports_.workers.run_all();
    on_result_poll_timer();
    EXPECT_EQ(transcript(), "first result\r\nsecond result\r\n");
}

// not_available_yet writes a single line naming the command into cmd.out.
TEST_F(PromptFrameTest, CommandNotBuiltYetAnswersInOneLine) {
    PromptCommand cmd{shell_, "web x", "x", {}, false};
    not_available_yet(cmd, "web");
    EXPECT_EQ(cmd.out.str(), "The 'web' command is not available yet.\n");
}

}  // namespace
}  // namespace tivra
