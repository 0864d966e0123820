// Random documents saved and loaded compare equal in text, structure and styles.
#include <gtest/gtest.h>

#include <random>

#include "document/document_save.h"
#include "document/document_store.h"
#include "tests/document/store_fixtures.h"

namespace tivra {
namespace {

using store_test::expect_same_document;
using store_test::ScratchDir;

// Builds random documents from a seeded mt19937, so each run yields the same sequence; each next()
// draws metadata, up to four character, three paragraph and two page styles, and up to three
// sections of paragraphs and runs.
class RandomDocuments {
public:
    explicit RandomDocuments(uint32_t seed) : rng_(seed) {}

    Document next() {
        Document doc;
        doc.metadata().title = text(pick(0, 40));
        doc.metadata().author = text(pick(0, 10));
        if (chance(4)) doc.metadata().language = "en-US";
        doc.metadata().aux1 = rng_();
        // Two 32-bit draws make a full 64-bit value, high half first.
        doc.metadata().aux2 = uint64_t(rng_()) << 32 | rng_();

        for (int i = pick(0, 4); i > 0; --i) {
            CharStyle s;
            s.name = text(pick(0, 20));
            if (chance(3)) s.font_family = text(pick(0, 30));
            // Sizes run from 6 to 72 points, half of them with an added half point.
            s.size_pt = static_cast<float>(pick(6, 72)) + 0.5f * static_cast<float>(chance(2));
            s.bold = chance(2);
            s.italic = chance(2);
            s.underline = chance(3);
            s.strike = chance(4);
            s.color = rng_() & 0xFFFFFF;
            s.background = rng_() & 0xFFFFFF;
            // About one style in three gets an arbitrary 32-bit parent id, which need not name any
            // style.
            if (chance(3)) s.parent_id = rng_();
            doc.add_char_style(s);
        }
        for (int i = pick(0, 3); i > 0; --i) {
            ParaStyle s;
            s.name = text(pick(0, 20));
            s.align = static_cast<uint8_t>(rng_());
            // Multiples of 1/8 from -12.5 to 12.5 are exact in float, so an equality check after
            // loading is fair.
            for (float& m : s.metrics) m = static_cast<float>(pick(-100, 100)) / 8.0f;
            if (chance(2)) s.ref1 = rng_();
            if (chance(2)) s.ref2 = rng_();
            doc.add_para_style(s);
        }
        for (int i = pick(0, 2); i > 0; --i) {
            PageStyle s;
            s.name = text(pick(0, 20));
            s.width = static_cast<float>(pick(100, 400));
            s.margin_left = static_cast<float>(pick(0, 50)) / 4.0f;
            s.aux = static_cast<uint8_t>(rng_());
            s.landscape = chance(2);
            doc.add_page_style(s);
        }

        // The unnamed value 99 checks that unknown structure types survive the file.
        static const StructureType kinds[] = {StructureType::Body,      StructureType::Heading1,
                                              StructureType::Heading3,  StructureType::Heading6,
                                              StructureType::ListItem,  StructureType::Caption,
                                              StructureType::CodeBlock, static_cast<StructureType>(99)};
        for (int s = pick(0, 3); s > 0; --s) {
            doc.add_section();
            for (int p = pick(0, 6); p > 0; --p) {
                // pick(0, 7) reaches every one of the eight kinds.
                Paragraph* para = doc.add_paragraph(kinds[pick(0, 7)], static_cast<uint32_t>(pick(0, 3)));
                para->aux = rng_();
                for (int r = pick(0, 4); r > 0; --r)
                    para->runs.push_back(tivra::Run{static_cast<uint32_t>(pick(0, 5)),
                                                    text(pick(0, 3) == 0 ? 0 : pick(1, 80))});
            }
        }
        return doc;
    }

private:
    // Inclusive on both ends: pick(6, 72) gives one of 67 values starting at 6.
    int pick(int lo, int hi) { return lo + static_cast<int>(rng_() % static_cast<uint32_t>(hi - lo + 1)); }
    bool chance(int in) { return rng_() % static_cast<uint32_t>(in) == 0; }
    // Joins random pieces, including multi-byte UTF-8, an emoji with a modifier, CRLF and tabs, so
    // byte and character counts differ.
    std::string text(int pieces) {
        static const char* kPieces[] = {"a",        "Z",  " ",    "가", "힣", "한글", "😀",
                                        "👍🏽", "\n", "\r\n", "\t", "é",  "中"};
        std::string out;
        for (int i = 0; i < pieces; ++i) out += kPieces[rng_() % std::size(kPieces)];
        return out;
    }

    std::mt19937 rng_;
};

TEST(DocumentStoreRoundTrip, RandomDocumentsComeBackEqual) {
    ScratchDir dir;
    const auto path = dir / "random.vrld";
    RandomDocuments documents(20261214);
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE("document " + std::to_string(i));
        const Document doc = documents.next();
        Status saved = save_document_file(path, doc);
        ASSERT_TRUE(saved) << saved.error().message;
        auto loaded = load_document_file(path);
        ASSERT_TRUE(loaded) << loaded.error().message;
        expect_same_document(doc, *loaded);
        // The next section id must survive as well, beyond what expect_same_document compares.
        EXPECT_EQ(loaded->next_section_id(), doc.next_section_id());
        // Stops at the first failing document so the output shows only that one.
        if (HasFatalFailure() || HasNonfatalFailure()) break;
    }
}

}  // namespace
}  // namespace tivra
