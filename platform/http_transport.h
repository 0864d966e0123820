// One HTTP/1.1 exchange over libcurl: the transport under ai/HttpClient.
//
// The caller hands over an already checked request (scheme http or https, a host made only
// of letters, digits, '.', '-' and '_', a path without control bytes, headers without CR, LF
// or NUL). The transport speaks only http and https, never follows a redirect itself (the
// caller decides), verifies certificates and host names against the system CA store, allows
// TLS 1.2 and 1.3 only, sends exactly the caller's headers after Host and User-Agent (no
// Accept, Expect or Accept-Encoding of its own), and keeps no connection between calls.
//
// Failures are reported with the client's message texts; the numbers after
// "WinHttpSendRequest failed: " name the condition as the original platform numbered it:
// 12002 time-out, 12005 bad URL, 12007 name not resolved, 12017 cancelled,
// 12029 cannot connect, 12030 connection broken, 12175 TLS failure.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tivra::platform {

struct HttpTransportRequest {
    std::string method;  // "GET", "POST" or any other token
    bool https = false;
    std::string host;
    int port = 0;      // 0: the scheme's port
    std::string path;  // starts with '/', query included, already percent-encoded where needed
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    std::string_view body;                                     // sent when not empty
    uint32_t timeout_ms = 30000;               // connect limit and whole-exchange deadline; 0: none
    size_t max_body_bytes = 0;                 // a longer body ends the exchange as a failure; 0: no limit
    const std::atomic<bool>* abort = nullptr;  // when it turns true the exchange is abandoned
};

struct HttpTransportResult {
    int32_t status = 0;        // 0 unless a complete response was read
    std::string body;          // bytes received, also on failure
    std::string error;         // empty, or one of the client's failure texts
    std::string redirect_url;  // absolute Location of a 3xx reply, when it had one
};

HttpTransportResult http_transport_perform(const HttpTransportRequest& request);

// Test hooks, process-wide; an empty value restores the default.
// Trust the certificates in this PEM file instead of the system store.
void set_test_ca_file(std::string path);
// Send every connection to this "address:port" whatever the URL's host (the URL and the
// Host header stay unchanged), so tests can see what a URL with any host turns into.
void set_test_connect_to(std::string address_port);

}  // namespace tivra::platform
