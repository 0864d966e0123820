/*
 * Runs HttpClient against HTTPS test servers whose certificates come from one TestCertificates set
 * made for the whole suite. SetUp points the transport at the suite's test CA and TearDown clears
 * it again, so every test starts by trusting that CA and the override does not reach other suites.
 * The cases check that a trusted server works, that self-signed, wrong-host and TLS-1.1-only
 * servers fail before any request reaches them, that the system store alone rejects the test
 * server, that redirects never go from HTTPS to HTTP, and that a stalled handshake times out.
 */
#include <gtest/gtest.h>

#include <memory>

#include "ai/http_client.h"
#include "platform/http_transport.h"
#include "tests/support/http_test_server.h"

namespace tivra {
namespace {

using testing::HttpTestServer;
using testing::Reply;
using testing::TestCertificates;
using testing::TlsOptions;

class HttpTlsTest : public ::testing::Test {
protected:
    // Made once and shared by every test of the suite; TearDownTestSuite deletes it.
    static void SetUpTestSuite() { certs_ = new TestCertificates(); }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    void SetUp() override {
        // ASSERT in SetUp stops the test before its body when certificate generation failed.
        ASSERT_TRUE(certs_->ok) << "openssl could not make the test certificates";
        platform::set_test_ca_file(certs_->ca_cert);
    }
    void TearDown() override { platform::set_test_ca_file(""); }

    static TestCertificates* certs_;
    HttpClient client;
};

TestCertificates* HttpTlsTest::certs_ = nullptr;

TEST_F(HttpTlsTest, TrustedCertificateWorks) {
    HttpTestServer server(TlsOptions{certs_->server_cert, certs_->server_key});
    server.route("/secure", Reply::text(200, "secret"));
    const HttpResponse r = client.post_json(server.base_url() + "/secure", "{\"a\":1}", {{"x-api-key", "k"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "secret");
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].request_line, "POST /secure HTTP/1.1");
    EXPECT_EQ(server.requests()[0].body, "{\"a\":1}");
}

TEST_F(HttpTlsTest, UntrustedServersFail) {
    struct Case {
        const char* name;
        std::string cert, key;
        bool tls1_1_only;
    };
    const Case cases[] = {
        {"self-signed", certs_->self_signed_cert, certs_->self_signed_key, false},
        {"wrong host name", certs_->wrong_host_cert, certs_->wrong_host_key, false},
        {"TLS 1.1 only", certs_->server_cert, certs_->server_key, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server(TlsOptions{c.cert, c.key, c.tls1_1_only});
        server.route("/", Reply::text(200, "must not arrive"));
        const HttpResponse r = client.get(server.base_url() + "/");
        EXPECT_EQ(r.status, 0);
        // All three fail with the same handshake error, and nothing reaches the server.
        EXPECT_EQ(r.error, "WinHttpSendRequest failed: 12175");
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(server.request_count(), 0u);
    }
}

TEST_F(HttpTlsTest, SystemStoreDoesNotTrustTheTestCa) {
    // Clearing the override leaves the system store as the only source of trust, and the test
    // server's certificate then fails like an untrusted one.
    platform::set_test_ca_file("");
    HttpTestServer server(TlsOptions{certs_->server_cert, certs_->server_key});
    EXPECT_EQ(client.get(server.base_url() + "/").error, "WinHttpSendRequest failed: 12175");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpTlsTest, NeverRedirectsFromHttpsToHttp) {
    HttpTestServer plain;
    plain.route("/clear", Reply::text(200, "in the clear"));
    HttpTestServer server(TlsOptions{certs_->server_cert, certs_->server_key});
    server.route("/down", Reply::redirect(302, plain.base_url() + "/clear"));
    server.route("/up", Reply::redirect(302, "/final"));
    server.route("/final", Reply::text(200, "final"));

    // A redirect to a plain http URL is refused and returned as the 302 error, while the relative
    // redirect below stays on HTTPS and is followed.
    HttpResponse r = client.get(server.base_url() + "/down");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.error, "HTTP 302");
    EXPECT_EQ(plain.request_count(), 0u);

    r = client.get(server.base_url() + "/up");
    EXPECT_EQ(r.body, "final");
}

TEST_F(HttpTlsTest, HandshakeThatNeverEndsTimesOut) {
    // A plain server that accepts and says nothing: the TLS handshake cannot finish.
    HttpTestServer silent;
    silent.route("/", Reply::stall());
    client.set_timeout(300);
    // The https scheme against a plain server leaves the client waiting in the handshake until the
    // 300 time-out ends it.
    const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
    EXPECT_EQ(client.get(url).error, "WinHttpSendRequest failed: 12002");
}

}  // namespace
}  // namespace tivra
