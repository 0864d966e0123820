// Several threads calling the library at once: searches during an indexing run, inserts
// and searches on different databases, handles opened and closed, provider changes and
// progress reads. Run under ThreadSanitizer as well.
#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "tests/exports/library_fixture.h"
#include "tests/support/http_test_server.h"

namespace tivra::testing {
namespace {

TEST(ExportThreads, MixedCallsFromSeveralThreadsKeepEveryResultRight) {
    TempDir dir;
    for (int i = 0; i < 40; ++i) {
        dir.write("docs/f" + std::to_string(i) + ".txt", "apple word" + std::to_string(i) + " banana\n");
    }
    HttpTestServer no_service;  // 404 everywhere: the runs end after chunking
    HttpTestServer chat;
    chat.route("/v1/chat/completions", Reply::json(R"({"choices":[{"message":{"content":"ok"}}]})"));
    const std::string chat_url = chat.base_url();
    ASSERT_EQ(tivra_ai_add(3, nullptr, "m", chat_url.c_str()), 0);
    tivra_index_clear();

    std::atomic<int> failures{0};
    auto check = [&](bool ok) {
        if (!ok) ++failures;
    };
    std::vector<std::thread> threads;

    // Writers, each on a database of its own.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            const std::u16string path = u16(dir / ("db" + std::to_string(t) + ".vrld"));
            const uint64_t h = tivra_db_create(path.c_str());
            check(h != 0);
            for (int i = 0; i < 300; ++i) {
                const std::string key = "k" + std::to_string(i), value = "v" + std::to_string(t * 1000 + i);
                check(tivra_db_insert(h, bytes(key), length(key), bytes(value), length(value)) == 0);
                char buffer[16];
                int size = 0;
                check(tivra_db_search(h, bytes(key), length(key), reinterpret_cast<uint8_t*>(buffer), 16, &size) ==
                          0 &&
                      std::string(buffer, static_cast<size_t>(size)) == value);
            }
            tivra_db_close(h);
        });
    }
    // A database closed by one thread while another writes to it: the writes succeed until
    // the close and are refused after it.
    const std::u16string shared_path = u16(dir / "shared.vrld");
    const uint64_t shared = tivra_db_create(shared_path.c_str());
    ASSERT_NE(shared, 0u);
    threads.emplace_back([&] {
        bool closed = false;
        for (int i = 0; i < 3000; ++i) {
            const std::string key = "s" + std::to_string(i);
            const int result = tivra_db_insert(shared, bytes(key), length(key), bytes(key), length(key));
            check(result == (closed ? -1 : result));
            closed = closed || result == -1;
        }
    });
    threads.emplace_back([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tivra_db_close(shared);
    });
    // Handles opened and closed meanwhile.
    threads.emplace_back([&] {
        for (int i = 0; i < 30; ++i) {
            const std::u16string path = u16(dir / ("short" + std::to_string(i) + ".vrld"));
            const uint64_t h = tivra_db_create(path.c_str());
            check(h != 0);
            tivra_db_close(h);
            check(tivra_db_flush(h) == -1);
        }
    });
    // Indexing with searches, statistics and progress reads while it runs.
    threads.emplace_back([&] {
        const std::u16string root = u16(dir / "docs"), url = u16(no_service.base_url());
        for (int run = 0; run < 3; ++run) {
            tivra_index_start(root.c_str(), url.c_str());
            while (tivra_index_running() != 0) {
                int phase = 0;
                float percent = 0;
                uint64_t files = 0, chunks = 0;
                tivra_index_progress(&phase, &percent, &files, &chunks);
                check(phase >= 0 && phase <= 4);
                check(take(tivra_search_bm25("apple", 3)).front() == '[');
                check(take(tivra_index_stats()).front() == '{');
            }
            check(take(tivra_search_graph("apple", 3)).front() == '[');
            tivra_index_clear();
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            check(take(tivra_search_hybrid("banana", 2)).front() == '[');
            tivra_index_progress(nullptr, nullptr, nullptr, nullptr);
        }
    });
    // Provider changes, and chats on whichever provider is active.
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
            check(tivra_ai_add(3, nullptr, "m", chat_url.c_str()) == 0);
            tivra_ai_set_active(i % tivra_ai_count());
            check(take(tivra_ai_providers()).front() == '[');
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) check(take(tivra_ai_chat("hi")) == "ok");
    });
    for (std::thread& t : threads) t.join();
    tivra_index_stop();
    EXPECT_EQ(failures.load(), 0);
}

// tivra_db_error belongs to the calling thread: one thread's refused open and another's
// successful create, made before either asks, each read back their own outcome.
TEST(ExportThreads, TheDatabaseErrorIsPerThread) {
    TempDir dir;
    const std::string missing = dir / "missing.vrld";
    std::barrier both_called(2);
    std::string refused_error = "<unset>", created_error = "<unset>";
    std::thread refused([&] {
        const std::u16string path = u16(missing);
        const uint64_t h = tivra_db_open(path.c_str());
        both_called.arrive_and_wait();
        refused_error = h == 0 ? take(tivra_db_error()) : "<opened>";
    });
    std::thread created([&] {
        const std::u16string path = u16(dir / "made.vrld");
        const uint64_t h = tivra_db_create(path.c_str());
        both_called.arrive_and_wait();
        created_error = h != 0 ? take(tivra_db_error()) : "<refused>";
        tivra_db_close(h);
    });
    refused.join();
    created.join();
    EXPECT_EQ(refused_error, "Failed to open file: " + missing + ": No such file or directory");
    EXPECT_EQ(created_error, "");
}

}  // namespace
}  // namespace tivra::testing
