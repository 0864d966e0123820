// Documents that LibreOffice writes, made at test time from a small Korean text and a
// small Korean sheet: its DOCX, ODT and XLSX writers give most entries a trailing data
// descriptor with sizes 0 in the local header. Skipped when soffice is not installed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "knowledge/extract.h"
#include "knowledge/knowledge_index.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"

namespace tivra {
namespace {

namespace fs = std::filesystem;

// The soffice program on PATH, or "" when there is none.
std::string find_soffice() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/soffice";
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// Exit status of the process, or -1 when it did not exit normally or took longer than
// `limit` (it is then killed).
int wait_with_limit(int pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    test::stop_program(pid);
    return -1;
}

// Converts `source` with soffice into `format` in dir/out, with a profile of its own;
// the converted file's path, or "" (with a test failure) when the conversion failed.
// soffice now and then aborts while it sets up a new profile (seen on fresh machines), so a
// failed conversion is tried once more with another new profile before it counts.
std::string convert(const std::string& soffice, testing::TempDir& dir, const std::string& source,
                    const std::string& format) {
    const std::string out = dir / "out";
    int status = -1;
    for (int attempt = 0; attempt < 2 && status != 0; ++attempt) {
        const std::string profile =
            dir / ("profile-" + format + "-" + std::to_string(attempt));
        const int pid = test::spawn_program({soffice, "-env:UserInstallation=file://" + profile, "--headless",
                                             "--norestore", "--nologo", "--nolockcheck", "--convert-to", format,
                                             "--outdir", out, source});
        EXPECT_GT(pid, 0);
        if (pid <= 0) return "";
        status = wait_with_limit(pid, std::chrono::seconds(180));
    }
    EXPECT_EQ(status, 0) << "soffice --convert-to " << format;
    if (status != 0) return "";
    return out + "/" + fs::path(source).stem().string() + "." + format;
}

// The start of a flat spreadsheet document, up to its first table.
const char kSpreadsheetHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
    "xmlns:of=\"urn:oasis:names:tc:opendocument:xmlns:of:1.2\" office:version=\"1.2\" "
    "office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\"><office:body><office:spreadsheet>";
const char kSpreadsheetTail[] = "</office:spreadsheet></office:body></office:document>\n";

const char kText[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\" "
    "office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:body><office:text>"
    "<text:p>회의록 첫째 문단</text:p><text:p>Quarterly 보고서 &amp; notes</text:p>"
    "<text:p>The survey ends with zephyr</text:p><text:h text:outline-level=\"1\">Methods 방법</text:h>"
    "<text:p>Alpha<text:tab/>Bravo<text:line-break/>Charlie</text:p>"
    "</office:text></office:body></office:document>\n";

const char kSheet[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
    "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
    "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" office:version=\"1.2\" "
    "office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\"><office:body><office:spreadsheet>"
    "<table:table table:name=\"Sheet1\"><table:table-row><table:table-cell office:value-type=\"string\">"
    "<text:p>매출 보고서</text:p></table:table-cell><table:table-cell office:value-type=\"string\">"
    "<text:p>Revenue</text:p></table:table-cell></table:table-row></table:table>"
    "</office:spreadsheet></office:body></office:document>\n";

TEST(OfficeSuiteDocuments, KoreanDocxOdtAndXlsxGiveTheirTextAndAreIndexed) {
    const std::string soffice = find_soffice();
    if (soffice.empty()) {
        GTEST_SKIP() << "soffice not found: install libreoffice-writer-nogui and libreoffice-calc-nogui "
                        "to run this test";
    }
    testing::TempDir dir;
    const std::string text_source = dir.write("src/korean.fodt", kText);
    const std::string sheet_source = dir.write("src/korean.fods", kSheet);
    const std::string converted[] = {convert(soffice, dir, text_source, "docx"),
                                     convert(soffice, dir, text_source, "odt"),
                                     convert(soffice, dir, sheet_source, "xlsx")};
    for (const std::string& path : converted) ASSERT_FALSE(path.empty());
    const std::string out = dir / "out";

    struct Case {
        const char* file;
        const char* format;
        std::vector<std::string> words;
    } cases[] = {
        // A heading, a tab, a line break and each shared string keep their words apart.
        {"korean.docx",
         "docx",
         {"회의록 첫째 문단\n", "Quarterly 보고서 & notes", "zephyr\nMethods 방법\n",
          "Alpha\tBravo\nCharlie"}},
        {"korean.odt",
         "odt",
         {"회의록 첫째 문단\n", "Quarterly 보고서 & notes", "zephyr\nMethods 방법\n",
          "Alpha\tBravo\nCharlie"}},
        {"korean.xlsx", "xlsx", {"매출 보고서\nRevenue"}},
    };
    for (const auto& c : cases) {
        const std::string path = out + "/" + c.file;
        ASSERT_TRUE(fs::exists(path)) << c.file;
        // The fault this guards against needs a data descriptor with local sizes 0.
        const std::string bytes = testing::read_file_bytes(path);
        bool zero_sized_descriptor = false;
        for (size_t pos = bytes.find("PK\x03\x04"); pos != std::string::npos;
             pos = bytes.find("PK\x03\x04", pos + 4)) {
            const ZipLocalEntry e = parse_zip_local_header(bytes, pos);
            zero_sized_descriptor |= e.valid && (e.flags & 8) && e.comp_size == 0 && e.uncomp_size == 0;
        }
        EXPECT_TRUE(zero_sized_descriptor) << c.file;

        const ExtractResult r = extract_text(path, 52428800);
        EXPECT_EQ(r.format, c.format) << c.file;
        EXPECT_TRUE(r.ok) << c.file;
        for (const auto& w : c.words) EXPECT_NE(r.text.find(w), std::string::npos) << c.file << ": " << w;
    }

    // An indexing run over the converted files finds their words.
    IndexConfig config;
    config.paths = {out};
    config.document_extensions.push_back(".odt");
    config.skip_embedding = true;
    KnowledgeIndex index;
    index.start(config, nullptr);
    for (int i = 0; i < 6000 && index.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(index.is_running());
    auto files_with = [&](const std::string& word) {
        std::vector<std::string> names;
        for (const KnowledgeHit& h : index.search_bm25(word, 10))
            names.push_back(fs::path(h.path).filename());
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        return names;
    };
    EXPECT_EQ(files_with("회의록"), (std::vector<std::string>{"korean.docx", "korean.odt"}));
    EXPECT_EQ(files_with("보고서"), (std::vector<std::string>{"korean.docx", "korean.odt", "korean.xlsx"}));
}

// A workbook of four sheets as the office suite writes it: each sheet's markup comes to
// more than the whole file, and the shared strings come after all of them. Read with a
// limit of the file's own size, the sheets' markup passes twice the limit, and every
// sheet and every word of the shared strings is still in the text.
TEST(OfficeSuiteDocuments, AWorkbookWhoseSheetsPassTwiceTheLimitKeepsItsSharedStrings) {
    const std::string soffice = find_soffice();
    if (soffice.empty()) {
        GTEST_SKIP() << "soffice not found: install libreoffice-calc-nogui to run this test";
    }
    std::vector<std::string> words;
    for (int k = 0; k < 40; ++k) words.push_back("단어" + std::to_string(k) + " word" + std::to_string(k));
    auto number = [](uint32_t v) {
        const std::string n = std::to_string(v);
        return "<table:table-cell office:value-type=\"float\" office:value=\"" + n + "\"><text:p>" + n +
               "</text:p></table:table-cell>";
    };
    auto string = [](const std::string& w) {
        return "<table:table-cell office:value-type=\"string\"><text:p>" + w + "</text:p></table:table-cell>";
    };
    std::string fods = kSpreadsheetHead;
    uint32_t seed = 7;
    for (int sheet = 1; sheet <= 4; ++sheet) {
        fods += "<table:table table:name=\"Sheet" + std::to_string(sheet) + "\">";
        for (int row = 0; row < 3000; ++row) {
            seed = seed * 1103515245u + 12345u;
            const uint32_t r = seed >> 8;
            fods += "<table:table-row>" + number(sheet * 100000 + row) + string(words[r % 40]) +
                    number(r % 100000) + number(r % 5000) + string(words[(r / 40) % 40]) + number(r % 9973) +
                    "</table:table-row>";
        }
        fods += "</table:table>";
    }
    fods += kSpreadsheetTail;
    testing::TempDir dir;
    const std::string path = convert(soffice, dir, dir.write("src/sheets.fods", fods), "xlsx");
    ASSERT_FALSE(path.empty());
    const std::string bytes = testing::read_file_bytes(path);
    ASSERT_FALSE(bytes.empty());
    const size_t limit = bytes.size();
    size_t work = 0;
    const std::string text = extract_zip_text_from_buffer(bytes, limit, &work);
    EXPECT_GT(work, 2 * limit) << "the sheets' markup";
    EXPECT_EQ(extract_text(path, limit).text, text);
    size_t at = 0;
    for (int sheet = 1; sheet <= 4; ++sheet) {
        at = text.find("--- xl/worksheets/sheet" + std::to_string(sheet) + ".xml ---\n", at);
        ASSERT_NE(at, std::string::npos) << sheet;
    }
    const size_t shared = text.find("--- xl/sharedStrings.xml ---\n", at);
    ASSERT_NE(shared, std::string::npos);
    for (const std::string& w : words) EXPECT_NE(text.find(w, shared), std::string::npos) << w;
}

// A workbook as the office suite writes it from a sheet of two parameters, five sheets of
// one formula copied down every row and a sheet of strings: the formula sheets' markup
// compresses better than 32:1 and passes twice the limit in all, and the shared strings
// come after it. The parts decode to less than eight times the limit, so every sheet and
// the last string are in the text.
TEST(OfficeSuiteDocuments, AWorkbookOfFormulasCopiedDownKeepsTheStringsAfterThem) {
    const std::string soffice = find_soffice();
    if (soffice.empty()) {
        GTEST_SKIP() << "soffice not found: install libreoffice-calc-nogui to run this test";
    }
    auto row = [](const std::string& cells) { return "<table:table-row>" + cells + "</table:table-row>"; };
    auto string = [](const std::string& w) {
        return "<table:table-cell office:value-type=\"string\"><text:p>" + w + "</text:p></table:table-cell>";
    };
    auto number = [](const char* v) {
        return "<table:table-cell office:value-type=\"float\" office:value=\"" + std::string(v) +
               "\"><text:p>" + v + "</text:p></table:table-cell>";
    };
    std::string fods = kSpreadsheetHead;
    fods += "<table:table table:name=\"Params\">" + row(string("rate") + number("1.5")) +
            row(string("growth") + number("0.03")) + "</table:table>";
    const std::string formula_row =
        row("<table:table-cell table:formula=\"of:=ROUND([Params.$B$1]*(1+[Params.$B$2]);2)\" "
            "office:value-type=\"float\" office:value=\"1.55\"><text:p>1.55</text:p></table:table-cell>");
    for (int sheet = 1; sheet <= 5; ++sheet) {
        fods += "<table:table table:name=\"Calc" + std::to_string(sheet) + "\">";
        for (int r = 0; r < 3500; ++r) fods += formula_row;
        fods += "</table:table>";
    }
    fods += "<table:table table:name=\"Strings\">";
    for (int i = 0; i < 300; ++i) fods += row(string("문자열 string " + std::to_string(i)));
    fods += row(string("마지막 last string")) + "</table:table>" + kSpreadsheetTail;
    testing::TempDir dir;
    const std::string path = convert(soffice, dir, dir.write("src/formulas.fods", fods), "xlsx");
    ASSERT_FALSE(path.empty());

    const std::string bytes = testing::read_file_bytes(path);
    ASSERT_FALSE(bytes.empty());
    const size_t limit = 1 << 20;
    size_t work = 0;
    const std::string text = extract_zip_text_from_buffer(bytes, limit, &work);
    EXPECT_GT(work, std::max(2 * limit, 32 * bytes.size())) << "markup compressing better than 32:1";
    EXPECT_LE(work, 8 * limit);
    EXPECT_LT(text.size(), limit);
    EXPECT_EQ(extract_text(path, limit).text, text);
    // The suite writes the last sheet after the shared strings.
    for (int sheet = 1; sheet <= 7; ++sheet) {
        const size_t at = text.find("--- xl/worksheets/sheet" + std::to_string(sheet) + ".xml ---\n");
        ASSERT_NE(at, std::string::npos) << sheet;
        if (sheet >= 2 && sheet <= 6) {
            EXPECT_NE(text.find("ROUND(Params!$B$1*(1+Params!$B$2),2)", at), std::string::npos) << sheet;
        }
    }
    const size_t shared = text.find("--- xl/sharedStrings.xml ---\n");
    ASSERT_NE(shared, std::string::npos);
    EXPECT_NE(text.find("마지막 last string", shared), std::string::npos);
}

}  // namespace
}  // namespace tivra
