// The main window's timers 9001 (indexing progress) and 9002 (prompt result poll) as the
// Timers port. They belong to the window, so they keep running while the panel is hidden.
#pragma once

#include <QTimer>
#include <map>

#include "app/prompt/commands.h"
#include "app/prompt/panel.h"
#include "app/prompt/ports.h"
#include "app/shell.h"

namespace tivra {

class WindowTimers : public Timers {
public:
    // `window` is both the timers' parent and the Shell the ticks act on.
    template <typename Window>
    explicit WindowTimers(Window& window) {
        for (const int id : {kIndexProgressTimer, kResultPollTimer}) {
            QTimer* timer = new QTimer(&window);
            Shell& shell = window;
            QObject::connect(timer, &QTimer::timeout, &window, [&shell, id] {
                if (id == kResultPollTimer) {
                    on_result_poll_timer();
                } else {
                    on_index_progress_timer(shell);
                }
            });
            timers_[id] = timer;
        }
    }
    void start(int id, int period_ms) override {
        if (auto it = timers_.find(id); it != timers_.end()) it->second->start(period_ms);
    }
    void stop(int id) override {
        if (auto it = timers_.find(id); it != timers_.end()) it->second->stop();
    }
    bool running(int id) const override {
        auto it = timers_.find(id);
        return it != timers_.end() && it->second->isActive();
    }

private:
    std::map<int, QTimer*> timers_;
};

}  // namespace tivra
