// Fakes for the prompt ports (app/prompt/ports.h) and a guard that installs them, with a
// fresh set of the prompt globals, for the life of a test. No fake starts a thread or a
// process, sleeps or reads the clock: tests run queued workers themselves, fire timers
// by calling their tick functions, and script what processes and the clock answer.
#pragma once

#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/provider_manager.h"
#include "ai/web_tools.h"
#include "app/globals.h"
#include "app/prompt/ports.h"
#include "core/text.h"
#include "knowledge/knowledge_index.h"

namespace tivra {

// The panel's widgets as data: what the output shows, the input line, the provider box.
class FakePromptView : public PromptView {
public:
    void show_output(const RenderedOutput& output) override {
        ++renders;
        rendered = output;
        text.clear();
        for (const OutputRun& run : output.runs) text += run.text;
    }
    void set_output_text(const std::string& utf8) override {
        rendered = RenderedOutput{true, {OutputRun{utf8_to_wide(utf8), output_format::kPlain}}};
        text = utf8_to_wide(utf8);
    }
    void append_output(const std::string& utf8) override {
        std::string lf;
        for (size_t i = 0; i < utf8.size(); ++i)
            if (!(utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n')) lf.push_back(utf8[i]);
        text += utf8_to_wide(lf);
    }
    std::string output_text() const override { return wide_to_utf8(text); }
    std::u16string input_text() const override { return input; }
    void set_input_text(const std::string& utf8) override { input = utf8_to_wide(utf8); }
    void clear_input() override { input.clear(); }
    void set_provider_items(const std::vector<std::string>& items, size_t selected_index) override {
        provider_items = items;
        selected = selected_index;
    }
    void edit(PanelEdit action) override { edits.push_back(action); }

    std::u16string text;      // the output's plain text, "\n" line ends
    RenderedOutput rendered;  // the last content set as a whole
    int renders = 0;          // show_output calls
    std::u16string input;
    std::vector<std::string> provider_items;
    size_t selected = 0;
    std::vector<PanelEdit> edits;  // Edit menu items run on the panel, in order
};

// Timers as state: which run, with what period, and every start in order.
class FakeTimers : public Timers {
public:
    void start(int id, int period_ms) override {
        periods[id] = period_ms;
        starts.push_back({id, period_ms});
    }
    void stop(int id) override { periods.erase(id); }
    bool running(int id) const override { return periods.count(id) != 0; }
    int period(int id) const {
        auto it = periods.find(id);
        return it == periods.end() ? 0 : it->second;
    }

    std::map<int, int> periods;
    std::vector<std::pair<int, int>> starts;
};

// Workers are queued, not run: the test runs them (on its own thread or another).
class DeferredWorkerHost : public WorkerHost {
public:
    bool start(std::function<void()> work) override {
        if (refuse_start) return false;
        queue.push_back(std::move(work));
        ++started;
        return true;
    }
    bool wait_all(std::chrono::milliseconds) override { return queue.empty(); }

    // Runs the oldest queued worker on the calling thread; false when none is queued.
    bool run_next() {
        if (queue.empty()) return false;
        std::function<void()> work = std::move(queue.front());
        queue.pop_front();
        work();
        return true;
    }
    void run_all() {
        while (run_next()) {
        }
    }
    size_t pending() const { return queue.size(); }

    std::deque<std::function<void()>> queue;
    int started = 0;
    bool refuse_start = false;  // simulates a thread that cannot be created
};

class FakeClock : public Clock {
public:
    FakeClock() {
        now.tm_year = 2026 - 1900;
        now.tm_mon = 11;
        now.tm_mday = 13;
        now.tm_hour = 10;
        now.tm_min = 58;
        now.tm_sec = 0;
    }
    std::tm local_now() override { return now; }
    std::tm now{};
};

// Records each sleep; `on_sleep` lets a test change the world between two waits.
class FakeSleeper : public Sleeper {
public:
    void sleep_ms(uint32_t ms) override {
        sleeps.push_back(ms);
        if (on_sleep) on_sleep();
    }
    std::vector<uint32_t> sleeps;
    std::function<void()> on_sleep;
};

// Records every start; answers from the scripted results.
class FakeProcessStarter : public ProcessStarter {
public:
    struct Call {
        std::vector<std::string> argv;
        std::string working_dir;
    };
    ProcessStart start_detached(const std::vector<std::string>& argv, const std::string& working_dir) override {
        detached.push_back({argv, working_dir});
        return start_result;
    }
    FirstLine read_first_line(const std::vector<std::string>& argv, size_t max_bytes, uint32_t timeout_ms) override {
        line_reads.push_back({argv, {}});
        last_max_bytes = max_bytes;
        last_timeout_ms = timeout_ms;
        return first_line;
    }

    std::vector<Call> detached;
    std::vector<Call> line_reads;
    ProcessStart start_result{true, 0};
    FirstLine first_line{FirstLine::Outcome::CannotStart, "", 2};
    size_t last_max_bytes = 0;
    uint32_t last_timeout_ms = 0;
};

// Installs the fakes and fresh prompt globals while it lives; restores the real ports
// afterwards. The local service addresses point at a closed loopback port, so nothing
// reaches a real server unless a test points them at its own test server.
class FakePorts {
public:
    static constexpr const char* kClosedAddress = "http://127.0.0.1:9";

    FakePorts() : saved_(prompt_ports()) {
        prompt_ports() = PromptPorts{nullptr, &timers, &workers, &clock, &sleeper, &processes};
        reset_globals();
        g_local_services.model_server = kClosedAddress;
        g_local_services.llama_cpp = kClosedAddress;
        g_local_services.embedding_service = kClosedAddress;
    }
    ~FakePorts() {
        reset_globals();
        g_local_services = LocalServiceSettings{};
        prompt_ports() = saved_;
    }
    FakePorts(const FakePorts&) = delete;
    FakePorts& operator=(const FakePorts&) = delete;

    FakePromptView view;  // the shown panel (installed by FakeShell::create_prompt_panel)
    FakeTimers timers;
    DeferredWorkerHost workers;
    FakeClock clock;
    FakeSleeper sleeper;
    FakeProcessStarter processes;

private:
    static void reset_globals() {
        g_result_slot = std::make_shared<PromptResultSlot>();
        g_prompt_abort = std::make_shared<std::atomic<bool>>(false);
        g_spinner_text.clear();
        g_spinner_tick = 0;
        g_cmd_history.clear();
        g_history_pos = -1;
        g_history_draft.clear();
        g_ai_manager = std::make_shared<AIProviderManager>();
        g_web_search = std::make_shared<WebSearch>();
        g_knowledge_index = std::make_shared<KnowledgeIndex>();
        g_ai_config_path.clear();
        g_panel_visible = false;
        g_pending_notices.clear();
        prompt_ports().view = nullptr;
    }

    PromptPorts saved_;
};

}  // namespace tivra
