/*
 * Implements WebSearch and the local-file helpers. A search picks Google, then Bing, by which key
 * is set, sends one blocking GET through the HttpClient member, and hands the body to
 * scan_search_results, which slices it between title keys and reads each field with
 * json_string_after; fetched pages and snippets pass through strip_html_tags. The file helpers use
 * error_code overloads, so they report failure through their return value instead of throwing.
 */
#include "ai/web_tools.h"

#include <filesystem>
#include <system_error>

#include "ai/json_scan.h"
#include "core/text.h"
#include "platform/file_read.h"

namespace tivra {
namespace {

namespace fs = std::filesystem;

WebResult single_result(std::string title, std::string snippet) {
    return {std::move(title), "", std::move(snippet)};
}

}  // namespace

// The one byte after the key, normally the colon, is passed over and the next double quote opens
// the string. Example: with "link": "x" the colon is skipped, the search passes the space, and the
// quote before x opens the value.
std::string json_string_after(const std::string& json, const std::string& key, size_t start) {
    const std::string needle = "\"" + key + "\"";
    const size_t at = json.find(needle, start);
    if (at == std::string::npos) return "";
    const size_t open = json.find('"', at + needle.size() + 1);
    if (open == std::string::npos) return "";
    return decode_json_string(json, open + 1, JsonLineEscapes::NewlineOnly);
}

std::string url_encode(const std::string& text) {
    std::string out;
    // Three bytes per input byte is the longest output, one %XX each. Example: "a b&" gives
    // "a+b%26".
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            append_hex_byte(out, c);
        }
    }
    return out;
}

std::string strip_html_tags(const std::string& html) {
    std::string out;
    out.reserve(html.size());
    bool in_tag = false;
    // A '<' opens a tag and a '>' closes one whatever the state, so "<b>x</b> > y" gives "x  y".
    for (char c : html) {
        if (c == '<') {
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
        } else if (!in_tag) {
            out += c;
        }
    }
    return out;
}

std::vector<WebResult> scan_search_results(const std::string& body, const std::string& list_key,
                                           const std::string& title_key, const std::string& url_key,
                                           const std::string& snippet_key, int max_results) {
    std::vector<WebResult> results;
    // Without the list key the scan starts at the top of the body.
    size_t start = body.find("\"" + list_key + "\"");
    if (start == std::string::npos) start = 0;
    const std::string anchor = "\"" + title_key + "\"";
    // Each item runs from one title key up to the next, so the url and snippet read belong to that
    // result. The count is checked only after a push, which is why at least one result comes back.
    for (size_t t = body.find(anchor, start); t != std::string::npos;) {
        const size_t next = body.find(anchor, t + 1);
        const std::string item = body.substr(t, next == std::string::npos ? std::string::npos : next - t);
        std::string url = json_string_after(item, url_key, 0);
        if (!url.empty()) {
            results.push_back({json_string_after(item, title_key, 0), std::move(url),
                               strip_html_tags(json_string_after(item, snippet_key, 0))});
            if (static_cast<long>(results.size()) >= max_results) break;
        }
        t = next;
    }
    return results;
}

void WebSearch::set_google(const std::string& api_key, const std::string& cx) {
    google_api_key_ = api_key;
    google_cx_ = cx;
}

void WebSearch::set_bing(const std::string& api_key) {
    bing_api_key_ = api_key;
}

std::vector<WebResult> WebSearch::search(const std::string& query, int max_results) {
    // Google wins when both keys are set.
    if (!google_api_key_.empty()) return google_search(query, max_results);
    if (!bing_api_key_.empty()) return bing_search(query, max_results);
    return {single_result("Search not configured",
                          "Set API keys in AI > Settings to enable web search.\n"
                          "Supported: Google Custom Search, Bing Web Search.\n"
                          "Or use 'fetch <url>' to load a specific URL.")};
}

std::vector<WebResult> WebSearch::google_search(const std::string& query, int max_results) {
    // The key and engine id are encoded too, so that no byte of them can change the query.
    const std::string url = google_base_ + "/customsearch/v1?q=" + url_encode(query) +
                            "&key=" + url_encode(google_api_key_) + "&cx=" + url_encode(google_cx_) +
                            "&num=" + std::to_string(max_results);
    const HttpResponse r = http_.get(url, {});
    // A failed request gives one result whose snippet is the error text rather than an empty list.
    if (!r.ok()) return {single_result("Search failed", r.error)};
    return scan_search_results(r.body, "items", "title", "link", "snippet", max_results);
}

std::vector<WebResult> WebSearch::bing_search(const std::string& query, int max_results) {
    const std::string url =
        bing_base_ + "/v7.0/search?q=" + url_encode(query) + "&count=" + std::to_string(max_results);
    // Bing takes its key in the subscription header instead of the query string.
    const HttpResponse r = http_.get(url, {{"Ocp-Apim-Subscription-Key", bing_api_key_}});
    if (!r.ok()) return {single_result("Bing search failed", r.error)};
    return scan_search_results(r.body, "webPages", "name", "url", "snippet", max_results);
}

std::string WebSearch::fetch_url(const std::string& url) {
    const HttpResponse r = http_.get(url, {});
    if (!r.ok()) return "[Error fetching URL: " + r.error + "]";
    return strip_html_tags(r.body);
}

std::string read_local_file(const std::string& path) {
    return read_local_file(path, kMaxLocalFileBytes);
}

std::string read_local_file(const std::string& path, size_t max_bytes) {
    std::string content;
    std::string why;
    if (!read_regular_file(path, max_bytes, content, &why))
        return "[Error: cannot open file: " + path + ": " + why + "]";
    return content;
}

bool file_exists(const std::string& path) {
    std::error_code ec;
    // An error while checking the path counts as absent.
    return fs::exists(fs::path(path), ec) && !ec;
}

uint64_t file_size_or_zero(const std::string& path) {
    std::error_code ec;
    // Anything but a regular file, and an error in either query, gives 0 rather than an exception.
    if (!fs::is_regular_file(fs::path(path), ec) || ec) return 0;
    const uintmax_t size = fs::file_size(fs::path(path), ec);
    return ec ? 0 : static_cast<uint64_t>(size);
}

std::vector<std::string> list_directory(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    if (!fs::is_directory(fs::path(path), ec) || ec) return names;
    fs::directory_iterator it(fs::path(path), ec);
    // increment(ec) ends the loop at the first error and keeps the names read so far; a failed
    // type query only leaves the name without its '/'.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::error_code type_ec;
        if (it->is_directory(type_ec)) name += '/';
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace tivra
