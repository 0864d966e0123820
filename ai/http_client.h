// HttpClient: the system's only way onto the network, a small synchronous HTTP/1.1 client.
//
// Every request is self-contained (its own connection, nothing pooled, cached or retried)
// and blocks the calling thread until the whole body has been read or a step has failed.
// The client holds nothing but its timeout (and an optional abort flag), so a copy is cheap
// and clients on different threads never share state.
//
// Safety rules kept for every request, redirects included:
// - only http and https are spoken: the URL is rebuilt from parse_url's parts, so any other
//   scheme turns into a plain http request to a host named after the scheme;
// - certificates and host names are verified, TLS 1.2 to 1.3;
// - header lines whose name or value holds CR, LF or NUL are dropped; a method or path with
//   control bytes fails with "WinHttpOpenRequest failed";
// - redirects: at most 10, never from https to http, and a request carrying any header
//   other than Content-Type does not follow a redirect to another origin (the 3xx is
//   returned as it came);
// - bodies are capped at kMaxBodyBytes; a body cut short (cap, broken connection, time-out)
//   fails with status 0 and "WinHttpReceiveResponse failed".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace tivra {

struct HttpResponse {
    int32_t status = 0;  // 0 until a complete response was read
    std::string body;    // raw bytes, whatever the status
    std::string error;   // empty on success; never empty when ok() is false
    bool ok() const { return status >= 200 && status < 300; }
};

// The parts of a URL as the client reads them. port 0 means the scheme's port.
struct ParsedUrl {
    bool https = false;
    std::string host;
    int port = 0;
    std::string path;  // from the first '/' after the host, query included; "/" when none
};

class HttpClient {
public:
    static constexpr uint32_t kDefaultTimeoutMs = 30000;
    static constexpr size_t kMaxBodyBytes = size_t{64} << 20;
    static constexpr int kMaxRedirects = 10;

    // Applied to connecting and to the whole exchange of every later request.
    void set_timeout(uint32_t ms) { timeout_ms_ = ms; }
    uint32_t timeout() const { return timeout_ms_; }

    // While the flag is true a running request is abandoned (within about a second) and
    // new ones fail at once with "WinHttpSendRequest failed: 12017". The flag must outlive
    // every request made through this client; nullptr removes it.
    void set_abort_flag(const std::atomic<bool>* flag) { abort_ = flag; }

    HttpResponse get(const std::string& url, const std::map<std::string, std::string>& headers = {}) const;
    // Sends the body with "Content-Type: application/json", replacing a caller's value.
    HttpResponse post_json(const std::string& url, const std::string& body,
                           const std::map<std::string, std::string>& headers = {}) const;
    // Headers go out in the map's (byte) order of names; an empty value is still sent.
    HttpResponse request(const std::string& method, const std::string& url, const std::string& body,
                         const std::map<std::string, std::string>& headers) const;

    // Case-sensitive "https://" (port 443) or "http://" (port 80), else no scheme (port 0,
    // plain http). A port after the first ':' of the host part counts by its leading digits
    // when it lies in 1..65535; otherwise the scheme's port stays.
    static ParsedUrl parse_url(const std::string& url);

private:
    uint32_t timeout_ms_ = kDefaultTimeoutMs;
    const std::atomic<bool>* abort_ = nullptr;
};

}  // namespace tivra
