// A saved document whose header page is damaged: every bit of the bytes that hold the trees'
// roots and the free list flipped, and each root's low byte set to every page id. With the
// header's stamp each one fails the load; without it (a file from before the stamp) the checks
// on the trees' shape catch what they can, and the rest are counted and named.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/database.h"
#include "core/page.h"
#include "document/document_save.h"
#include "document/document_store.h"
#include "tests/document/store_fixtures.h"
#include "tests/support/sim_disk.h"
#include "tests/support/storage_check.h"

namespace tivra {
namespace {

using store_test::expect_same_document;
using store_test::session_document;
using test::SimDisk;

const std::string kPath = "/disk/report.vrld";

// 300 paragraphs in two sections, several runs each, one run longer than a record holds.
Document three_hundred_paragraphs() {
    Document doc = session_document();
    doc.metadata().title = "보고서";
    doc.metadata().author = "Kim";
    for (int i = 0; i < 300; ++i) {
        if (i == 150) doc.add_section();
        Paragraph* p = doc.add_paragraph(i % 10 == 0 ? StructureType::Heading2 : StructureType::Body, 1);
        p->runs.push_back(Run{1, "문단 " + std::to_string(i) + " "});
        p->runs.push_back(Run{2, std::string(20 + i % 60, static_cast<char>('a' + i % 26))});
        if (i == 77) p->runs.push_back(Run{1, std::string(9000, 'L')});
    }
    return doc;
}

// True when the two documents hold the same fields (the store tests' own comparison, its
// failures caught instead of reported).
bool same_document(const Document& a, const Document& b) {
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter catcher(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        expect_same_document(a, b);
    }
    return failures.size() == 0;
}

TEST(DocumentHeaderDamage, EveryBitAndRootOfTheHeaderFailsTheLoadOrChangesNothing) {
    SimDisk disk;
    ASSERT_TRUE(save_document_file(kPath, three_hundred_paragraphs(), disk));
    const std::vector<uint8_t> image = *disk.contents(kPath);
    const uint64_t pages = image.size() / kPageSize;
    ASSERT_LT(pages, 256u);
    ASSERT_EQ(header_page_stamp(image.data()), HeaderStamp::Valid);
    auto clean = load_document_file(kPath, disk);
    ASSERT_TRUE(clean) << clean.error().message;
    ASSERT_EQ(clean->section_count(), 2u);

    const std::vector<test::HeaderDamage> damages = test::header_damages(image);
    std::map<std::string, int> older_counts;
    std::vector<std::string> older_silent;
    for (const bool stamped : {true, false}) {
        for (const test::HeaderDamage& d : damages) {
            SCOPED_TRACE((stamped ? "stamped, " : "older, ") + d.name);
            auto bytes = image;
            if (!stamped) test::unstamp_header(bytes);
            bytes[d.offset] = d.value;
            disk.set_contents(kPath, bytes);
            auto loaded = load_document_file(kPath, disk);
            if (stamped) {
                ASSERT_FALSE(loaded);
                EXPECT_EQ(loaded.error().code, ErrorCode::Corrupted);
                EXPECT_NE(loaded.error().message.find("Corrupted page"), std::string::npos)
                    << loaded.error().message;
                continue;
            }
            if (!loaded) {
                EXPECT_EQ(loaded.error().code, ErrorCode::Corrupted) << loaded.error().message;
                ++older_counts["fails: " + loaded.error().message];
            } else if (same_document(*loaded, *clean)) {
                ++older_counts["identical"];
            } else {
                ++older_counts["silent"];
                older_silent.push_back(d.name);
                // What no check without the stamp can catch: a root set to 0 makes its tree
                // empty, and an empty tree has no pages to look at.
                EXPECT_TRUE(test::a_root_was_emptied(image.data(), bytes.data())) << "silent";
            }
        }
    }
    test::report_older_file_sweep("header damage of a document of " + std::to_string(pages) +
                                      " pages without the stamp, " + std::to_string(damages.size()) +
                                      " cases:",
                                  older_counts, older_silent);
}

}  // namespace
}  // namespace tivra
