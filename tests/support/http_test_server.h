// A small HTTP/1.1 server for tests, running inside the test process on 127.0.0.1 on a
// free port (optionally over TLS).
//
// It records every request exactly as received (request line, header lines in order, body)
// and answers from a script: per-path replies, an optional handler for everything else, and
// a 404 when neither applies. Replies can be normal, chunked, cut off mid-body, stalled,
// raw bytes, or a long generated body that is never held in memory. One request per
// connection; the connection is closed after the reply.
//
//   tivra::testing::HttpTestServer server;
//   server.route("/v1/chat/completions", Reply::json(R"({"choices":[...]})"));
//   client.post_json(server.base_url() + "/v1/chat/completions", body);
//   EXPECT_EQ(server.requests().at(0).body, body);
//
// The destructor stops the server and joins its threads; a stalled reply ends then too. Its
// threads are named kServerThreadName, so a test that counts its own threads can leave them out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/files.h"

namespace tivra::testing {

// The name of every thread of an HttpTestServer (at most 15 bytes, as the kernel keeps it).
inline constexpr char kServerThreadName[] = "test-http";

struct RecordedRequest {
    std::string request_line;  // "GET /a?b=1 HTTP/1.1"
    std::string method;
    std::string target;                                        // as sent: path and query
    std::vector<std::pair<std::string, std::string>> headers;  // in order; names as sent, values trimmed
    std::string body;                                          // by Content-Length (or de-chunked)

    std::string path() const;  // target before '?'
    // First header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    size_t header_count(std::string_view name) const;
};

struct Reply {
    enum class Kind {
        Normal,        // status line, headers, Content-Length, body
        Chunked,       // body in chunks of chunk_size bytes
        CloseMidBody,  // Content-Length of the whole body, only the first `cut_at` bytes sent, then close
        StallMidBody,  // as CloseMidBody, but the connection is held open instead of closed
        Stall,         // reads the request and never answers
        Raw,           // `body` written as it is, then close
        Generated,     // Content-Length `generated_size`, body of that many 'x' bytes streamed
    };
    Kind kind = Kind::Normal;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    size_t chunk_size = 0;
    size_t cut_at = 0;
    uint64_t generated_size = 0;

    static Reply text(int status, std::string body, std::string content_type = "text/plain");
    static Reply json(std::string body, int status = 200);
    static Reply redirect(int status, std::string location);
    static Reply chunked(std::string body, size_t chunk_size);
    static Reply close_mid_body(std::string body, size_t cut_at);
    static Reply stall_mid_body(std::string body, size_t cut_at);
    static Reply stall();
    static Reply raw(std::string bytes);
    static Reply generated(uint64_t size);
};

struct TlsOptions {
    std::string cert_file;  // PEM certificate (chain) of the server
    std::string key_file;   // PEM private key
    bool tls1_1_only = false;
};

class HttpTestServer {
public:
    HttpTestServer();
    explicit HttpTestServer(TlsOptions tls);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (https with TLS).
    std::string base_url() const;

    // Every request whose path (target before '?') equals `path` gets this reply.
    void route(const std::string& path, Reply reply);
    // Consulted for requests that match no route.
    void set_handler(std::function<Reply(const RecordedRequest&)> handler);

    std::vector<RecordedRequest> requests() const;
    size_t request_count() const;

private:
    struct Tls;
    void start(const TlsOptions* tls);
    void accept_loop();
    void serve(int fd);
    Reply reply_for(const RecordedRequest& request);

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::unique_ptr<Tls> tls_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Reply> routes_;
    std::function<Reply(const RecordedRequest&)> handler_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// Certificates made with the openssl command-line tool in a fresh temporary folder, removed
// by the destructor. All server certificates are for 127.0.0.1 unless noted.
struct TestCertificates {
    std::string dir;
    std::string ca_cert;                            // the test CA (what the client is told to trust)
    std::string server_cert, server_key;            // signed by the CA, for IP 127.0.0.1
    std::string wrong_host_cert, wrong_host_key;    // signed by the CA, for DNS wrong.test only
    std::string self_signed_cert, self_signed_key;  // not signed by the CA
    bool ok = false;                                // false when openssl failed

    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;
};

}  // namespace tivra::testing
