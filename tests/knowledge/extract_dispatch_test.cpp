/*
 * Tests how extraction picks a format and how its text helpers behave. extract_text chooses the
 * format from the path's last extension, in any case, and reports the path, the format, the text
 * and an ok flag. Paths that cannot be read still report the format chosen from the name, with
 * empty text. read_text_file is checked for its NUL-byte rule and its byte cap,
 * is_binary_document_ext for which extensions it accepts, and markdown_to_text for stripping
 * markup line by line.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "knowledge/extract.h"
#include "tests/knowledge/extract_test_util.h"

namespace tivra {
namespace {

using testing::TempDir;

TEST(ExtractText, PicksTheExtractorByTheLastExtensionInAnyCase) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        const char* format;
        std::string text;
    } cases[] = {
        {"X.PDF", "%PDF-1.4\nBT (Hi) Tj ET", "pdf", "Hi\n"},
        {"n.MD", "## Title", "md", "Title"},
        {"x.markdown", "- item", "md", "item"},
        {"a.jar", "not a zip", "jar", ""},
        {"b.Docx", "PK", "docx", ""},
        {"c.xlsx", "", "xlsx", ""},
        {"d.pptx", "", "pptx", ""},
        {"e.odt", "", "odt", ""},
        {"f.hwp", "short", "hwp", ""},
        {"a.doc", "plain words", "text", "plain words"},
        {"notes.md.txt", "## kept", "text", "## kept"},
        {"noext", "no extension", "text", "no extension"},
        {".profile", "# dot file", "text", "# dot file"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.write(c.name, c.content);
        // The limit 52428800 is 50 × 1024 × 1024 bytes, far above any case's content, so no case
        // is cut short.
        const ExtractResult r = extract_text(path, 52428800);
        EXPECT_EQ(r.format, c.format) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
        // The ok flag is expected to be true exactly when text came back, so "a.jar" holding "not
        // a zip" reports format "jar", empty text and ok false.
        EXPECT_EQ(r.ok, !c.text.empty()) << c.name;
        EXPECT_EQ(r.path, path) << c.name;
    }
}

TEST(ExtractText, UnreadablePathsGiveEmptyTextWithTheChosenFormat) {
    TempDir dir;
    const std::string fifo = dir / "pipe.txt";
    // A FIFO needs POSIX mkfifo; the assert stops the test here if it cannot be made, since a
    // later case depends on it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.pdf");
    struct Case {
        std::string path;
        const char* format;
    } cases[] = {
        {dir / "missing.docx", "docx"},
        {dir / "folder.pdf", "pdf"},  // a directory is not read
        {fifo, "text"},                   // a FIFO with no writer must not block
        {dir.write("empty.txt", ""), "text"},
    };
    for (const auto& c : cases) {
        const ExtractResult r = extract_text(c.path, 1000);
        EXPECT_EQ(r.text, "") << c.path;
        EXPECT_FALSE(r.ok) << c.path;
        EXPECT_EQ(r.format, c.format) << c.path;
    }
}

TEST(ReadTextFile, TakesFilesWithUpToTenNulBytesInTheFirstKilobyte) {
    TempDir dir;
    std::string ten(1024, 'a'), eleven(1024, 'a'), late(2000, 'a');
    // The ten NULs sit at offsets 0, 100, …, 900, all inside the first 1024 bytes.
    for (int i = 0; i < 10; ++i) ten[i * 100] = '\0';
    eleven = ten;
    // Offset 1023 is the last byte of the first kilobyte, so this eleventh NUL still counts.
    eleven[1023] = '\0';
    for (int i = 0; i < 50; ++i) late[1024 + i] = '\0';  // NULs after the first 1024 bytes do not count
    EXPECT_EQ(read_text_file(dir.write("ten", ten), 1 << 20), ten);
    // With eleven NULs in the first kilobyte, the whole file is refused and the result is empty.
    EXPECT_EQ(read_text_file(dir.write("eleven", eleven), 1 << 20), "");
    EXPECT_EQ(read_text_file(dir.write("late", late), 1 << 20), late);
    // Only the bytes read are examined: a cut before the eleventh NUL keeps the text.
    EXPECT_EQ(read_text_file(dir / "eleven", 1000), eleven.substr(0, 1000));
}

TEST(ReadTextFile, ReadsAtMostMaxBytesEvenInsideACharacterAndChangesNothing) {
    TempDir dir;
    std::string text = "a\r\n";
    while (text.size() < 1000) text += "\xED\x95\x9C";  // 한
    const std::string path = dir.write("k.txt", text);
    // After the 3-byte "a\r\n" come 97 bytes, which is 32 whole 3-byte characters plus one byte.
    // The result therefore ends partway into a character, and the CR LF is kept unchanged.
    EXPECT_EQ(read_text_file(path, 100), text.substr(0, 100));
    EXPECT_EQ(read_text_file(path, 5000), text);
    // A limit of 0 reads nothing, even from a non-empty file.
    EXPECT_EQ(read_text_file(path, 0), "");
}

TEST(IsBinaryDocumentExt, KnowsTheSevenExtractableKinds) {
    for (const char* yes : {".pdf", ".DOCX", ".xlsx", ".pptx", ".jar", ".odt", ".Hwp"}) {
        EXPECT_TRUE(is_binary_document_ext(yes)) << yes;
    }
    // "pdf" fails because the leading dot is part of the argument; ".doc" and ".md" are not among
    // the accepted kinds.
    for (const char* no : {"pdf", ".doc", ".md", "", ".hwpx", ".txt"})
        EXPECT_FALSE(is_binary_document_ext(no)) << no;
}

TEST(MarkdownToText, StripsMarkupLineByLine) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"## Title", "Title"},
        {"- item", "item"},
        {"* item", " item"},  // the asterisk run goes first; the list rule never sees it
        {"+ two", "two"},
        {"> quote", "quote"},
        {"snake_case_name", "snakecasename"},
        {"see [the docs](http://x/y) now", "see the docs now"},
        {"[a *b*](u)", "a *b*"},  // link text is copied without further processing
        {"![alt text](img.png)", "alt text"},
        {"![alt](img.png\nnext", "altnext"},  // the line feed that ended the target goes too
        {"use `a*b` here", "use a*b here"},
        {"```cpp\nint x = 1;\n```\nafter", "int x = 1;\n\nafter"},
        {"```\nopen *fence", "open *fence"},
        {"**bold** and __u__", "bold and u"},
        {"1. one\n+ two", "1. one\ntwo"},
        {"---", "---"},
        {"a # not heading\n# heading\n#tight", "a # not heading\nheading\ntight"},
        {"text - not list", "text - not list"},
        {"\xED\x95\x9C\xEA\xB8\x80 [\xEB\xA7\x81\xED\x81\xAC](x)",
         "\xED\x95\x9C\xEA\xB8\x80 \xEB\xA7\x81\xED\x81\xAC"},
        {"", ""},
    };
    // PrintToString escapes line feeds and UTF-8 bytes, so a failing input is readable in the
    // message.
    for (const auto& c : cases) EXPECT_EQ(markdown_to_text(c.in), c.out) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace tivra
