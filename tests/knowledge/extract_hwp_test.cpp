#include <gtest/gtest.h>
#include <sys/resource.h>

#include "knowledge/extract.h"
#include "tests/knowledge/extract_test_util.h"

namespace tivra {
namespace {

const std::string kSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

std::string utf16(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}
std::string unit(uint16_t u) {
    return utf16(std::u16string(1, static_cast<char16_t>(u)));
}

TEST(HwpScan, KeepsTextUnitsAndDropsShortFragmentsAndLines) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"two sentences between binary units",
         kSignature + std::string(8, '\0') + utf16(u"Hello 한국") + unit(1) + utf16(u"x") + unit(2) +
             utf16(u"두 번째 줄") + unit(0xFFFF),
         "Hello 한국\n두 번째 줄\n"},
        {"a first fragment of three units is discarded",
         kSignature + utf16(u"abc") + unit(1) + utf16(u"Real text") + unit(1), "Real text\n"},
        {"one syllable stays, one letter goes",
         kSignature + utf16(u"한") + unit(1) + utf16(u"abcd") + unit(1) + utf16(u"가") + unit(1) +
             utf16(u"z") + unit(1),
         "abcd\n가\n"},
        {"zero units are passed over", kSignature + utf16(u"ab") + unit(0) + utf16(u"cd") + unit(7),
         "abcd\n"},
        {"CR stays inside its line", kSignature + unit(0xFFFF) + utf16(u"line\r\nnext") + unit(1),
         "line\r\nnext\n"},
        {"every kept range",
         kSignature + unit(5) + utf16(u"\t~ㄱㆎ一鿿、〿！～") + unit(0x3130) + unit(0x318F),
         "\t~ㄱㆎ一鿿、〿！～\n"},
        {"spaces only", kSignature + unit(1) + utf16(u"      ") + unit(1), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_hwp_ole2_text(c.bytes, 1 << 20), c.text) << c.name;
}

TEST(HwpScan, FindsNoTextAtOddOffsets) {
    // Shifted by one byte, ASCII text reads as other units (here CJK ideographs), never as itself.
    const std::string shifted = kSignature + std::string(9, '\0') + utf16(u"Hidden words") + unit(1);
    EXPECT_EQ(extract_hwp_ole2_text(shifted, 1 << 20).find("Hidden"), std::string::npos);
}

TEST(HwpScan, StopsOnceMoreThanHalfTheLimitInUnitsIsCollected) {
    std::string bytes = kSignature;
    for (int i = 0; i < 2000; ++i) bytes += utf16(u"a");
    // limit 1000: the scan stops when 501 units are held (the signature's units were cleared).
    EXPECT_EQ(extract_hwp_ole2_text(bytes, 1000), std::string(501, 'a') + "\n");
}

TEST(HwpText, ReadsTheThreeKindsOfFile) {
    struct Case {
        const char* file;
        std::string text;
    } cases[] = {
        {"ole2-raw.hwp", "Hello 한국\n두 번째 줄\nab\n"},
        // A well-formed compound file: only its preview stream is read, not the noise
        // of the compressed body section.
        {"ole2-prvtext.hwp", "미리보기 텍스트입니다\r\nPreview line two\n"},
        // The ZIP form gives what the office extractor gives: its paragraphs (hp:p) are
        // looked up by their local name, so each starts a line.
        {"zip-form.hwp",
         "--- Contents/section0.xml ---\n첫 문단 & text\n둘째\n--- Preview/PrvText.txt ---\n미리보기\n"},
    };
    for (const auto& c : cases) {
        const ExtractResult r = extract_text(testing::fixture(c.file), 52428800);
        EXPECT_EQ(r.format, "hwp");
        EXPECT_EQ(r.text, c.text) << c.file;
    }
    EXPECT_EQ(extract_hwp_text(testing::fixture("zip-form.hwp"), 52428800),
              extract_zip_text(testing::fixture("zip-form.hwp"), 52428800));
}

TEST(HwpText, ADamagedCompoundFileFallsBackToTheRawScan) {
    const std::string good = testing::fixture_bytes("ole2-prvtext.hwp");
    ASSERT_GT(good.size(), 1024u);
    const std::string preview = "미리보기 텍스트입니다\r\nPreview line two\n";
    struct Case {
        const char* name;
        size_t offset;
        std::string bytes;
    } cases[] = {
        {"byte order", 0x1C, "\xFF\xFF"},
        {"sector shift", 0x1E, std::string("\x0A\x00", 2)},
        {"FAT sector id past the file", 0x4C, std::string("\x00\x10\x00\x00", 4)},
        {"directory chain loops", 512 + 4, std::string("\x01\x00\x00\x00", 4)},
        {"root entry type", 512 + 512 + 0x42, "\x01"},
        {"preview size past its chain", 512 + 512 + 128 + 0x78, std::string("\x00\x10\x00\x00", 4)},
    };
    for (const auto& c : cases) {
        std::string bad = good;
        bad.replace(c.offset, c.bytes.size(), c.bytes);
        const std::string text = extract_hwp_ole2_text(bad, 52428800);
        EXPECT_NE(text, preview) << c.name;  // the whole file was scanned, noise included
        EXPECT_NE(text.find("Preview line two"), std::string::npos) << c.name;
    }
}

// Peak resident memory of this process so far, in bytes.
size_t peak_memory() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

TEST(HwpText, ALoopingChainCostsNoMoreMemoryThanTheFile) {
    // 1 MiB of 4096-byte sectors, all zero but the header: every FAT sector id is 0, so
    // the FAT is 255 copies of sector 0 (261120 entries, each 0), and the directory chain
    // starting at sector 0 links back to itself. Walking it once per FAT entry would hold
    // a gigabyte of repeated sector.
    std::string file(1 << 20, '\0');
    file.replace(0, 8, kSignature);
    const auto put16 = [&](size_t at, uint16_t v) { file.replace(at, 2, unit(v)); };
    const auto put32 = [&](size_t at, uint32_t v) {
        put16(at, static_cast<uint16_t>(v));
        put16(at + 2, static_cast<uint16_t>(v >> 16));
    };
    put16(0x1C, 0xFFFE);
    put16(0x1E, 12);
    put16(0x20, 6);
    put32(0x2C, 255);         // FAT sectors
    put32(0x30, 0);           // first directory sector
    put32(0x38, 4096);        // mini-stream cut-off
    put32(0x3C, 0xFFFFFFFE);  // no mini FAT
    put32(0x44, 0);           // the DIFAT sector: zeros too
    put32(0x48, 1);

    const size_t before = peak_memory();
    EXPECT_EQ(extract_hwp_ole2_text(file, 52428800), "");  // unreadable: the raw scan finds nothing
    EXPECT_LT(peak_memory() - before, size_t{256} << 20);
}

TEST(HwpText, GivesNothingForShortOrUnknownFiles) {
    testing::TempDir dir;
    for (const std::string& bytes :
         {std::string("\xD0\xCF\x11\xE0", 4) + "abc", std::string("PK\x03\x04xxxx", 8),
          std::string("\xD0\xCF\x11\xE1") + utf16(u"Some text here") + unit(1),
          std::string("plain text in a .hwp file")}) {
        const std::string path = dir.write("x.hwp", bytes);
        EXPECT_EQ(extract_hwp_text(path, 1 << 20), "") << ::testing::PrintToString(bytes);
    }
}

}  // namespace
}  // namespace tivra
