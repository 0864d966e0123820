/*
 * Tests the web helpers in three groups. First come the text functions url_encode, strip_html_tags
 * and json_string_after. Next, WebSearch's Google and Bing paths run against a local
 * HttpTestServer, whose base URL replaces both services in the fixture, with canned replies shaped
 * like theirs. This group also covers scan_search_results and fetch_url. Last come the local file
 * helpers, run in a temporary folder that also holds FIFOs, plus the /dev/zero device.
 */
#include "ai/web_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/http_test_server.h"

namespace tivra {
namespace {

using testing::HttpTestServer;
using testing::Reply;
using testing::TempDir;

// Letters, digits and "-_.~" stay as they are, and a space becomes '+'. Every other byte, NUL and
// UTF-8 bytes included, becomes %XX in upper-case hex.
TEST(WebText, UrlEncode) {
    const std::pair<std::string, std::string> cases[] = {
        {"a b&c", "a+b%26c"},
        {"\xea\xb0\x80", "%EA%B0%80"},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"/?=#%+", "%2F%3F%3D%23%25%2B"},
        {std::string("\0\x7f", 2), "%00%7F"},
        {"", ""},
    };
    // Printing the input on failure names the case.
    for (const auto& [in, out] : cases) EXPECT_EQ(url_encode(in), out) << in;
}

// Everything from '<' through the next '>' is removed, and so is a lone '>': "1 > 0" leaves two
// spaces. An unclosed '<' drops the rest of the text, while entities and CR LF are kept.
TEST(WebText, StripHtmlTags) {
    const std::pair<std::string, std::string> cases[] = {
        {"a<b>c</b>d", "acd"},   {"1 > 0", "1  0"},
        {"x<unclosed tag", "x"}, {"&amp; stays\r\n", "&amp; stays\r\n"},
        {"<p>Hi</p>", "Hi"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_html_tags(in), out) << in;
}

// The start argument is the byte offset where the key search begins. From offset 2 the first "t"
// key is passed over, so "second" is read.
TEST(WebText, JsonStringAfter) {
    struct Case {
        std::string json, key;
        size_t start;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"t":"x\ty"})", "t", 0, "xty"},
        {R"({"t":"a\nb\"c\\d\/e"})", "t", 0, "a\nb\"c\\d/e"},
        {R"({"t":"caf\u00e9 \uAC00"})", "t", 0, "caf\xc3\xa9 \xea\xb0\x80"},
        {R"({"t":"\ud83d\ude00"})", "t", 0, "\xf0\x9f\x98\x80"},
        {R"({"t":"\ud83d!"})", "t", 0, "\xef\xbf\xbd!"},
        {R"({"t":"\u12G4"})", "t", 0, "u12G4"},
        {R"({"t":"unterminated)", "t", 0, "unterminated"},
        {"{\"t\":\"end\\", "t", 0, "end\\"},
        {R"({"t":1,"u":"next"})", "t", 0, "u"},
        {R"({"x":"1"})", "t", 0, ""},
        {R"({"t":"first","t":"second"})", "t", 2, "second"},
    };
    for (const Case& c : cases) EXPECT_EQ(json_string_after(c.json, c.key, c.start), c.expected) << c.json;
}

// A reply shaped like the real service's: metadata with titles before the items, and
// extra title-like keys inside an item.
const char* kGoogleReply = R"({
  "kind": "customsearch#search",
  "url": {"type": "application/json", "template": "https://www.googleapis.com/customsearch/v1?q={searchTerms}"},
  "queries": {"request": [{"title": "Google Custom Search - a b", "totalResults": "3", "searchTerms": "a b"}],
              "nextPage": [{"title": "Google Custom Search - a b", "startIndex": 11}]},
  "context": {"title": "My engine"},
  "searchInformation": {"searchTime": 0.2, "totalResults": "3"},
  "items": [
    {"kind": "customsearch#result", "title": "T1", "htmlTitle": "<b>T1</b>", "link": "https://one.test/",
     "displayLink": "one.test", "snippet": "S1 with <b>bold</b> text", "htmlSnippet": "S1",
     "pagemap": {"metatags": [{"og:title": "T1 og"}]}},
    {"kind": "customsearch#result", "title": "T2", "htmlTitle": "T2", "link": "https://two.test/",
     "snippet": "S2", "pagemap": {"newsarticle": [{"title": "inner headline"}]}},
    {"kind": "customsearch#result", "title": "T3", "htmlTitle": "T3", "link": "https://three.test/",
     "snippet": "\uc548\ub155 S3"}
  ]
})";

// Bing-shaped reply. The results sit under webPages.value as name, url and snippet, with URL-like
// "id" and "webSearchUrl" fields around them that must not be taken as result URLs.
const char* kBingReply = R"({
  "_type": "SearchResponse",
  "queryContext": {"originalQuery": "a b"},
  "webPages": {
    "webSearchUrl": "https://www.bing.com/search?q=a+b",
    "totalEstimatedMatches": 3,
    "value": [
      {"id": "https://api.bing.microsoft.com/api/v7/#WebPages.0", "name": "N1", "url": "https://one.test/",
       "isFamilyFriendly": true, "displayUrl": "one.test", "snippet": "B1", "language": "en"},
      {"id": "https://api.bing.microsoft.com/api/v7/#WebPages.1", "name": "N2", "url": "https://two.test/",
       "snippet": "B2"},
      {"id": "https://api.bing.microsoft.com/api/v7/#WebPages.2", "name": "N3", "url": "https://three.test/",
       "snippet": "B3"}
    ]
  },
  "relatedSearches": {"value": [{"text": "a c", "displayText": "a c", "webSearchUrl": "https://www.bing.com/x"}]},
  "rankingResponse": {"mainline": {"items": [{"answerType": "WebPages", "resultIndex": 0}]}}
})";

// Both services' bases point at the per-test server, so no search leaves the machine. Each test
// gets a fresh server and WebSearch.
class WebSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        web.set_google_base(server.base_url());
        web.set_bing_base(server.base_url());
    }
    HttpTestServer server;
    WebSearch web;
};

// With no keys, search returns one explanatory result and makes no request.
TEST_F(WebSearchTest, NotConfiguredSendsNothing) {
    const auto results = web.search("a b", 5);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].title, "Search not configured");
    EXPECT_EQ(results[0].url, "");
    EXPECT_EQ(
        results[0].snippet,
        "Set API keys in AI > Settings to enable web search.\nSupported: Google Custom Search, Bing Web "
        "Search.\nOr use 'fetch <url>' to load a specific URL.");
    EXPECT_EQ(server.request_count(), 0u);
}

// Google and Bing are both configured, and the request must still go to Google.
TEST_F(WebSearchTest, GoogleRequestAndResults) {
    server.route("/customsearch/v1", Reply::json(kGoogleReply));
    web.set_google("K1", "C1");
    web.set_bing("B1");  // Google takes precedence
    auto results = web.search("a b&c", 5);
    ASSERT_EQ(server.request_count(), 1u);
    const auto q = server.requests()[0];
    // The parameter order is q, key, cx, num. The query is url-encoded and num comes from the max
    // argument.
    EXPECT_EQ(q.request_line, "GET /customsearch/v1?q=a+b%26c&key=K1&cx=C1&num=5 HTTP/1.1");
    // The key goes in the query, so no extra header is sent.
    EXPECT_EQ(q.headers.size(), 2u);  // Host and User-Agent only

    // Only the three item titles count. The titles in the queries and context metadata, and the
    // one inside item 2's pagemap, must be ignored.
    ASSERT_EQ(results.size(), 3u);
    const std::string titles[] = {"T1", "T2", "T3"};
    const std::string links[] = {"https://one.test/", "https://two.test/", "https://three.test/"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i].title, titles[i]);
        EXPECT_EQ(results[i].url, links[i]);
    }
    // Tags in the snippet are stripped.
    EXPECT_EQ(results[0].snippet, "S1 with bold text");
    EXPECT_EQ(results[2].snippet, "\xec\x95\x88\xeb\x85\x95 S3");

    // A max of 2 keeps only the first two items.
    results = web.search("a b&c", 2);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].url, "https://two.test/");
}

// The key and engine id are url-encoded, so '&', '=' and '#' in them cannot add or cut off
// parameters. A reply with no items gives an empty list, not an error entry.
TEST_F(WebSearchTest, GoogleKeyAndEngineIdCannotChangeTheQuery) {
    server.route("/customsearch/v1", Reply::json("{}"));
    web.set_google("k&num=99", "c#x");
    EXPECT_TRUE(web.search("q", 3).empty());
    EXPECT_EQ(server.requests().at(0).target, "/customsearch/v1?q=q&key=k%26num%3D99&cx=c%23x&num=3");
}

TEST_F(WebSearchTest, BingRequestAndResults) {
    server.route("/v7.0/search", Reply::json(kBingReply));
    web.set_bing("B1");
    const auto results = web.search("a b&c", 5);
    const auto q = server.requests().at(0);
    // Bing takes the result count as "count".
    EXPECT_EQ(q.request_line, "GET /v7.0/search?q=a+b%26c&count=5 HTTP/1.1");
    // Bing's key travels in a header, not in the URL.
    EXPECT_EQ(q.header("Ocp-Apim-Subscription-Key"), "B1");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1].title, "N2");
    EXPECT_EQ(results[1].url, "https://two.test/");
    EXPECT_EQ(results[1].snippet, "B2");
}

// A failed search gives one entry with an empty url and "HTTP <code>" as its snippet. The title
// depends on which service failed.
TEST_F(WebSearchTest, FailedSearches) {
    server.route("/customsearch/v1", Reply::json(R"({"error":{"code":403}})", 403));
    server.route("/v7.0/search", Reply::json(R"({"error":"unauthorized"})", 401));
    web.set_google("K", "C");
    auto results = web.search("q", 5);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].title, "Search failed");
    EXPECT_EQ(results[0].url, "");
    EXPECT_EQ(results[0].snippet, "HTTP 403");

    // A separate WebSearch with only Bing configured is needed, since Google would otherwise take
    // precedence.
    WebSearch bing;
    bing.set_bing_base(server.base_url());
    bing.set_bing("B");
    results = bing.search("q", 5);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].title, "Bing search failed");
    EXPECT_EQ(results[0].snippet, "HTTP 401");
}

// Both an empty list and an empty body give no results.
TEST(SearchScan, RepliesWithoutResultsAndMaxZero) {
    EXPECT_TRUE(scan_search_results(R"({"items":[]})", "items", "title", "link", "snippet", 5).empty());
    EXPECT_TRUE(scan_search_results("", "items", "title", "link", "snippet", 5).empty());
    // Without the list key the whole reply is scanned; a stretch without a url is skipped.
    const std::string body = R"([{"title":"A"},{"title":"B","link":"L","snippet":"S"}])";
    // With a max of 0 the one complete result is still returned, not none. The first stretch has
    // no link and is skipped.
    const auto results = scan_search_results(body, "items", "title", "link", "snippet", 0);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].title, "B");
    EXPECT_EQ(results[0].url, "L");
}

TEST_F(WebSearchTest, FetchUrl) {
    server.route("/page", Reply::text(200, "<html><p>Hi</p> there</html>", "text/html"));
    // The page's tags are stripped from the fetched text.
    EXPECT_EQ(web.fetch_url(server.base_url() + "/page"), "Hi there");
    // A non-200 status comes back as a bracketed error string, not as page text.
    EXPECT_EQ(web.fetch_url(server.base_url() + "/missing"), "[Error fetching URL: HTTP 404]");
    // A fetch also sends only Host and User-Agent.
    EXPECT_EQ(server.requests().at(0).headers.size(), 2u);
}

class LocalFileTest : public ::testing::Test {
protected:
    TempDir dir;
};

// Bytes are read whole, embedded NUL included, and an empty file gives an empty string.
TEST_F(LocalFileTest, ReadLocalFile) {
    const std::string bytes("a\0b", 3);
    const std::string file = dir.write("f.bin", bytes);
    EXPECT_EQ(read_local_file(file), bytes);
    EXPECT_EQ(read_local_file(dir.write("empty", "")), "");

    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // None of these may block or run without end; each says why it is not read.
    const std::pair<std::string, std::string> cases[] = {
        {dir.path() + "/missing", "No such file or directory"},
        {dir.path(), "Is a directory"},
        {fifo, "Not a regular file"},
        {"/dev/zero", "Not a regular file"},
    };
    for (const auto& [path, why] : cases) {
        EXPECT_EQ(read_local_file(path), "[Error: cannot open file: " + path + ": " + why + "]");
    }
}

TEST_F(LocalFileTest, ReadLocalFileStopsAtTheCap) {
    const std::string big = dir.write("big", "");
    // The file is sparse and 10 bytes over the cap. The read must stop at exactly
    // kMaxLocalFileBytes.
    std::filesystem::resize_file(big, kMaxLocalFileBytes + 10);  // sparse, nothing written
    EXPECT_EQ(read_local_file(big).size(), kMaxLocalFileBytes);
}

// A directory and a FIFO exist but report size 0, as do a missing path and the empty path.
TEST_F(LocalFileTest, ExistsAndSize) {
    const std::string file = dir.write("f", "12345");
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        bool exists;
        uint64_t size;
    };
    const Case cases[] = {
        {file, true, 5}, {dir.path(), true, 0}, {fifo, true, 0}, {dir.path() + "/missing", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(file_exists(c.path), c.exists) << c.path;
        EXPECT_EQ(file_size_or_zero(c.path), c.size) << c.path;
    }
}

TEST_F(LocalFileTest, ListDirectory) {
    dir.write("f", "x");
    std::filesystem::create_directory(dir.path() + "/d");
    auto names = list_directory(dir.path());
    std::sort(names.begin(), names.end());
    // Directory names get a trailing '/'. The listing order is not fixed, which is why the names
    // are sorted first.
    EXPECT_EQ(names, (std::vector<std::string>{"d/", "f"}));
    // A regular file or a missing path lists as empty.
    EXPECT_TRUE(list_directory(dir.path() + "/f").empty());
    EXPECT_TRUE(list_directory(dir.path() + "/missing").empty());
}

// A 5000-entry folder must come back complete, with no entry lost or cut off.
TEST_F(LocalFileTest, ListDirectoryOfALargeFolder) {
    const std::string big = dir.path() + "/big";
    std::filesystem::create_directory(big);
    constexpr int kFiles = 5000;
    for (int i = 0; i < kFiles; ++i) dir.write("big/" + std::to_string(i), "");
    const auto names = list_directory(big);
    EXPECT_EQ(names.size(), static_cast<size_t>(kFiles));
}

}  // namespace
}  // namespace tivra
