// A worker keeps the provider it took alive while the list is reloaded under it. Runs
// under ThreadSanitizer as well as the address and undefined-behaviour sanitizers.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ai/provider_manager.h"
#include "platform/user_secret.h"
#include "tests/support/http_test_server.h"
#include "tests/support/deadline.h"

namespace tivra {
namespace {

using testing::HttpTestServer;
using testing::RecordedRequest;
using testing::Reply;

// One worker holds a chat request open while the main thread reloads, adds, activates and removes
// providers twenty times. Two reader threads query the manager throughout.
TEST(ProviderSharing, AWorkerKeepsItsProviderWhileTheListIsReloaded) {
    testing::TempDir dir;
    // Points the user key file into the temporary folder for the save and loads below. It is
    // cleared at the end.
    platform::set_user_key_path_for_tests(dir.path() + "/keys/user.key");

    // The reply is held back until the main thread has replaced the whole list.
    HttpTestServer server;
    std::promise<void> request_arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The handler signals that the request arrived, then blocks until release, or for at most
    // kWaitLimit. This keeps the worker's call in flight through all the reloads.
    server.set_handler([&](const RecordedRequest&) {
        request_arrived.set_value();
        released.wait_for(testing::kWaitLimit);
        return Reply::json(R"({"choices":[{"message":{"content":"late answer"}}]})");
    });

    AIProviderManager manager;
    // The manager's only provider, and the one the worker will take, talks to the test server.
    manager.add_provider(make_ollama_config("old-model", server.base_url()));
    const std::string other = dir.path() + "/other.ini";
    {
        // The writer saves two providers with the second active. The main thread reloads this
        // file; their port 1 endpoint is never called.
        AIProviderManager writer;
        writer.add_provider(make_ollama_config("new-a", "http://127.0.0.1:1"));
        writer.add_provider(make_ollama_config("new-b", "http://127.0.0.1:1"));
        writer.set_active(1);
        ASSERT_TRUE(writer.save(other));
    }

    AIResponse answer;
    std::string worker_name;
    std::thread worker([&] {
        // Holding the shared_ptr keeps the old provider alive after the manager has dropped it
        // from its list.
        const std::shared_ptr<AIProvider> provider = manager.active_provider();
        answer = provider->chat({{"user", "hi"}});
        worker_name = provider->name();
    });

    // Readers on other threads while the list changes.
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (auto p = manager.active_provider()) {
                    EXPECT_FALSE(p->model().empty());
                }
                // The list never exceeds three. load gives 2, add_provider makes 3, and
                // remove_provider brings it back to 2.
                EXPECT_LE(manager.configs().size(), 3u);
                (void)manager.count();
                (void)manager.active_index();
            }
        });
    }

    // Changing the list only once the request is in flight makes sure the worker took the old
    // provider, not a reloaded one.
    if (request_arrived.get_future().wait_for(testing::kWaitLimit) != std::future_status::ready)
        testing::end_stuck("the chat request reaching the server");
    // Each round loads 2 providers, adds "extra" as the third, activates it at index 2 and removes
    // index 0, leaving 2.
    for (int round = 0; round < 20; ++round) {
        manager.load(other);
        manager.add_provider(make_ollama_config("extra", "http://127.0.0.1:1"));
        manager.set_active(2);
        manager.remove_provider(0);
    }
    // The final load leaves new-a and new-b, with new-b active as saved.
    manager.load(other);
    // The reply is released only after every list change, so it lands on a provider the manager no
    // longer holds.
    release.set_value();
    worker.join();
    // The readers stop only after the worker is done, so they run through the whole change period.
    stop.store(true);
    for (auto& r : readers) r.join();

    EXPECT_TRUE(answer.ok()) << answer.error;
    EXPECT_EQ(answer.content, "late answer");
    // The reply names the old model, so the answer came from the provider the worker took.
    EXPECT_EQ(answer.model, "old-model");
    EXPECT_EQ(worker_name, "Ollama old-model");
    ASSERT_EQ(manager.count(), 2u);
    // The saved active index of 1 survives the load.
    EXPECT_EQ(manager.active_provider()->model(), "new-b");
    platform::set_user_key_path_for_tests("");
}

}  // namespace
}  // namespace tivra
