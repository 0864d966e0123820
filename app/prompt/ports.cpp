/*
 * Supplies the default ports that prompt_ports() hands out: timers that never run, a worker host
 * that runs each closure on a detached thread and counts it, the local wall clock, a sleep on the
 * calling thread, and child processes started through the platform functions. prompt_ports()
 * builds its table once, on first call, with no view. Each default comes from its accessor, which
 * allocates it on first use.
 */
#include "app/prompt/ports.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tivra {
namespace {

// Every timer stays stopped until a window installs its own Timers: starts are dropped and
// running() is always false.
class IdleTimers : public Timers {
public:
    void start(int, int) override {}
    void stop(int) override {}
    bool running(int) const override { return false; }
};

// Threads counted under a mutex; wait_all waits on the count reaching zero.
class ThreadWorkerHost : public WorkerHost {
public:
    bool start(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            // The count rises before the thread exists, so a wait_all made right after start
            // returns true cannot see zero while the worker is still starting.
            ++running_;
        }
        // std::thread throws when no thread can be started; the catch takes the count back down so
        // that wait_all does not wait for a worker that never ran.
        try {
            std::thread([this, work = std::move(work)]() mutable {
                work();
                work = nullptr;  // the closure's copies go before the count drops
                std::lock_guard lock(mutex_);
                --running_;
                done_.notify_all();
            }).detach();
        } catch (...) {
            std::lock_guard lock(mutex_);
            --running_;
            return false;
        }
        return true;
    }
    bool wait_all(std::chrono::milliseconds bound) override {
        std::unique_lock lock(mutex_);
        // The predicate is rechecked after each wake-up, spurious ones included; false means at
        // least one worker was still counted when `bound` ran out.
        return done_.wait_for(lock, bound, [this] { return running_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int running_ = 0;
};

class SystemClock : public Clock {
public:
    std::tm local_now() override {
        const std::time_t now = std::time(nullptr);
        std::tm out{};
        // localtime_r fills the caller's `out` rather than a shared static buffer.
        localtime_r(&now, &out);
        return out;
    }
};

class ThreadSleeper : public Sleeper {
public:
    void sleep_ms(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

class PlatformProcessStarter : public ProcessStarter {
public:
    ProcessStart start_detached(const std::vector<std::string>& argv, const std::string& working_dir) override {
        return tivra::start_detached(argv, working_dir);
    }
    FirstLine read_first_line(const std::vector<std::string>& argv, size_t max_bytes, uint32_t timeout_ms) override {
        return tivra::read_first_line(argv, max_bytes, timeout_ms);
    }
};

}  // namespace

// Each is created on first use and never destroyed: detached workers may still be
// counted by the host after the program's statics are gone.
Timers& idle_timers() {
    static Timers* timers = new IdleTimers;
    return *timers;
}
WorkerHost& thread_worker_host() {
    static WorkerHost* host = new ThreadWorkerHost;
    return *host;
}
Clock& system_clock() {
    static Clock* clock = new SystemClock;
    return *clock;
}
Sleeper& thread_sleeper() {
    static Sleeper* sleeper = new ThreadSleeper;
    return *sleeper;
}
ProcessStarter& platform_process_starter() {
    static ProcessStarter* starter = new PlatformProcessStarter;
    return *starter;
}

PromptPorts& prompt_ports() {
    // `view` stays null until the panel is shown.
    static PromptPorts ports{nullptr, &idle_timers(), &thread_worker_host(), &system_clock(), &thread_sleeper(),
                             &platform_process_starter()};
    return ports;
}

}  // namespace tivra
