/*
 * Turns a URL and headers into one or more transport calls. parse_url splits the URL, and request
 * checks the method, headers, host and path, escapes the path, and hands a
 * platform::HttpTransportRequest to http_transport_perform. That request struct is built once and
 * reused across redirects, so headers, timeout and abort flag carry over while host, port, path
 * and sometimes method change. A check that fails returns status 0 with an error string in the
 * transport's wording.
 */
#include "ai/http_client.h"

#include <utility>
#include <vector>

#include "core/text.h"
#include "platform/http_transport.h"

namespace tivra {
namespace {

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

bool has_line_break_or_nul(const std::string& s) {
    // The explicit length 3 keeps the NUL in the set; a plain literal would end at it.
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// Only letters, digits, dot, hyphen and underscore, so a bracketed IPv6 literal or an '@' in the
// host is refused.
bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

// Spaces and bytes of 0x80 and above cannot stand in a request line as they are.
std::string escape_path(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        // '%' itself is not escaped, so escapes already present in the path pass through
        // unchanged.
        if (c == ' ' || c >= 0x80) {
            out += '%';
            append_hex_byte(out, c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

struct Origin {
    bool https;
    std::string host;
    int port;
    bool operator==(const Origin&) const = default;
};

Origin origin_of(const ParsedUrl& u) {
    return {u.https, ascii_lowercase(u.host), u.port != 0 ? u.port : (u.https ? 443 : 80)};
}

bool has_scheme(const std::string& url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

}  // namespace

ParsedUrl HttpClient::parse_url(const std::string& url) {
    ParsedUrl out;
    std::string s = url;
    if (s.rfind("https://", 0) == 0) {
        out.https = true;
        out.port = 443;
        s.erase(0, 8);
    } else if (s.rfind("http://", 0) == 0) {
        out.port = 80;
        s.erase(0, 7);
    }
    const size_t slash = s.find('/');
    const std::string host_part = slash == std::string::npos ? s : s.substr(0, slash);
    out.path = slash == std::string::npos ? "/" : s.substr(slash);

    const size_t colon = host_part.find(':');
    out.host = host_part.substr(0, colon);
    if (colon != std::string::npos) {
        long value = 0;
        size_t digits = 0;
        // Reads at most six leading digits: "h:8080abc" gives 8080, while "h:70000" or "h:" keeps
        // the scheme's port.
        for (size_t i = colon + 1; i < host_part.size() && digits < 6; ++i, ++digits) {
            const char c = host_part[i];
            if (c < '0' || c > '9') break;
            value = value * 10 + (c - '0');
        }
        // Six or more digits can only be out of range.
        const bool more_digits = colon + 1 + digits < host_part.size() &&
                                 host_part[colon + 1 + digits] >= '0' && host_part[colon + 1 + digits] <= '9';
        if (digits > 0 && !more_digits && value >= 1 && value <= 65535) out.port = static_cast<int>(value);
    }
    return out;
}

HttpResponse HttpClient::get(const std::string& url,
                             const std::map<std::string, std::string>& headers) const {
    return request("GET", url, std::string(), headers);
}

HttpResponse HttpClient::post_json(const std::string& url, const std::string& body,
                                   const std::map<std::string, std::string>& headers) const {
    // The caller's map stays const; the assignment replaces only an entry spelled exactly
    // "Content-Type".
    std::map<std::string, std::string> copy = headers;
    copy["Content-Type"] = "application/json";
    return request("POST", url, body, copy);
}

HttpResponse HttpClient::request(const std::string& method, const std::string& url, const std::string& body,
                                 const std::map<std::string, std::string>& headers) const {
    HttpResponse response;

    platform::HttpTransportRequest req;
    req.timeout_ms = timeout_ms_;
    req.max_body_bytes = kMaxBodyBytes;
    req.abort = abort_;
    req.method = method;
    req.body = body;
    // Stays true only while every kept header is Content-Type; only then may a redirect go to
    // another origin (checked below).
    bool only_content_type = true;
    for (const auto& [name, value] : headers) {
        // Such headers are dropped and the request continues; a dropped header does not affect
        // only_content_type.
        if (name.empty() || has_line_break_or_nul(name) || has_line_break_or_nul(value)) continue;
        only_content_type &= ascii_lowercase(name) == "content-type";
        req.headers.emplace_back(name, value);
    }
    if (method.empty()) {
        response.error = "WinHttpOpenRequest failed";
        return response;
    }
    for (unsigned char c : method) {
        if (is_control(c) || c == ' ') {
            response.error = "WinHttpOpenRequest failed";
            return response;
        }
    }

    ParsedUrl target = parse_url(url);
    // Each pass sends to target and either returns or moves target on; redirects counts the hops
    // already followed.
    for (int redirects = 0;; ++redirects) {
        if (target.host.empty()) {
            response.error = "WinHttpConnect failed";
            return response;
        }
        for (unsigned char c : target.path) {
            if (is_control(c)) {
                response.error = "WinHttpOpenRequest failed";
                return response;
            }
        }
        // Checked on every hop, so a redirect to an unusable host ends with this error before any
        // transport call.
        for (char c : target.host) {
            if (!is_host_char(c)) {
                response.error = "WinHttpSendRequest failed: 12007";
                return response;
            }
        }
        req.https = target.https;
        req.host = target.host;
        req.port = target.port;
        req.path = escape_path(target.path);

        platform::HttpTransportResult result = platform::http_transport_perform(req);
        response.status = result.status;
        response.body = std::move(result.body);
        // Each hop overwrites the previous status, body and error, so the caller sees only the
        // last exchange.
        response.error = std::move(result.error);

        const int s = response.status;
        const bool redirect_status = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
        // Ten redirects are followed; a 3xx after that, or one without a Location, is returned as
        // it came.
        if (!redirect_status || result.redirect_url.empty() || redirects >= kMaxRedirects) return response;
        // Relative Location values are not resolved, so such a redirect ends the chain.
        if (!has_scheme(result.redirect_url)) return response;
        ParsedUrl next = parse_url(result.redirect_url);
        if (target.https && !next.https) return response;
        if (!only_content_type && !(origin_of(next) == origin_of(target))) return response;
        // As browsers do: 303, and 301/302 after a POST, continue as a GET without the body.
        if ((s == 303 && req.method != "HEAD") || ((s == 301 || s == 302) && req.method == "POST")) {
            req.method = "GET";
            // The next hop then sends no body; 307 and 308 skip this branch and resend method and
            // body unchanged.
            req.body = std::string_view();
        }
        target = std::move(next);
    }
}

}  // namespace tivra
