/*
 * Drives HttpClient against loopback HttpTestServer instances and checks both what goes on the
 * wire (request line, header names and their order, body bytes) and what HttpResponse reports
 * (status, body, error text). Each HttpClientTest fixture clears the proxy variables through
 * ProxyEnvironment for its whole lifetime, starts a fresh server and client, and resets the
 * transport's connect-to override in TearDown so it cannot reach the next test. HttpRedirectTest
 * adds a second server that plays another origin. Failure cases compare the exact error strings of
 * the transport, with status 0 whenever no usable response arrived.
 */
#include "ai/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/http_transport.h"
#include "tests/support/http_test_server.h"

namespace tivra {
namespace {

using testing::HttpTestServer;
using testing::RecordedRequest;
using testing::Reply;

// Keeps names in the order the server received them, so tests check order as well as presence.
std::vector<std::string> header_names(const RecordedRequest& r) {
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    return names;
}

TEST(ParseUrl, SplitsSchemeHostPortAndPath) {
    struct Case {
        const char* url;
        bool https;
        const char* host;
        int port;
        const char* path;
    };
    const Case cases[] = {
        {"https://api.x.test", true, "api.x.test", 443, "/"},
        {"http://h:8080/p?q=1", false, "h", 8080, "/p?q=1"},
        {"h/p", false, "h", 0, "/p"},
        {"http://h:/p", false, "h", 80, "/p"},
        {"http://h:ab/p", false, "h", 80, "/p"},
        {"http://h:8080x/p", false, "h", 8080, "/p"},
        {"http://h:99999999999/p", false, "h", 80, "/p"},
        {"http://h:65536/p", false, "h", 80, "/p"},
        {"http://h:0/p", false, "h", 80, "/p"},
        {"https://h:-1/p", true, "h", 443, "/p"},
        {"http://h:65535", false, "h", 65535, "/"},
        {"HTTPS://h/p", false, "HTTPS", 0, "//h/p"},
        {"file:///etc/passwd", false, "file", 0, "///etc/passwd"},
        {"", false, "", 0, "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const ParsedUrl u = HttpClient::parse_url(c.url);
        EXPECT_EQ(u.https, c.https);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.path, c.path);
    }
}

// Sets (or, with nullopt, removes) the proxy variables for one test and restores them after.
class ProxyEnvironment {
public:
    // Both spellings of every variable are saved and unset first, so a proxy from the surrounding
    // shell cannot reroute test traffic; a given proxy is then set as http_proxy and HTTPS_PROXY
    // only.
    explicit ProxyEnvironment(const std::optional<std::string>& proxy) {
        for (const char* name : kNames) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::unsetenv(name);
        }
        if (proxy) {
            ::setenv("http_proxy", proxy->c_str(), 1);
            ::setenv("HTTPS_PROXY", proxy->c_str(), 1);
        }
    }
    // Puts back each saved value, and unsets every name that was absent before.
    ~ProxyEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }

private:
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                             "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    // The names point at the static literals in kNames, so they stay valid as long as the process
    // runs.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class HttpClientTest : public ::testing::Test {
protected:
    void TearDown() override { platform::set_test_connect_to(""); }
    // Declared before server and client, so it is constructed before them and destroyed after
    // them, keeping the environment clean for their whole lifetime.
    ProxyEnvironment no_proxy{std::nullopt};
    HttpTestServer server;
    HttpClient client;
};

TEST_F(HttpClientTest, GetSendsOnlyHostUserAgentAndCallerHeaders) {
    server.route("/a", Reply::text(200, "hello"));
    const HttpResponse r = client.get(server.base_url() + "/a?b=1", {{"x-b", "2"}, {"x-a", "1"}});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.error, "");
    ASSERT_EQ(server.request_count(), 1u);
    const RecordedRequest q = server.requests()[0];
    EXPECT_EQ(q.request_line, "GET /a?b=1 HTTP/1.1");
    // The caller passed x-b before x-a but they arrive sorted by name; a GET adds only Host and
    // User-Agent.
    EXPECT_EQ(header_names(q), (std::vector<std::string>{"Host", "User-Agent", "x-a", "x-b"}));
    EXPECT_EQ(q.header("User-Agent"), "Quorvel/1.0");
    EXPECT_EQ(q.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(q.body, "");
}

TEST_F(HttpClientTest, PostJsonReplacesContentTypeAndKeepsHeaderOrder) {
    const HttpResponse r = client.post_json(server.base_url() + "/p", "{}",
                                            {{"x-b", "2"}, {"x-a", "1"}, {"Content-Type", "text/plain"}});
    EXPECT_EQ(r.status, 404);
    const RecordedRequest q = server.requests().at(0);
    EXPECT_EQ(q.request_line, "POST /p HTTP/1.1");
    // The caller's text/plain is replaced by application/json right after User-Agent, and
    // Content-Length comes last: 2 for the body "{}".
    EXPECT_EQ(header_names(q), (std::vector<std::string>{"Host", "User-Agent", "Content-Type", "x-a", "x-b",
                                                         "Content-Length"}));
    EXPECT_EQ(q.header("Content-Type"), "application/json");
    EXPECT_EQ(q.header("Content-Length"), "2");
    EXPECT_EQ(q.body, "{}");
}

TEST_F(HttpClientTest, EmptyBodyAndEmptyHeaderValue) {
    client.post_json(server.base_url() + "/p", "", {{"x-api-key", ""}});
    const RecordedRequest q = server.requests().at(0);
    EXPECT_EQ(q.header("Content-Length"), "0");
    EXPECT_EQ(q.body, "");
    // An empty value is still sent, and only once.
    ASSERT_EQ(q.header_count("x-api-key"), 1u);
    EXPECT_EQ(q.header("x-api-key"), "");
}

TEST_F(HttpClientTest, BodiesAreSentByteForByteWithoutExpect) {
    const std::string small("a\0b\xff\r\n", 6);
    std::string large(2 << 20, 'L');  // large enough for a client to ask "100-continue"
    large[12345] = '\0';
    client.post_json(server.base_url() + "/p", small);
    client.post_json(server.base_url() + "/p", large);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body, small);
    // EXPECT_TRUE on the comparison keeps a failure from printing both 2 MiB strings.
    EXPECT_TRUE(reqs[1].body == large);
    // No Expect header appears, even for the 2 MiB body.
    EXPECT_EQ(header_names(reqs[1]),
              (std::vector<std::string>{"Host", "User-Agent", "Content-Type", "Content-Length"}));
}

TEST_F(HttpClientTest, StatusDecidesOkAndErrorText) {
    struct Case {
        int status;
        const char* body;
        bool ok;
        const char* error;
    };
    // ok() holds only inside 200 to 299: 199, 404 and 500 report "HTTP <status>" while the body is
    // still returned.
    const Case cases[] = {
        {200, "x", true, ""},
        {204, "", true, ""},
        {299, "y", true, ""},
        {404, "nf", false, "HTTP 404"},
        {500, "oops", false, "HTTP 500"},
        {199, "", false, "HTTP 199"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        server.route("/s", Reply::text(c.status, c.body));
        const HttpResponse r = client.get(server.base_url() + "/s");
        EXPECT_EQ(r.ok(), c.ok);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.error, c.error);
    }
}

TEST_F(HttpClientTest, PathIsSentAsWritten) {
    // An endpoint with a trailing slash plus an API path gives a double slash, kept as is;
    // bytes that cannot stand in a request line are percent-encoded.
    client.get(server.base_url() + "//v1/chat/completions");
    client.get(server.base_url() + "/a/../b");
    client.get(server.base_url() + "/a b/\xea\xb0\x80?q=%41");
    client.get("127.0.0.1:" + std::to_string(server.port()) + "/noscheme");
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].target, "//v1/chat/completions");
    EXPECT_EQ(reqs[1].target, "/a/../b");
    // The space and the bytes 0xEA 0xB0 0x80 become upper-case percent escapes, while the existing
    // %41 is left as it is and not encoded again.
    EXPECT_EQ(reqs[2].target, "/a%20b/%EA%B0%80?q=%41");
    EXPECT_EQ(reqs[3].request_line, "GET /noscheme HTTP/1.1");
}

TEST_F(HttpClientTest, ChunkedBodyIsDecoded) {
    std::string big(5 << 20, '\0');
    // A repeating 23-letter pattern means a lost, repeated or misplaced chunk changes the content,
    // not just the length.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    server.route("/big", Reply::chunked(big, 100000));
    const HttpResponse r = client.get(server.base_url() + "/big");
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.body.size(), big.size());
    EXPECT_TRUE(r.body == big);
}

TEST_F(HttpClientTest, RefusedConnection) {
    // A bound socket that does not listen refuses connections on its port.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const HttpResponse r = client.get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
    ::close(fd);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, "WinHttpSendRequest failed: 12029");
}

TEST_F(HttpClientTest, ServerThatNeverAnswersTimesOut) {
    server.route("/stall", Reply::stall());
    client.set_timeout(300);
    const HttpResponse r = client.get(server.base_url() + "/stall");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "WinHttpReceiveResponse failed");
}

TEST_F(HttpClientTest, BodyCutShortIsAFailure) {
    const std::string body(100, 'b');
    server.route("/cut", Reply::close_mid_body(body, 10));
    HttpResponse r = client.get(server.base_url() + "/cut");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, "WinHttpReceiveResponse failed");
    // The 10 bytes that did arrive stay in body even though the call fails.
    EXPECT_EQ(r.body, body.substr(0, 10));

    // Cut short by the time-out instead of a closed connection.
    server.route("/slow", Reply::stall_mid_body(body, 10));
    client.set_timeout(300);
    r = client.get(server.base_url() + "/slow");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "WinHttpReceiveResponse failed");
    EXPECT_EQ(r.body, body.substr(0, 10));

    // An error status stays what it is.
    Reply cut404 = Reply::close_mid_body(body, 10);
    cut404.status = 404;
    server.route("/cut404", cut404);
    r = client.get(server.base_url() + "/cut404");
    // The status line arrived before the cut, so the result keeps 404 instead of a receive
    // failure.
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.error, "HTTP 404");
}

TEST_F(HttpClientTest, MalformedRepliesFailToReceive) {
    // No bytes at all, a first line that is not an HTTP status line, and headers never ended by a
    // blank line.
    for (const char* raw : {"", "garbage\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"}) {
        SCOPED_TRACE(raw);
        server.route("/raw", Reply::raw(raw));
        const HttpResponse r = client.get(server.base_url() + "/raw");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.error, "WinHttpReceiveResponse failed");
    }
}

TEST_F(HttpClientTest, HugeBodyStopsAtTheCap) {
    server.route("/huge", Reply::generated(uint64_t{100} << 20));
    const HttpResponse r = client.get(server.base_url() + "/huge");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "WinHttpReceiveResponse failed");
    // The 100 MiB body is cut at kMaxBodyBytes and reported as a receive failure, keeping the
    // bytes read up to the cap.
    EXPECT_EQ(r.body.size(), HttpClient::kMaxBodyBytes);
}

TEST_F(HttpClientTest, HeadersWithLineBreaksAreDropped) {
    client.get(server.base_url() + "/h", {{"x-key", "k\r\nX-Evil: 1"},
                                          {"x-ok", "fine"},
                                          {"x-lf", "a\nb"},
                                          {std::string("x-n\0ul", 6), "v"},
                                          {"x-nul", std::string("a\0b", 3)},
                                          {"X-Bad\r\nX-Evil", "1"}});
    const RecordedRequest q = server.requests().at(0);
    // A header whose name or value holds CR, LF or NUL is left out whole, not trimmed, so only
    // x-ok remains.
    EXPECT_EQ(header_names(q), (std::vector<std::string>{"Host", "User-Agent", "x-ok"}));
}

TEST_F(HttpClientTest, ControlBytesInMethodOrPathFailBeforeSending) {
    const std::string base = server.base_url();
    // CR/LF, tab or NUL in the path, a method that carries a request line of its own, and an empty
    // method.
    const std::pair<std::string, std::string> cases[] = {
        {"GET", base + "/a\r\nX-Evil: 1"},
        {"GET", base + "/a\tb"},
        {"GET", base + std::string("/a\0b", 4)},
        {"GET /x HTTP/1.1\r\nX:", base + "/"},
        {"", base + "/"},
    };
    for (const auto& [method, url] : cases) {
        const HttpResponse r = client.request(method, url, "", {});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.error, "WinHttpOpenRequest failed");
    }
    // None of these reached the server.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, BadHostsFailBeforeSending) {
    // A URL with no host fails at the connect step.
    EXPECT_EQ(client.get("http:///x").error, "WinHttpConnect failed");
    EXPECT_EQ(client.get("").error, "WinHttpConnect failed");
    // Characters a URL parser would read as credentials or another authority.
    for (const char* url : {"http://user@127.0.0.1/", "http://a b/", "http://[::1]/", "http://h%2e/"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(client.get(url).error, "WinHttpSendRequest failed: 12007");
    }
}

TEST_F(HttpClientTest, OtherSchemesBecomePlainHttpRequests) {
    // Every connection goes to the test server whatever the host, so the request that a
    // URL turns into can be seen.
    platform::set_test_connect_to("127.0.0.1:" + std::to_string(server.port()));
    server.set_handler([](const RecordedRequest&) { return Reply::text(200, "from server"); });
    for (const char* url : {"file:///etc/passwd", "ftp://files/x", "HTTPS://h/p"}) {
        const HttpResponse r = client.get(url);
        EXPECT_EQ(r.body, "from server") << url;
    }
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u);
    // The non-http URLs split as in the ParseUrl cases: "file" becomes the Host header and
    // "///etc/passwd" the request target.
    EXPECT_EQ(reqs[0].request_line, "GET ///etc/passwd HTTP/1.1");
    EXPECT_EQ(reqs[0].header("Host"), "file");
    EXPECT_EQ(reqs[1].request_line, "GET //files/x HTTP/1.1");
    EXPECT_EQ(reqs[1].header("Host"), "ftp");
    EXPECT_EQ(reqs[2].request_line, "GET //h/p HTTP/1.1");
    EXPECT_EQ(reqs[2].header("Host"), "HTTPS");
}

TEST_F(HttpClientTest, ProxyFromTheEnvironmentButNeverForLoopback) {
    HttpTestServer proxy;
    proxy.set_handler([](const RecordedRequest&) { return Reply::text(200, "via proxy"); });
    server.route("/direct", Reply::text(200, "direct"));
    ProxyEnvironment env(proxy.base_url());

    EXPECT_EQ(client.get(server.base_url() + "/direct").body, "direct");
    EXPECT_EQ(client.get("http://localhost:" + std::to_string(server.port()) + "/direct").body, "direct");
    EXPECT_EQ(proxy.request_count(), 0u);

    // Other hosts go through the proxy, which sees the absolute URL.
    EXPECT_EQ(client.get("http://service.test/x?y=1").body, "via proxy");
    ASSERT_EQ(proxy.request_count(), 1u);
    // Through the proxy the request target is the absolute URL instead of just the path.
    EXPECT_EQ(proxy.requests()[0].request_line, "GET http://service.test/x?y=1 HTTP/1.1");
}

class HttpRedirectTest : public HttpClientTest {
protected:
    HttpTestServer other;
};

TEST_F(HttpRedirectTest, FollowsWithinLimits) {
    server.route("/a", Reply::redirect(302, "/b"));
    server.route("/b", Reply::text(200, "at b"));
    server.route("/away", Reply::redirect(301, other.base_url() + "/there"));
    other.route("/there", Reply::text(200, "there"));

    HttpResponse r = client.get(server.base_url() + "/a");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "at b");
    // A plain request may go to another origin.
    r = client.get(server.base_url() + "/away");
    EXPECT_EQ(r.body, "there");
    // The request to the other origin still carries the client's User-Agent.
    EXPECT_EQ(other.requests().at(0).header("User-Agent"), "Quorvel/1.0");
}

TEST_F(HttpRedirectTest, CredentialHeadersNeverFollowToAnotherOrigin) {
    server.route("/away", Reply::redirect(302, other.base_url() + "/there"));
    server.route("/near", Reply::redirect(307, "/here"));
    server.route("/here", Reply::text(200, "here"));
    other.route("/there", Reply::text(200, "there"));

    HttpResponse r = client.get(server.base_url() + "/away", {{"x-api-key", "secret"}});
    // With x-api-key set, the redirect to another origin is not followed; the 302 itself comes
    // back as the error.
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.error, "HTTP 302");
    EXPECT_EQ(other.request_count(), 0u);

    // Same origin: followed, header kept.
    r = client.get(server.base_url() + "/near", {{"x-api-key", "secret"}});
    EXPECT_EQ(r.body, "here");
    EXPECT_EQ(server.requests().back().header("x-api-key"), "secret");

    // Content-Type alone carries nothing secret.
    r = client.post_json(server.base_url() + "/away", "{}");
    EXPECT_EQ(r.body, "there");
}

TEST_F(HttpRedirectTest, MethodAfterRedirect) {
    server.route("/p307", Reply::redirect(307, "/echo"));
    server.route("/p302", Reply::redirect(302, "/echo"));
    server.route("/echo", Reply::text(200, "ok"));
    client.post_json(server.base_url() + "/p307", "{\"a\":1}");
    client.post_json(server.base_url() + "/p302", "{\"a\":1}");
    const auto reqs = server.requests();
    // Each call records the redirect and then the follow-up, so entries 1 and 3 are the
    // follow-ups: 307 keeps POST and its body, while 302 becomes a GET without a body.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[1].request_line, "POST /echo HTTP/1.1");
    EXPECT_EQ(reqs[1].body, "{\"a\":1}");
    EXPECT_EQ(reqs[3].request_line, "GET /echo HTTP/1.1");
    EXPECT_EQ(reqs[3].body, "");
}

TEST_F(HttpRedirectTest, StopsAtTenAndAtOtherSchemes) {
    server.route("/loop", Reply::redirect(302, "/loop"));
    server.route("/ftp", Reply::redirect(302, "ftp://127.0.0.1/x"));
    server.route("/file", Reply::redirect(302, "file:///etc/passwd"));

    HttpResponse r = client.get(server.base_url() + "/loop");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.error, "HTTP 302");
    // The first request plus kMaxRedirects follow-ups; the last 302 is then returned as it is.
    EXPECT_EQ(server.request_count(), 1u + HttpClient::kMaxRedirects);

    for (const char* path : {"/ftp", "/file"}) {
        r = client.get(server.base_url() + path);
        EXPECT_EQ(r.status, 302) << path;
        // A redirect to ftp: or file: is not followed; the 302 and its own body come back.
        EXPECT_EQ(r.body, "moved") << path;
    }
}

TEST_F(HttpClientTest, AbortFlagAbandonsARunningRequest) {
    server.route("/stall", Reply::stall());
    std::atomic<bool> abort{false};
    client.set_abort_flag(&abort);
    // The stopper waits until the server has seen the request, for at most 2000 × 5 ms = 10 s, so
    // the flag is raised while the client waits and not before it sends.
    std::thread stopper([&] {
        for (int i = 0; i < 2000 && server.request_count() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        abort.store(true);
    });
    const HttpResponse r = client.get(server.base_url() + "/stall");
    stopper.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "WinHttpSendRequest failed: 12017");

    // Set before the request: nothing is sent.
    const HttpResponse again = client.get(server.base_url() + "/x");
    EXPECT_EQ(again.error, "WinHttpSendRequest failed: 12017");
    // The flag is never cleared, so the count stays at 1.
    EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace tivra
