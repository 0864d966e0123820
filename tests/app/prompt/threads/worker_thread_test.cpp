// The prompt worker protocol on real threads (also run under ThreadSanitizer): results of
// many workers in a row are each shown once, in order, none lost; a worker still running
// when the window goes away finishes into its own result slot without touching anything
// destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "app/globals.h"
#include "app/prompt/commands.h"
#include "app/prompt/panel.h"
#include "app/prompt/ports.h"
#include "tests/app/app_fixture.h"
#include "tests/support/deadline.h"

namespace tivra {
namespace {

// The fakes, but workers on real threads.
class PromptWorkerThreadTest : public ::testing::Test {
protected:
    PromptWorkerThreadTest() {
        prompt_ports().workers = &thread_worker_host();
        prompt_ports().view = &ports_.view;
        g_panel_visible = true;
    }
    ~PromptWorkerThreadTest() override {
        thread_worker_host().wait_all(std::chrono::seconds(10));
        g_panel_visible = false;
    }

    FakePorts ports_;
    TempProgramFolder folder_;
    FakeShell shell_;
};

TEST_F(PromptWorkerThreadTest, ManyWorkersInARowLoseNoResult) {
    constexpr int kWorkers = 40;
    std::vector<std::string> shown;
    for (int i = 0; i < kWorkers; ++i) {
        PromptCommand cmd{shell_, "w", "", {}, false};
        const std::string text = "result " + std::to_string(i);
        // Each start may find the previous worker still running: poll (as timer 9002 does)
        // until it may start.
        const bool started = testing::wait_until([&] {
            if (start_prompt_worker(cmd, "caption\n", [text] { return text; })) return true;
            on_result_poll_timer();
            return false;
        });
        ASSERT_TRUE(started) << "worker " << i;
    }
    ASSERT_TRUE(thread_worker_host().wait_all(std::chrono::seconds(10)));
    on_result_poll_timer();
    // Every result reached the output and the transcript once, in order.
    EXPECT_EQ(ports_.view.renders, kWorkers);
    std::string expected;
    for (int i = 0; i < kWorkers; ++i) expected += "result " + std::to_string(i) + "\r\n";
    std::ifstream in(folder_.path() / "logs" / "prompt_session.log", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), expected);
    EXPECT_EQ(wide_to_utf8(ports_.view.text), "result " + std::to_string(kWorkers - 1) + "\n");
    std::lock_guard lock(g_result_slot->mutex);
    EXPECT_FALSE(g_result_slot->ai_busy);
    EXPECT_TRUE(g_result_slot->ai_result.empty());
}

TEST_F(PromptWorkerThreadTest, WorkerOutlivingTheWindowWritesOnlyItsOwnSlot) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> finished{false};
    const std::weak_ptr<PromptResultSlot> first_slot = g_result_slot;
    {
        PromptCommand cmd{shell_, "w", "", {}, false};
        ASSERT_TRUE(start_prompt_worker(cmd, "c\n", [&] {
            std::unique_lock lock(m);
            cv.wait_for(lock, testing::kWaitLimit, [&] { return release; });
            finished = true;
            return std::string("late result");
        }));
    }
    // The window goes away: a bounded wait that the worker outlasts, then the program's
    // state is replaced as static destruction would drop it.
    EXPECT_FALSE(thread_worker_host().wait_all(std::chrono::milliseconds(50)));
    prompt_ports().view = nullptr;
    g_result_slot = std::make_shared<PromptResultSlot>();
    EXPECT_FALSE(first_slot.expired()) << "the worker keeps its slot alive";
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(thread_worker_host().wait_all(std::chrono::seconds(10)));
    EXPECT_TRUE(finished);
    EXPECT_TRUE(first_slot.expired()) << "and releases it when done";
    std::lock_guard lock(g_result_slot->mutex);
    EXPECT_TRUE(g_result_slot->ai_result.empty());
}

}  // namespace
}  // namespace tivra
