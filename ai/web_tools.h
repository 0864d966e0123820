// Web search, URL fetch and the local-file tools of the prompt panel's web and file commands.
//
// WebSearch asks the Google Custom Search JSON API or the Bing Web Search API (keys held in
// memory only, never saved) and fetches pages as text. The free functions read local files
// and folders and do the small text conversions the commands need. Everything here blocks
// the calling thread; WebSearch has no lock and is used from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ai/http_client.h"

namespace tivra {

struct WebResult {
    std::string title;
    std::string url;
    std::string snippet;  // tags removed
};

class WebSearch {
public:
    static constexpr const char* kGoogleBase = "https://www.googleapis.com";
    static constexpr const char* kBingBase = "https://api.bing.microsoft.com";

    void set_google(const std::string& api_key, const std::string& cx);
    void set_bing(const std::string& api_key);

    // Google when its key is set, else Bing when its key is set, else one "Search not
    // configured" result with a set-up hint (and no request). A failed request gives one
    // "Search failed" (Google) or "Bing search failed" result carrying the error text.
    std::vector<WebResult> search(const std::string& query, int max_results);

    // The page's body without tags, or "[Error fetching URL: <error>]".
    std::string fetch_url(const std::string& url);

    // Service addresses (scheme, host and optional port, no trailing slash).
    void set_google_base(std::string base) { google_base_ = std::move(base); }
    void set_bing_base(std::string base) { bing_base_ = std::move(base); }

private:
    std::vector<WebResult> google_search(const std::string& query, int max_results);
    std::vector<WebResult> bing_search(const std::string& query, int max_results);

    HttpClient http_;
    std::string google_api_key_;
    std::string google_cx_;
    std::string bing_api_key_;
    std::string google_base_ = kGoogleBase;
    std::string bing_base_ = kBingBase;
};

// The results in a search reply. `list_key` names the array holding the results
// ("items", "webPages"); scanning starts there when the reply has it, so metadata before it
// (query echoes, engine titles) never passes for a result. Each result's title, url and
// snippet are read between its own title key and the next one; a stretch without a url is
// not a result. At least one result is returned when the first one is found, even for a
// max_results of 0 or less.
std::vector<WebResult> scan_search_results(const std::string& body, const std::string& list_key,
                                           const std::string& title_key, const std::string& url_key,
                                           const std::string& snippet_key, int max_results);

// The first string after "key" at or after `start`: the byte right after the key is passed
// over and the next double quote opens the string (there is no search for a colon). Escapes:
// \" \\ \n and \uXXXX (surrogate pairs joined; a lone or bad one gives U+FFFD) are decoded;
// a backslash before any other byte gives that byte; a final lone backslash is kept. "" when
// the key or the opening quote is missing.
std::string json_string_after(const std::string& json, const std::string& key, size_t start);

// Letters, digits and - _ . ~ stay, a space becomes '+', every other byte %XX (uppercase).
std::string url_encode(const std::string& text);

// Drops '<', '>' and everything between a '<' and the next '>'; a '>' outside a tag is
// dropped too. Entities and white space stay as they are.
std::string strip_html_tags(const std::string& html);

// Local files. Paths are UTF-8, passed to the system unchanged.
inline constexpr size_t kMaxLocalFileBytes = size_t{64} << 20;

// The first kMaxLocalFileBytes bytes of a regular file, byte for byte; anything else (missing,
// unreadable, a folder, a FIFO, a device) gives "[Error: cannot open file: <path>: <why>]" at
// once, e.g. "No such file or directory", "Permission denied", "Is a directory", "Not a regular
// file" (a FIFO or device).
std::string read_local_file(const std::string& path);
// The same with its own cap: the first `max_bytes` bytes of a regular file (callers that show
// only a part of a file need not read the rest).
std::string read_local_file(const std::string& path, size_t max_bytes);
// True when a file or folder exists at the path (following links).
bool file_exists(const std::string& path);
// The size of a regular file; 0 for anything else or on error.
uint64_t file_size_or_zero(const std::string& path);
// The names of the folder's entries in listing order, "/" after folders; empty when the path
// is not a folder; an error part-way keeps the names read so far.
std::vector<std::string> list_directory(const std::string& path);

}  // namespace tivra
