#include "tests/support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/text.h"

namespace tivra::testing {
namespace {

// Every poll waits at most this long, so loops notice stopping_ within about 20 ms.
constexpr int kPollSliceMs = 20;

// Named by the thread that starts it, so the name is there as soon as the start returns.
void name_thread(std::thread& thread) {
    ::pthread_setname_np(thread.native_handle(), kServerThreadName);
}
constexpr auto kReadLimit = std::chrono::seconds(10);  // a request must arrive within this
// A header still without its blank line past 1 MiB ends the read as failed.
constexpr size_t kMaxHeaderBytes = 1 << 20;

// ASCII case-insensitive comparison, used for header names and the chunked value.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Trims only spaces and tabs around a header value.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

// Any status not listed still gets a status line, with the word Status as its text.
const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// One accepted connection, plain or TLS, with reads bounded in time and aware of the
// server stopping.
class Connection {
public:
    Connection(int fd, SSL* ssl, const std::atomic<bool>& stopping)
        : fd_(fd), ssl_(ssl), stopping_(stopping) {}
    // TLS is shut down before it is freed, and the socket is always closed, so each connection is
    // released when serve returns.
    ~Connection() {
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(fd_);
    }

    // Waits until bytes can be read; false on stop, time-out or a closed peer.
    bool wait_readable(std::chrono::steady_clock::time_point deadline) {
        // Bytes already decrypted inside OpenSSL do not show on the socket, so poll alone could
        // wait for data that is already buffered.
        if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
        while (!stopping_.load()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, kPollSliceMs);
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
        return false;
    }

    // > 0 bytes read, 0 peer closed, < 0 failure.
    long read_some(char* buf, size_t n) {
        if (ssl_ != nullptr) {
            // SSL_read takes an int, so each read is capped at 1 MiB; a clean TLS close maps to 0,
            // like a closed socket.
            const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 20)));
            return r > 0 ? r : (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        return ::recv(fd_, buf, n, 0);
    }

    bool write_all(std::string_view data) {
        while (!data.empty()) {
            long w;
            if (ssl_ != nullptr) {
                w = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
            } else {
                // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE on this send.
                w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            }
            // An error or a zero-byte write gives up; a partial write continues from where it
            // stopped.
            if (w <= 0) return false;
            data.remove_prefix(static_cast<size_t>(w));
        }
        return true;
    }

    // Holds the connection until the peer leaves or the server stops.
    void hold() {
        // Returns when recv reports the peer's close or poll reports hang-up or error. Bytes that
        // arrive meanwhile are read without waiting and dropped.
        while (!stopping_.load()) {
            pollfd p{fd_, POLLIN, 0};
            const int r = ::poll(&p, 1, kPollSliceMs);
            if (r > 0) {
                char buf[512];
                if (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) == 0) return;
                if (p.revents & (POLLHUP | POLLERR)) return;
            }
        }
    }

    // Reads one request; false when none arrived complete.
    bool read_request(RecordedRequest& out) {
        // One deadline covers the whole request, header and body together.
        const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
        std::string data;
        size_t header_end;
        char buf[16384];
        // Reads until the blank line that ends the header; any bytes past it, the start of the
        // body, go into rest.
        while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
            if (data.size() > kMaxHeaderBytes || !wait_readable(deadline)) return false;
            const long r = read_some(buf, sizeof buf);
            if (r <= 0) return false;
            data.append(buf, static_cast<size_t>(r));
        }
        const std::string head = data.substr(0, header_end);
        std::string rest = data.substr(header_end + 4);

        size_t line_end = head.find("\r\n");
        out.request_line = head.substr(0, line_end);
        const size_t sp1 = out.request_line.find(' ');
        // With no first space, method and target stay empty. For "GET /a?b HTTP/1.1", method is
        // GET and target is /a?b.
        const size_t sp2 = out.request_line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
        if (sp1 != std::string::npos) {
            out.method = out.request_line.substr(0, sp1);
            out.target = out.request_line.substr(
                sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
        }
        // Each following line splits at its first colon; the value is trimmed and the name is not.
        // A line with no colon is kept as a name with an empty value.
        while (line_end != std::string::npos) {
            const size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line =
                head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const size_t colon = line.find(':');
            if (colon == std::string::npos) {
                out.headers.emplace_back(line, "");
            } else {
                out.headers.emplace_back(line.substr(0, colon),
                                         trim(std::string_view(line).substr(colon + 1)));
            }
        }

        auto read_more = [&]() -> bool {
            if (!wait_readable(deadline)) return false;
            const long r = read_some(buf, sizeof buf);
            if (r <= 0) return false;
            rest.append(buf, static_cast<size_t>(r));
            return true;
        };
        // Chunked takes precedence over Content-Length. Each chunk is a hex size line, then that
        // many bytes, then CRLF. For rest "3\r\nabc\r\n0\r\n\r\n" the body becomes abc, and the
        // zero-size chunk ends the read.
        const auto te = out.header("Transfer-Encoding");
        if (te && iequals(*te, "chunked")) {
            size_t pos = 0;
            for (;;) {
                size_t eol;
                while ((eol = rest.find("\r\n", pos)) == std::string::npos) {
                    if (!read_more()) return false;
                }
                const size_t len = std::strtoul(rest.c_str() + pos, nullptr, 16);
                pos = eol + 2;
                // Waits until the chunk's data and its closing CRLF are both buffered.
                while (rest.size() < pos + len + 2) {
                    if (!read_more()) return false;
                }
                out.body.append(rest, pos, len);
                pos += len + 2;
                if (len == 0) return true;
            }
        }
        const auto cl = out.header("Content-Length");
        // No Content-Length means an empty body; bytes beyond the given length are dropped.
        const size_t length = cl ? std::strtoull(cl->c_str(), nullptr, 10) : 0;
        while (rest.size() < length) {
            if (!read_more()) return false;
        }
        out.body = rest.substr(0, length);
        return true;
    }

private:
    int fd_;
    SSL* ssl_;
    const std::atomic<bool>& stopping_;
};

// Every reply announces Connection: close, as each connection serves a single request.
std::string head_of(const Reply& reply, const std::string& length_header) {
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += length_header;
    head += "Connection: close\r\n\r\n";
    return head;
}

void send_reply(Connection& conn, const Reply& reply) {
    switch (reply.kind) {
        case Reply::Kind::Normal:
            conn.write_all(head_of(reply, "Content-Length: " + std::to_string(reply.body.size()) + "\r\n") +
                           reply.body);
            return;
        case Reply::Kind::Chunked: {
            if (!conn.write_all(head_of(reply, "Transfer-Encoding: chunked\r\n"))) return;
            // A chunk_size of 0 is treated as 1 so the loop advances. With chunk_size 4 and body
            // abcdefghij, the chunks are 4, 4 and 2 bytes, then the zero chunk.
            const size_t step = std::max<size_t>(reply.chunk_size, 1);
            char size_text[32];
            for (size_t pos = 0; pos < reply.body.size(); pos += step) {
                const size_t n = std::min(step, reply.body.size() - pos);
                std::snprintf(size_text, sizeof size_text, "%zx\r\n", n);
                if (!conn.write_all(size_text) ||
                    !conn.write_all(std::string_view(reply.body).substr(pos, n)) || !conn.write_all("\r\n")) {
                    return;
                }
            }
            conn.write_all("0\r\n\r\n");
            return;
        }
        case Reply::Kind::CloseMidBody:
        case Reply::Kind::StallMidBody:
            // Both cut kinds announce the full length but send only the first cut_at bytes.
            // CloseMidBody then returns and the connection closes; StallMidBody holds it open
            // until the client leaves or the server stops.
            if (conn.write_all(
                    head_of(reply, "Content-Length: " + std::to_string(reply.body.size()) + "\r\n") +
                    reply.body.substr(0, std::min(reply.cut_at, reply.body.size()))) &&
                reply.kind == Reply::Kind::StallMidBody) {
                conn.hold();
            }
            return;
        case Reply::Kind::Stall:
            conn.hold();
            return;
        // Sends the body bytes exactly as given, with no status line or headers added.
        case Reply::Kind::Raw:
            conn.write_all(reply.body);
            return;
        case Reply::Kind::Generated: {
            if (!conn.write_all(
                    head_of(reply, "Content-Length: " + std::to_string(reply.generated_size) + "\r\n"))) {
                return;
            }
            // Written in 64 KiB blocks of 'x', so a huge declared size needs no buffer of that
            // size.
            const std::string block(1 << 16, 'x');
            for (uint64_t left = reply.generated_size; left > 0;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
                if (!conn.write_all(std::string_view(block).substr(0, n))) return;
                left -= n;
            }
            return;
        }
    }
}

void set_io_timeouts(int fd) {
    // Ten-second send and receive timeouts bound blocking socket calls such as the TLS handshake
    // and writes to a client that stops reading.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

std::string RecordedRequest::path() const {
    // The target up to the first ?, so routes match without the query string.
    return target.substr(0, target.find('?'));
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        // The first match wins; header_count tells whether a name was sent more than once.
        if (iequals(n, name)) return v;
    }
    return std::nullopt;
}

size_t RecordedRequest::header_count(std::string_view name) const {
    return static_cast<size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

Reply Reply::text(int status, std::string body, std::string content_type) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

Reply Reply::json(std::string body, int status) {
    return text(status, std::move(body), "application/json");
}

Reply Reply::redirect(int status, std::string location) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    r.body = "moved";
    return r;
}

Reply Reply::chunked(std::string body, size_t chunk_size) {
    // Built on text, so a chunked reply has status 200 and a Content-Type.
    Reply r = text(200, std::move(body));
    r.kind = Kind::Chunked;
    r.chunk_size = chunk_size;
    return r;
}

Reply Reply::close_mid_body(std::string body, size_t cut_at) {
    Reply r = text(200, std::move(body));
    r.kind = Kind::CloseMidBody;
    r.cut_at = cut_at;
    return r;
}

Reply Reply::stall_mid_body(std::string body, size_t cut_at) {
    // Shares close_mid_body's setup and differs only in kind.
    Reply r = close_mid_body(std::move(body), cut_at);
    r.kind = Kind::StallMidBody;
    return r;
}

// Sends nothing at all and holds the connection open.
Reply Reply::stall() {
    Reply r;
    r.kind = Kind::Stall;
    return r;
}

Reply Reply::raw(std::string bytes) {
    Reply r;
    r.kind = Kind::Raw;
    r.body = std::move(bytes);
    return r;
}

Reply Reply::generated(uint64_t size) {
    Reply r;
    r.kind = Kind::Generated;
    r.generated_size = size;
    return r;
}

struct HttpTestServer::Tls {
    SSL_CTX* ctx = nullptr;
    ~Tls() {
        if (ctx != nullptr) SSL_CTX_free(ctx);
    }
};

HttpTestServer::HttpTestServer() {
    start(nullptr);
}

HttpTestServer::HttpTestServer(TlsOptions tls) {
    start(&tls);
}

void HttpTestServer::start(const TlsOptions* tls) {
    // A client that hangs up mid-reply must not kill the test process.
    ::signal(SIGPIPE, SIG_IGN);
    if (tls != nullptr) {
        tls_ = std::make_unique<Tls>();
        tls_->ctx = SSL_CTX_new(TLS_server_method());
        if (tls_->ctx == nullptr) throw std::runtime_error("test server: SSL_CTX_new failed");
        if (tls->tls1_1_only) {
            // For tls1_1_only, security level 0 and the matching cipher list let OpenSSL accept
            // TLS 1.1, which is then pinned as both the minimum and the maximum version.
            SSL_CTX_set_security_level(tls_->ctx, 0);
            SSL_CTX_set_cipher_list(tls_->ctx, "DEFAULT@SECLEVEL=0");
            SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_1_VERSION);
            SSL_CTX_set_max_proto_version(tls_->ctx, TLS1_1_VERSION);
        }
        if (SSL_CTX_use_certificate_chain_file(tls_->ctx, tls->cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_->ctx, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("test server: cannot load certificate or key");
        }
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("test server: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // The acceptor starts only after the socket and TLS context it uses are ready.
    acceptor_ = std::thread([this] { accept_loop(); });
    name_thread(acceptor_);
}

// stopping_ is set first so the accept loop and every connection loop end. The acceptor is joined
// next, so no worker is added while workers_ is swapped out. Workers are then joined outside the
// lock, because each worker takes mutex_ itself.
HttpTestServer::~HttpTestServer() {
    stopping_.store(true);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
}

std::string HttpTestServer::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void HttpTestServer::route(const std::string& path, Reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any earlier reply for the same path; the same reply is sent to every request on it.
    routes_[path] = std::move(reply);
}

void HttpTestServer::set_handler(std::function<Reply(const RecordedRequest&)> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

// Returns a copy taken under the lock, so a test can read it while workers keep appending.
std::vector<RecordedRequest> HttpTestServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t HttpTestServer::request_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

void HttpTestServer::accept_loop() {
    while (!stopping_.load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        // Short polls let the loop notice stopping_; time-outs and failed accepts just loop again.
        if (::poll(&p, 1, kPollSliceMs) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        // Each connection gets its own thread, kept in workers_ until the destructor joins it.
        workers_.emplace_back([this, fd] { serve(fd); });
        name_thread(workers_.back());
    }
}

Reply HttpTestServer::reply_for(const RecordedRequest& request) {
    std::function<Reply(const RecordedRequest&)> handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = routes_.find(request.path());
        // A matching route wins over the handler. The handler is copied and called after the lock
        // is released, so it may block, or call route or requests, without stalling other workers.
        if (it != routes_.end()) return it->second;
        handler = handler_;
    }
    if (handler) return handler(request);
    return Reply::text(404, "not found");
}

void HttpTestServer::serve(int fd) {
    // Applied before the handshake, so a client that never completes it frees the worker after ten
    // seconds.
    set_io_timeouts(fd);
    SSL* ssl = nullptr;
    if (tls_) {
        ssl = SSL_new(tls_->ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            // The client refused the handshake (as it should for a bad certificate).
            SSL_free(ssl);
            ERR_clear_error();
            ::close(fd);
            return;
        }
    }
    Connection conn(fd, ssl, stopping_);
    RecordedRequest request;
    // A request that did not arrive complete is neither recorded nor answered; conn's destructor
    // closes the socket.
    if (!conn.read_request(request)) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the reply is chosen, so a test polling request_count sees it even when
        // the reply stalls.
        requests_.push_back(request);
    }
    send_reply(conn, reply_for(request));
    ERR_clear_error();
}

namespace {

bool run_quiet(const std::string& command) {
    // Runs the command through the shell with all output discarded; true only for exit status 0.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

constexpr const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

// Writes openssl configs into a fresh temporary folder, then builds a CA, a server and a
// wrong-host certificate signed by it, and a self-signed one. If mkdtemp fails, dir stays empty
// and nothing is made.
TestCertificates::TestCertificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tivra-certs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    const std::string d = dir + "/";
    auto write = [&](const std::string& name, const std::string& text) { std::ofstream(d + name) << text; };
    write("ca.cnf",
          "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=Tivra Test CA\n"
          "[ext]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
          "subjectKeyIdentifier=hash\n");
    write("self.cnf",
          "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=127.0.0.1\n"
          "[ext]\nbasicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n");
    write("csr.cnf", "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=server\n");
    write("server.ext",
          "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
          "subjectAltName=IP:127.0.0.1\n");
    write("wrong.ext",
          "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
          "subjectAltName=DNS:wrong.test\n");

    ca_cert = d + "ca.pem";
    server_cert = d + "server.pem";
    server_key = d + "server.key";
    wrong_host_cert = d + "wrong.pem";
    wrong_host_key = d + "wrong.key";
    self_signed_cert = d + "self.pem";
    self_signed_key = d + "self.key";

    auto leaf = [&](const std::string& name, const std::string& ext) {
        return run_quiet("openssl req " + std::string(kNewKey) + " -config " + d + "csr.cnf -keyout " + d +
                         name + ".key -out " + d + name + ".csr") &&
               run_quiet("openssl x509 -req -in " + d + name + ".csr -CA " + ca_cert + " -CAkey " + d +
                         "ca.key -CAcreateserial -days 2 -extfile " + d + ext + " -out " + d + name + ".pem");
    };
    // The && chain stops at the first failed command, as each later step needs the CA or files
    // made before it. ok is true only if all four steps succeed, and each certificate is valid for
    // two days.
    ok = run_quiet("openssl req -x509 " + std::string(kNewKey) + " -config " + d +
                   "ca.cnf -extensions ext -days 2" + " -keyout " + d + "ca.key -out " + ca_cert) &&
         leaf("server", "server.ext") && leaf("wrong", "wrong.ext") &&
         run_quiet("openssl req -x509 " + std::string(kNewKey) + " -config " + d +
                   "self.cnf -extensions ext -days 2 -keyout " + self_signed_key + " -out " +
                   self_signed_cert);
}

TestCertificates::~TestCertificates() {
    // Nothing to remove when the folder was never made.
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace tivra::testing
