// The ports through which the prompt panel's logic (interpreter, result poll, session
// start) reaches everything outside it: the panel's widgets, the window's timers, worker
// threads, the clock, sleeping and child processes. The Qt shell installs its own
// implementations when the window is built; tests install fakes (tests/app/prompt/fixture.h)
// before any window or session exists, so no test starts a real server or waits for real.
//
// All of these are used on the UI thread only, except WorkerHost::start's closure, which
// runs on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "app/prompt/output.h"
#include "platform/process.h"

namespace tivra {

// The Edit menu's items that act on text, run on the panel's widgets while it covers the
// document.
enum class PanelEdit { Undo, Redo, Cut, Copy, Paste, SelectAll };

// The shown prompt panel: its read-only output, its one-line input and its provider box.
// It exists exactly while the panel is shown (prompt_ports().view is null otherwise).
class PromptView {
public:
    virtual ~PromptView() = default;

    // Replaces the output's content with rendered runs (see render_prompt_output).
    virtual void show_output(const RenderedOutput& output) = 0;
    // Replaces the output's content with `text` (UTF-8), unstyled in the output's own format.
    virtual void set_output_text(const std::string& text) = 0;
    // Appends `text` (UTF-8) at the end of the output in its current format and scrolls
    // the end into view.
    virtual void append_output(const std::string& text) = 0;
    // The output's plain text as shown, lines joined with "\n".
    virtual std::string output_text() const = 0;

    // The input line as typed, in UTF-16 units (uncut; callers apply their own limits).
    virtual std::u16string input_text() const = 0;
    // Replaces the input line (UTF-8) and puts the caret at its end.
    virtual void set_input_text(const std::string& text) = 0;
    virtual void clear_input() = 0;

    // Refills the provider box with `items` and selects `selected` (none when it lies
    // outside the list).
    virtual void set_provider_items(const std::vector<std::string>& items, size_t selected) = 0;

    // Runs an Edit menu item on the panel's focused text widget: Copy and Select All on the
    // output when it has the focus, everything else on the input (the output is read-only,
    // so Undo, Redo, Cut and Paste change nothing there).
    virtual void edit(PanelEdit action) = 0;
};

// The main window's timers. Ids 9001 (indexing progress) and 9002 (prompt result poll)
// belong to the window, not the panel: they keep running while the panel is hidden. The
// window calls on_index_progress_timer() and on_result_poll_timer() on each tick.
inline constexpr int kIndexProgressTimer = 9001;
inline constexpr int kResultPollTimer = 9002;

class Timers {
public:
    virtual ~Timers() = default;
    // Starts the timer with this period; restarts it when it already runs.
    virtual void start(int id, int period_ms) = 0;
    virtual void stop(int id) = 0;
    virtual bool running(int id) const = 0;
};

// Runs prompt workers on their own threads and keeps count of them so that the window can
// wait for them, for a bounded time, when it goes away. A worker must only touch what its
// closure holds (copies and shared-owned objects): it may outlive the wait.
class WorkerHost {
public:
    virtual ~WorkerHost() = default;
    // Runs `work` on a new thread. Returns false when no thread could be started (the
    // closure is then destroyed without running).
    virtual bool start(std::function<void()> work) = 0;
    // Waits until every started worker has returned or `bound` has passed; true when all
    // returned.
    virtual bool wait_all(std::chrono::milliseconds bound) = 0;
};

// The local wall-clock time (session headers of the transcript).
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::tm local_now() = 0;
};

// Blocking waits on the UI thread (a service's start-up polling).
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleep_ms(uint32_t ms) = 0;
};

// Child processes, as platform/process.h starts them.
class ProcessStarter {
public:
    virtual ~ProcessStarter() = default;
    virtual ProcessStart start_detached(const std::vector<std::string>& argv, const std::string& working_dir) = 0;
    virtual FirstLine read_first_line(const std::vector<std::string>& argv, size_t max_bytes, uint32_t timeout_ms) = 0;
};

// The installed ports. `view` is set by the panel while it is shown; the others are never
// null (they default to the real implementations below, except `timers`, whose default
// does nothing until a window installs its own).
struct PromptPorts {
    PromptView* view = nullptr;
    Timers* timers;
    WorkerHost* workers;
    Clock* clock;
    Sleeper* sleeper;
    ProcessStarter* processes;
};

PromptPorts& prompt_ports();

// The real implementations, alive for the whole run (never destroyed, so a late worker
// or an exit path never meets a destroyed one).
Timers& idle_timers();
WorkerHost& thread_worker_host();
Clock& system_clock();
Sleeper& thread_sleeper();
ProcessStarter& platform_process_starter();

}  // namespace tivra
