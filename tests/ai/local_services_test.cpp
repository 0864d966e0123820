/*
 * Checks the helpers that reach locally run model and embedding services, using an in-process HTTP
 * test server. Each test routes a fixed reply, calls a helper with the server's base URL, then
 * reads back the requests the server recorded: request line, headers and body. The last test
 * covers three ways a service can be unavailable: a port nobody listens on, a server that accepts
 * but never answers, and an error status. In each of these cases the helpers must report not ok.
 */
#include "ai/local_services.h"

#include <gtest/gtest.h>

#include "tests/support/http_test_server.h"

namespace tivra {
namespace {

using testing::HttpTestServer;
using testing::Reply;

TEST(LocalServices, ModelServerRequests) {
    HttpTestServer server;
    const std::string tags =
        R"({"models":[{"name":"gemma3:4b","size":1},{"name":"llama3.2:latest","size":2}]})";
    server.route("/api/tags", Reply::json(tags));
    server.route("/api/generate", Reply::json(R"({"model":"gemma3:4b","response":"A cat.","done":true})"));

    const HttpResponse list = list_local_models(server.base_url(), kStartupProbeTimeoutMs);
    EXPECT_TRUE(list.ok());
    EXPECT_EQ(list.body, tags);

    const std::string body = R"({"model":"gemma3:4b","prompt":"Describe","images":["AAAA"],"stream":false})";
    const HttpResponse gen = generate_with_local_model(server.base_url(), body);
    EXPECT_TRUE(gen.ok());

    const auto reqs = server.requests();
    // Exactly two requests are recorded, in call order, so index 0 is the list call and index 1 is
    // the generate call.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].request_line, "GET /api/tags HTTP/1.1");
    EXPECT_EQ(reqs[0].headers.size(), 2u);  // Host and User-Agent
    EXPECT_EQ(reqs[1].request_line, "POST /api/generate HTTP/1.1");
    EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
    // The local model server takes no key, so the generate request must carry no Authorization
    // header at all.
    EXPECT_EQ(reqs[1].header_count("Authorization"), 0u);
    EXPECT_EQ(reqs[1].body, body);
}

TEST(LocalServices, EmbeddingServiceProbe) {
    HttpTestServer server;
    server.route("/health", Reply::json(R"({"status":"ok","device":"cpu","backend":"hash-384"})"));
    const HttpResponse r = probe_embedding_service(server.base_url(), kEmbedHealthTimeoutMs);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(server.requests().at(0).request_line, "GET /health HTTP/1.1");
}

TEST(LocalServices, ServiceNotRunning) {
    // Stopped: nothing listens on its port any more. Stalled: it accepts and never answers.
    std::string stopped_base;
    {
        // The server is destroyed when this block ends, so the saved base URL names a port that no
        // longer listens.
        HttpTestServer gone;
        stopped_base = gone.base_url();
    }
    HttpTestServer stalled;
    stalled.set_handler([](const testing::RecordedRequest&) { return Reply::stall(); });
    for (const std::string& base : {stopped_base, stalled.base_url()}) {
        // The small timeout keeps the stalled case quick; both helpers must give up and report
        // failure rather than wait.
        EXPECT_FALSE(list_local_models(base, 300).ok()) << base;
        EXPECT_FALSE(probe_embedding_service(base, 300).ok()) << base;
    }
    HttpTestServer failing;
    // A service that is reachable but answers 503 still counts as not ok for the probe.
    failing.route("/health", Reply::text(503, "starting"));
    EXPECT_FALSE(probe_embedding_service(failing.base_url(), 300).ok());
}

}  // namespace
}  // namespace tivra
