/*
 * Checks that HttpClient objects on separate threads each get the answers to their own requests.
 * Four threads post six requests each, with even threads using a plain HTTP server and odd ones a
 * TLS server. Both servers echo the target and body. The test CA is set before any thread starts
 * and cleared only after all have joined. The answers are then compared one by one, and the two
 * servers' request counts must sum to 24.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ai/http_client.h"
#include "platform/http_transport.h"
#include "tests/support/http_test_server.h"

namespace tivra {
namespace {

using testing::HttpTestServer;
using testing::RecordedRequest;
using testing::Reply;

// Clients on different threads share nothing: each gets the answer to its own request,
// over plain HTTP and TLS alike, with the first requests of the process racing each other.
TEST(HttpConcurrency, ClientsOnManyThreads) {
    testing::TestCertificates certs;
    ASSERT_TRUE(certs.ok);
    // The TLS server's certificate verifies only while this CA file is set.
    platform::set_test_ca_file(certs.ca_cert);
    // The echo reply is target, then "|", then body, so each answer names the request it answers.
    auto echo = [](const RecordedRequest& r) { return Reply::text(200, r.target + "|" + r.body); };
    HttpTestServer plain;
    HttpTestServer secure(testing::TlsOptions{certs.server_cert, certs.server_key});
    plain.set_handler(echo);
    secure.set_handler(echo);

    constexpr int kThreads = 4, kRequests = 6;
    std::vector<std::vector<std::string>> answers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            HttpClient client;
            client.set_timeout(10000);
            // Even t uses the plain server and odd t the TLS one, so both kinds race from the
            // first request.
            const std::string base = t % 2 == 0 ? plain.base_url() : secure.base_url();
            for (int i = 0; i < kRequests; ++i) {
                const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                // The body t*100+i is unique across threads, for example "305" for thread 3,
                // request 5, on /t3/5. Each thread writes only its own answers[t], so no lock is
                // needed.
                answers[t].push_back(client.post_json(base + path, std::to_string(t * 100 + i)).body);
            }
        });
    }
    for (auto& th : threads) th.join();
    // This runs only after every thread has joined, so no request sees the CA setting change.
    platform::set_test_ca_file("");

    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(answers[t].size(), static_cast<size_t>(kRequests));
        for (int i = 0; i < kRequests; ++i) {
            EXPECT_EQ(answers[t][i],
                      "/t" + std::to_string(t) + "/" + std::to_string(i) + "|" + std::to_string(t * 100 + i));
        }
    }
    // 4 threads times 6 requests gives 24. A higher total would mean a repeated request, a lower
    // one a lost request.
    EXPECT_EQ(plain.request_count() + secure.request_count(), static_cast<size_t>(kThreads * kRequests));
}

}  // namespace
}  // namespace tivra
