// Bounded random-mutation runs over every parser of untrusted bytes, with fixed seeds:
// none may crash, hang or return more than its bounds allow (the sanitizers check the
// rest). Each run is sized to take a few seconds under AddressSanitizer.
#include <gtest/gtest.h>

#include <random>

#include "knowledge/extract.h"
#include "knowledge/inflate.h"
#include "knowledge/markup_stripper.h"
#include "tests/knowledge/deflate_helpers.h"
#include "tests/knowledge/extract_test_util.h"

namespace tivra {
namespace {

using testing::Bytes;

// Flips bits, overwrites, inserts, deletes or cuts, a few times.
template <typename Container>
Container mutate(Container data, std::mt19937& rng) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < edits; ++k) {
        const size_t n = data.size();
        const size_t at = n == 0 ? 0 : rng() % n;
        switch (rng() % 5) {
            case 0:
                if (n) data[at] = static_cast<typename Container::value_type>(data[at] ^ (1u << (rng() % 8)));
                break;
            case 1:
                if (n) data[at] = static_cast<typename Container::value_type>(rng());
                break;
            case 2:
                data.insert(data.begin() + static_cast<long>(at),
                            static_cast<typename Container::value_type>(rng()));
                break;
            case 3:
                if (n) data.erase(data.begin() + static_cast<long>(at));
                break;
            default:
                data.resize(at);
        }
    }
    return data;
}

TEST(Fuzz, InflateOfMutatedStreamsIsBoundedAndAgreesWithZlibWhereZlibSucceeds) {
    std::mt19937 rng(1);
    std::vector<Bytes> seeds;
    const std::string text = "<w:p><w:t>the quick brown fox \xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4</w:t></w:p>";
    std::string long_text;
    while (long_text.size() < 6000) long_text += text + std::to_string(long_text.size());
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE}) {
        seeds.push_back(testing::zlib_deflate(testing::to_bytes(long_text), 6, strategy));
    }
    seeds.push_back(testing::zlib_deflate(testing::to_bytes(long_text), 0));
    for (int i = 0; i < 6000; ++i) {
        const Bytes input = mutate(seeds[rng() % seeds.size()], rng);
        const size_t declared = (rng() % 2) ? long_text.size() : rng() % 100000;
        const std::vector<uint8_t> out = inflate_raw(input.data(), input.size(), declared);
        ASSERT_LE(out.size(), declared);
        ASSERT_LE(out.capacity(), std::min(declared, input.size() * 1032 + 1024));
        Bytes oracle;
        // The decoder is more lenient than zlib (NLEN, incomplete codes), never stricter.
        if (testing::zlib_inflate(input, declared, oracle) && oracle.size() <= declared) {
            ASSERT_EQ(out, oracle) << "case " << i;
        }
    }
}

TEST(Fuzz, ZipWalkOfMutatedArchives) {
    std::mt19937 rng(2);
    const std::vector<std::string> seeds = {
        testing::fixture_bytes("python-docx.docx"), testing::fixture_bytes("odfpy.odt"),
        testing::fixture_bytes("zip-form.hwp"), testing::fixture_bytes("libreoffice.docx"),
        testing::make_zip({{"a.txt", "stored text", false}, {"word/document.xml", "<w:p>x &amp; y</w:p>"}}),
        // Data-descriptor entries, whose sizes come from the central directory.
        testing::make_zip({{"a.txt", "stored text", false, true},
                           {"word/document.xml", "<w:p>x &#54620; y</w:p>", true, true},
                           {"b.txt", "plain"},
                           {"c.txt", "no signature", true, true, -1, false}})};
    for (int i = 0; i < 1500; ++i) {
        const std::string input = mutate(seeds[rng() % seeds.size()], rng);
        const size_t limit = 1 + rng() % 200000;
        const std::string out = extract_zip_text_from_buffer(input, limit);
        // One entry past the limit at most, and no entry keeps more than the limit.
        ASSERT_LE(out.size(), 2 * limit + 2 * input.size() + 64);
    }
}

TEST(Fuzz, XmlAndMarkdownStrippingOfTokenSoup) {
    std::mt19937 rng(3);
    const std::vector<std::string> tokens = {"<",    ">",           "&",    ";",       "amp",
                                             "lt",   "<w:p>",       "<a:p", "<text:p", "x",
                                             "\n",   "#",           "*",    "_",       "`",
                                             "```",  "[",           "](",   ")",       "![",
                                             "- ",   "> ",          "+ ",   "]",       "\xED\x95\x9C",
                                             " ",    "&#",          "A",    "54620",   "1F600",
                                             "D800", "0",           "</",   ":",       "/>",
                                             "<x:c", "txbxContent", "<!",   "<?"};
    for (int i = 0; i < 20000; ++i) {
        std::string input;
        const int n = static_cast<int>(rng() % 40);
        for (int k = 0; k < n; ++k) input += tokens[rng() % tokens.size()];
        // Both only ever drop bytes or turn a dropped one into a line feed; a numeric
        // reference is never shorter than the UTF-8 it becomes.
        for (const MarkupFormat format :
             {MarkupFormat::kWordprocessing, MarkupFormat::kSpreadsheet, MarkupFormat::kDrawing,
              MarkupFormat::kOpenDocument, MarkupFormat::kProperties, MarkupFormat::kAny}) {
            ASSERT_LE(strip_xml_tags(input, format).size(), input.size()) << input;
        }
        ASSERT_LE(markdown_to_text(input).size(), input.size()) << input;
    }
}

TEST(Fuzz, PdfScanOfMutatedFiles) {
    std::mt19937 rng(4);
    const std::vector<std::string> seeds = {testing::fixture_bytes("reportlab-plain.pdf"),
                                            testing::fixture_bytes("reportlab-compressed.pdf"),
                                            testing::fixture_bytes("hangul-literal.pdf"),
                                            "%PDF-1.4\nBT [(a\\(b) -5 <4142> (\\101\\)] TJ ET 1 0 obj << "
                                            "/Filter /X >> stream\nBT (z) ET\nendstream"};
    for (int i = 0; i < 6000; ++i) {
        const std::string input = mutate(seeds[rng() % seeds.size()], rng);
        const std::string out = extract_pdf_text_from_buffer(input, 1 + rng() % 5000);
        ASSERT_LE(out.size(), input.size());
    }
}

TEST(Fuzz, HwpOfMutatedCompoundFiles) {
    std::mt19937 rng(5);
    const std::string seed = testing::fixture_bytes("ole2-prvtext.hwp");
    for (int i = 0; i < 3000; ++i) {
        // Mutations aimed at the header, the FAT, the directory and the mini stream.
        std::string input = seed;
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < edits; ++k) input[rng() % 2048] = static_cast<char>(rng());
        if (rng() % 4 == 0) input = mutate(input, rng);
        const size_t limit = 1 + rng() % 100000;
        const std::string out = extract_hwp_ole2_text(input, limit);
        // UTF-16 units become at most three bytes each, plus the line feeds.
        ASSERT_LE(out.size(), 2 * input.size() + 16);
    }
}

}  // namespace
}  // namespace tivra
