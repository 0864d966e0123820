// Prompt workers on real threads while the UI thread changes what they were started
// from: the provider list replaced and the window closed during a chat, and a pending
// image request when the window closes. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/window/file_commands.h"
#include "tests/app/prompt/fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/deadline.h"

namespace tivra {
namespace {

using testing::HttpTestServer;
using testing::Reply;

class PromptAiThreadTest : public PromptTest {
protected:
    void SetUp() override {
        PromptTest::SetUp();
        prompt_ports().workers = &thread_worker_host();
    }
    static void wait_for_request(const HttpTestServer& server) {
        testing::wait_or_end([&] { return server.request_count() > 0; }, "the request reaching the server");
    }
    static std::string result_of(const std::shared_ptr<PromptResultSlot>& slot) {
        std::lock_guard lock(slot->mutex);
        return slot->ai_result;
    }
};

TEST_F(PromptAiThreadTest, ChatSurvivesProviderRemovalAndWindowClose) {
    HttpTestServer server;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.set_handler([released](const testing::RecordedRequest&) {
        released.wait_for(testing::kWaitLimit);
        return Reply::json(R"({"choices":[{"message":{"content":"늦은 답"}}]})");
    });
    g_ai_manager->add_provider(make_ollama_config("m", server.base_url()));
    run("질문 하나");
    wait_for_request(server);

    // While the worker waits for its reply: the provider goes, the list is replaced, the
    // window goes away and the program lets go of its result slot.
    const std::shared_ptr<PromptResultSlot> slot = g_result_slot;
    g_ai_manager->remove_provider(0);
    g_ai_manager = std::make_shared<AIProviderManager>();
    on_window_destroyed();
    g_result_slot = std::make_shared<PromptResultSlot>();

    release.set_value();
    ASSERT_TRUE(thread_worker_host().wait_all(std::chrono::seconds(20)));
    EXPECT_EQ(result_of(slot), "[Ollama m]\n\n늦은 답");
}

TEST_F(PromptAiThreadTest, ImageRequestEndsWhenTheWindowCloses) {
    HttpTestServer server;
    server.route("/api/generate", Reply::stall());
    g_local_services.model_server = server.base_url();
    const std::string path = (dir_ / "a.png").string();
    std::ofstream(path, std::ios::binary) << "png";
    run("image " + path);
    wait_for_request(server);

    const std::shared_ptr<PromptResultSlot> slot = g_result_slot;
    on_window_destroyed();
    // The request has a 120 s time-out; closing must end it long before.
    ASSERT_TRUE(thread_worker_host().wait_all(std::chrono::seconds(20)));
    EXPECT_EQ(result_of(slot).rfind("[Error] ", 0), 0u) << result_of(slot);
}

}  // namespace
}  // namespace tivra
