// libcurl implementation of the HTTP transport: one easy handle per exchange, cleaned up
// before returning, so nothing (connections, cookies, TLS sessions) outlives a call.
#include <curl/curl.h>

#include <mutex>
#include <string>

#include "platform/http_transport.h"

namespace tivra::platform {
namespace {

// Guards the two test hook strings; the setters write them and each exchange copies them once
// under this lock before the transfer starts.
std::mutex g_hook_mutex;
std::string g_test_ca_file;
std::string g_test_connect_to;

// The call_once makes curl_global_init run a single time per process, before the first easy
// handle, however many threads start exchanges.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only the ASCII letters A to Z are folded, so "LocalHost" becomes "localhost" and any other byte
// stays as it is.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_loopback_host(const std::string& host) {
    const std::string h = lower_ascii(host);
    return h == "localhost" || h.rfind("127.", 0) == 0;
}

std::string send_failed(int number) {
    return "WinHttpSendRequest failed: " + std::to_string(number);
}

// Each curl code listed here is reported as 12175, the TLS failure, by the default branch of
// failure_text.
bool is_tls_error(CURLcode rc) {
    switch (rc) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return true;
        default:
            return false;
    }
}

// Per-exchange state that the three callbacks share through their user pointer; `request` points
// at the caller's request for the whole of curl_easy_perform.
struct Exchange {
    const HttpTransportRequest* request = nullptr;
    std::string body;
    bool status_line_seen = false;
    bool capped = false;
    bool aborted = false;
};

// With a cap of 10, 8 bytes kept and a chunk of 5, it appends 2, marks the body capped and returns
// 0, so the body holds exactly the cap and curl stops with a write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t n = size * count;
    const size_t cap = ex->request->max_body_bytes;
    if (cap != 0 && ex->body.size() + n > cap) {
        ex->body.append(data, cap - ex->body.size());
        ex->capped = true;
        return 0;  // makes curl stop with a write error
    }
    ex->body.append(data, n);
    return n;
}

// Sets the flag once a line starting with "HTTP/" arrives, meaning the server began a response
// even if the transfer fails later.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t n = size * count;
    if (n >= 5 && std::string_view(data, 5) == "HTTP/") ex->status_line_seen = true;
    return n;
}

// A non-zero return makes curl abandon the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(user);
    if (ex->request->abort != nullptr && ex->request->abort->load()) {
        ex->aborted = true;
        return 1;
    }
    return 0;
}

// Whether the connection (and, for https, the TLS session) was up when the exchange failed:
// a failure after that is a failure to receive the response, not to send the request.
bool was_connected(CURL* curl, bool https) {
    // TCP counts as up when curl recorded a connect time or a local port; for https the TLS
    // handshake time must also be non-zero.
    curl_off_t connect_us = 0, appconnect_us = 0;
    long local_port = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect_us);
    curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &appconnect_us);
    curl_easy_getinfo(curl, CURLINFO_LOCAL_PORT, &local_port);
    const bool tcp = connect_us > 0 || local_port != 0;
    return https ? tcp && appconnect_us > 0 : tcp;
}

// A time-out or a broken reply counts as a receive failure once connected; before that a broken
// reply is 12175 for https and 12030 for http.
std::string failure_text(CURLcode rc, bool connected, bool https) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return send_failed(12007);
        case CURLE_COULDNT_CONNECT:
            return send_failed(12029);
        case CURLE_URL_MALFORMAT:
            return send_failed(12005);
        case CURLE_OPERATION_TIMEDOUT:
            return connected ? "WinHttpReceiveResponse failed" : send_failed(12002);
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
            if (connected) return "WinHttpReceiveResponse failed";
            return send_failed(https ? 12175 : 12030);
        default:
            return send_failed(is_tls_error(rc) ? 12175 : 12030);
    }
}

}  // namespace

void set_test_ca_file(std::string path) {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    g_test_ca_file = std::move(path);
}

void set_test_connect_to(std::string address_port) {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    g_test_connect_to = std::move(address_port);
}

HttpTransportResult http_transport_perform(const HttpTransportRequest& request) {
    HttpTransportResult result;
    global_init_once();
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        result.error = "WinHttpOpen failed";
        return result;
    }
    // Copied so the lock is not held during the transfer and a setter called meanwhile changes
    // only the next exchange.
    std::string ca_file, connect_to;
    {
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        ca_file = g_test_ca_file;
        connect_to = g_test_connect_to;
    }

    Exchange ex;
    ex.request = &request;

    std::string url = request.https ? "https://" : "http://";
    url += request.host;
    if (request.port != 0) url += ":" + std::to_string(request.port);
    url += request.path;

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps "//v1/..." and "/../" as the caller wrote them.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Quorvel/1.0");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Each connection is closed after its exchange, so no connection is kept between calls.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    // The same limit bounds the connect and the whole exchange; 0 means no limit for both.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout_ms));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_ms));
    // Requests to local services never go through a proxy taken from the environment.
    if (is_loopback_host(request.host)) curl_easy_setopt(curl, CURLOPT_PROXY, "");

    // The minimum version and the maximum flag are combined in one value: TLS 1.2 up to 1.3.
    curl_easy_setopt(
        curl, CURLOPT_SSLVERSION,
        static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());

    curl_slist* connect_list = nullptr;
    if (!connect_to.empty()) {
        connect_list = curl_slist_append(connect_list, ("::" + connect_to).c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_list);
    }

    // Header lines in the caller's order. curl drops "name: " with an empty value but sends
    // "name;" as "name:", so an empty value is still sent. Empty "name:" lines remove the
    // headers curl would add of its own accord.
    curl_slist* headers = nullptr;
    // Header names are compared case-insensitively, so a caller's "ACCEPT" also suppresses the
    // empty "Accept:" line.
    bool has_accept = false, has_expect = false, has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        const std::string lower = lower_ascii(name);
        has_accept |= lower == "accept";
        has_expect |= lower == "expect";
        has_content_type |= lower == "content-type";
        // A header "X-A" with an empty value becomes the line "X-A;".
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        headers = curl_slist_append(headers, line.c_str());
    }
    if (!has_accept) headers = curl_slist_append(headers, "Accept:");
    if (!has_expect) headers = curl_slist_append(headers, "Expect:");
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

    const curl_off_t body_size = static_cast<curl_off_t>(request.body.size());
    // A HEAD sends no body; POST always sets the body, even an empty one; any other method with a
    // body sends it under its own method name, e.g. "PUT", and "DELETE" without a body sets only
    // the method.
    if (request.method == "GET" && request.body.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method == "POST" || !request.body.empty()) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        }
        if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
    // The progress callback is installed only when there is an abort flag to poll.
    if (request.abort != nullptr) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
    }

    // A flag already true skips the transfer and is treated like an abort from the callback.
    const CURLcode rc = (request.abort != nullptr && request.abort->load()) ? CURLE_ABORTED_BY_CALLBACK
                                                                            : curl_easy_perform(curl);
    if (rc == CURLE_ABORTED_BY_CALLBACK) ex.aborted = true;
    long code = 0;
    // The code stays 0 when no response status was received.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    const bool two_xx = code >= 200 && code < 300;

    // A completed exchange keeps its status even when it is not 2xx; the error then reads "HTTP "
    // and the code.
    if (rc == CURLE_OK) {
        result.status = static_cast<int32_t>(code);
        if (!two_xx) result.error = "HTTP " + std::to_string(code);
        char* location = nullptr;
        if (code >= 300 && code < 400 &&
            curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
            result.redirect_url = location;
        }
    } else if (ex.aborted) {
        // 12017 is the cancelled condition.
        result.error = send_failed(12017);
    } else if (ex.capped || (ex.status_line_seen && two_xx)) {
        // A body cut short must not pass for a complete answer.
        result.error = "WinHttpReceiveResponse failed";
    } else if (ex.status_line_seen && code != 0) {
        // A non-2xx response that broke off later is still reported by its status, e.g. a 404
        // whose body was cut.
        result.status = static_cast<int32_t>(code);
        result.error = "HTTP " + std::to_string(code);
    } else {
        result.error = failure_text(rc, was_connected(curl, request.https), request.https);
    }
    // The bytes received are returned on failure too.
    result.body = std::move(ex.body);

    // The easy handle is cleaned up before the lists it refers to are freed.
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_list);
    return result;
}

}  // namespace tivra::platform
