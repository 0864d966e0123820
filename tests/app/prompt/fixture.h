// A fresh session with the prompt panel shown and its ports faked, plus helpers to type a
// command and read what the panel, the transcript and the history file hold.
#pragma once

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "app/prompt/commands.h"
#include "app/prompt/panel.h"
#include "tests/app/app_fixture.h"

namespace tivra {

class PromptTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        toggle_prompt_panel(shell_);
        transcript_start_ = whole_transcript().size();
    }

    // Types `line` into the input and presses Enter.
    void run(const std::string& line) {
        view().input = utf8_to_wide(line);
        do_ai_prompt_execute(shell_);
    }

    // Runs the queued workers and the result poll that shows the result; returns the
    // result text as the worker left it.
    std::string finish_worker() {
        ports_.workers.run_all();
        std::string result;
        {
            std::lock_guard lock(g_result_slot->mutex);
            result = g_result_slot->ai_result;
        }
        on_result_poll_timer();
        EXPECT_EQ(output().empty(), result.empty());
        return result;
    }

    FakePromptView& view() { return ports_.view; }
    std::string output() const { return wide_to_utf8(ports_.view.text); }
    // What the transcript gained after the session start of SetUp.
    std::string transcript() const { return whole_transcript().substr(transcript_start_); }
    std::string whole_transcript() const { return read_file(dir_ / "logs" / "prompt_session.log"); }
    std::string history_file() const { return read_file(dir_ / "logs" / "cmd_history.txt"); }

    static std::string read_file(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    size_t transcript_start_ = 0;
};

}  // namespace tivra
