#include <gtest/gtest.h>

#include "knowledge/extract.h"
#include "tests/knowledge/deflate_helpers.h"
#include "tests/knowledge/extract_test_util.h"

namespace tivra {
namespace {

std::string pdf(const std::string& body) {
    return extract_pdf_text_from_buffer("%PDF-1.4\n" + body, 52428800);
}

TEST(PdfText, TakesTheStringsOfTextObjects) {
    struct Case {
        std::string body, text;
    } cases[] = {
        {"BT /F1 12 Tf 72 712 Td (Hello) Tj ET", "Hello\n"},
        {"BT [(Hel) -120 (lo)] TJ ET", "Hello\n"},
        {"BT [(a) 5 <62> (c)] TJ ET", "abc\n"},
        {"BT (a (nested) b) Tj ET", "a (nested) b\n"},
        {"BT <48656c6c6f00576f726c640A> Tj ET", "Hello World\n"},
        {"ABT (no) Tj ET", ""},  // "BT" inside a longer token is no operator
        {"(outside) BT (in) Tj ET (after)", "in\n"},
        {"BT (a  \t b\r\nc) Tj ET", "a b\nc\n"},
        {"BT (x \r\n y) Tj ET", "x y\n"},  // a CR inside a run does not end it
        {"BT (one) Tj ET\nBT (two) Tj ET", "one\ntwo\n"},
        {"BT (A) Tj T* (B) Tj ET", "AB\n"},
        {"BT (x) Tj", "x"},
        {"BT (x) Tj ETX (y) ET", "xy\n"},  // "ET" must be followed by whitespace
        {"BT (x) Tj ET", "x\n"},
        {"BT ET BT ET", ""},
        {"BT (\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 text) Tj ET",
         "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 text\n"},
        {"BT [(unclosed", "unclosed"},
    };
    for (const auto& c : cases) EXPECT_EQ(pdf(c.body), c.text) << ::testing::PrintToString(c.body);
}

TEST(PdfText, RefusesBuffersThatDoNotStartWithTheHeader) {
    EXPECT_EQ(extract_pdf_text_from_buffer("\xEF\xBB\xBF%PDF-1.4\nBT (x) Tj ET", 1000), "");
    EXPECT_EQ(extract_pdf_text_from_buffer(" %PDF-1.4\nBT (x) Tj ET", 1000), "");
    EXPECT_EQ(extract_pdf_text_from_buffer("%PDF", 1000), "");
    EXPECT_EQ(extract_pdf_text_from_buffer("%PDF-", 1000), "");
}

TEST(PdfString, DecodesEscapesAndHexPairs) {
    struct Case {
        std::string in, out;
        size_t end;  // position after the token
    } cases[] = {
        {"(\\053\\000\\200x)", "+x", 15},
        {"(\\101\\1012)", "AA2", 11},  // at most three octal digits
        {"(\\7)", "\a", 4},
        {"(\\(\\)\\\\\\n\\r\\t\\q)", "()\\\n\r\tq", 16},
        {"(a\\\nb)", "a\nb", 6},  // a backslash before a line end keeps the line end
        {"(a(b)c) rest", "a(b)c", 7},
        {"(unterminated", "unterminated", 13},
        {"(ends in \\", "ends in \\", 10},
        {"<48 65 6c6C6f>", "Hello", 14},
        {"<4865 6>", "He", 8},       // an odd last digit is ignored
        {"<000A7F1f20>", "  ", 12},  // 00 gives a space; other control values are dropped
        {"<4142", "AB", 5},
    };
    for (const auto& c : cases) {
        size_t pos = 0;
        EXPECT_EQ(parse_pdf_string(c.in, pos), c.out) << c.in;
        EXPECT_EQ(pos, c.end) << c.in;
    }
    size_t pos = 1;
    EXPECT_EQ(parse_pdf_string("ab(c)", pos), "");
    EXPECT_EQ(pos, 1u);
}

TEST(PdfText, StopsCollectingOnceTheTextPassesTheLimit) {
    std::string body = "BT ";
    for (int i = 0; i < 100; ++i) body += "(0123456789) Tj ";
    body += "ET";
    const std::string text = extract_pdf_text_from_buffer("%PDF-1.4\n" + body, 25);
    // The check runs at operator bytes: the third string passes 25 bytes, the 'T' of its
    // Tj ends the scan.
    EXPECT_EQ(text, "012345678901234567890123456789");
}

// An object whose stream is compressed: random-looking bytes in which "BT" and
// parentheses turn up by chance.
std::string filtered_object(int number, const std::string& data) {
    return std::to_string(number) + " 0 obj\n<< /Length " + std::to_string(data.size()) +
           " /Filter /FlateDecode >>\nstream\n" + data + "\nendstream\nendobj\n";
}

TEST(PdfText, SkipsTheDataOfCompressedStreams) {
    const std::string noise = "x\n BT (garbage) Tj [(more)] TJ \x9c\x01 ET\n";
    const std::string plain = "4 0 obj\n<< /Length 22 >>\nstream\nBT (visible) Tj ET\nendstream\nendobj\n";
    EXPECT_EQ(pdf(filtered_object(3, noise) + plain), "visible\n");
    EXPECT_EQ(pdf(plain + filtered_object(5, noise) + plain), "visible\nvisible\n");
    // The dictionary of the stream decides, not a /Filter of an earlier object.
    EXPECT_EQ(pdf("1 0 obj << /Filter /X >> endobj\n" + plain), "visible\n");
    // A stream with no end is skipped to the end of the file.
    EXPECT_EQ(pdf("3 0 obj\n<< /Filter /FlateDecode >>\nstream\r\nBT (cut) Tj ET"), "");
    // Words that merely end in "stream" are not the keyword.
    EXPECT_EQ(pdf("BT (upstream\n) Tj ET"), "upstream\n");
}

TEST(PdfText, ReadsFilesMadeByARealProducer) {
    struct Case {
        const char* file;
        std::string text;
    } cases[] = {
        {"reportlab-plain.pdf", "Hello from the PDF fixture\nSecond line, with (parentheses) & symbols\n"},
        {"reportlab-compressed.pdf", ""},
        {"hangul-literal.pdf", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xEB\xAC\xB8\xEC\x84\x9C\nASCII line\n"},
    };
    for (const auto& c : cases) {
        const ExtractResult r = extract_text(testing::fixture(c.file), 52428800);
        EXPECT_EQ(r.format, "pdf");
        EXPECT_EQ(r.text, c.text) << c.file;
    }
}

TEST(PdfText, ReadsAtMostFiveMebibytes) {
    testing::TempDir dir;
    std::string body =
        "%PDF-1.4\n" + std::string(kPdfReadCap - 9 - 14, ' ') + "BT (in) Tj ET BT (past) Tj ET";
    const std::string path = dir.write("big.pdf", body);
    EXPECT_EQ(extract_pdf_text(path, 52428800), "in\n");
    EXPECT_EQ(extract_pdf_text(path, 1000), "");  // a smaller limit reads fewer bytes
}

}  // namespace
}  // namespace tivra
