// Drives thousands of random edits (Hangul, emoji and ASCII text; offsets anywhere, including
// inside characters) through the edit history and checks each step against a reference model
// that works on code points instead of bytes.
#include <gtest/gtest.h>

#include <random>

#include "core/text.h"
#include "document/edit_history.h"

namespace tivra {
namespace {

// The model stores text as code points, so its edits work on whole characters and never split one;
// runs, paragraphs and sections keep only the style, ids and text that snapshot compares.
struct RefRun {
    uint32_t style = 0;
    std::u32string text;
};
struct RefParagraph {
    uint32_t id = 0;
    std::vector<RefRun> runs;
};
struct RefSection {
    uint32_t id = 0;
    std::vector<RefParagraph> paragraphs;
};
using RefDoc = std::vector<RefSection>;

// Converts between a run's UTF-8 text and the model's code points, in both directions.
std::u32string to_u32(const std::string& s) {
    const auto cps = utf8_to_codepoints(s);
    return {cps.begin(), cps.end()};
}
std::string to_utf8(const std::u32string& s) {
    return codepoints_to_utf8({s.begin(), s.end()});
}
// Bytes a code point takes in UTF-8: one below 0x80, two below 0x800, three below 0x10000,
// otherwise four.
size_t utf8_size(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Number of characters that lie wholly before byte `offset`: the character index at which an
// offset lands once it is moved back to a character start.
size_t chars_before(const std::u32string& s, size_t offset) {
    // Worked: for "a" followed by a three-byte character, with offset 2, "a" ends at byte 1 but
    // the next character would end at 4 > 2, so the result is 1.
    size_t bytes = 0, k = 0;
    while (k < s.size() && bytes + utf8_size(s[k]) <= offset) bytes += utf8_size(s[k++]);
    return k;
}
// Number of characters that start before byte `offset` (those a deletion ending there touches).
size_t chars_starting_before(const std::u32string& s, size_t offset) {
    // With the same text and offset 2 the result is 2, because the second character starts at byte
    // 1 < 2, so a deletion ending at byte 2 takes it whole.
    size_t bytes = 0, k = 0;
    while (k < s.size() && bytes < offset) bytes += utf8_size(s[k++]);
    return k;
}
// Byte offset at which character number `chars` begins; chars must not exceed s.size().
size_t byte_offset_of(const std::u32string& s, size_t chars) {
    size_t bytes = 0;
    for (size_t k = 0; k < chars; ++k) bytes += utf8_size(s[k]);
    return bytes;
}

// Searches every section with id s and returns the first paragraph with id p, or nullptr, as
// find_paragraph does.
RefParagraph* ref_find(RefDoc& doc, uint32_t s, uint32_t p) {
    for (RefSection& section : doc) {
        if (section.id != s) continue;
        for (RefParagraph& para : section.paragraphs) {
            if (para.id == p) return &para;
        }
    }
    return nullptr;
}

// Copies the document's ids, styles and texts into model form so it can be compared with the
// expected model.
RefDoc snapshot(const Document& doc) {
    RefDoc out;
    for (size_t i = 0; i < doc.section_count(); ++i) {
        RefSection section{doc.section_at(i).id, {}};
        for (const Paragraph& p : doc.section_at(i).paragraphs) {
            RefParagraph para{p.id, {}};
            for (const tivra::Run& r : p.runs) para.runs.push_back({r.style_id, to_u32(r.text)});
            section.paragraphs.push_back(std::move(para));
        }
        out.push_back(std::move(section));
    }
    return out;
}

// Both sides are rendered as text, so a failing ASSERT_EQ prints each run's section, paragraph,
// style and text.
std::string describe(const RefDoc& doc) {
    std::string out;
    for (const RefSection& s : doc) {
        out += "section " + std::to_string(s.id) + "\n";
        for (const RefParagraph& p : s.paragraphs) {
            out += "  paragraph " + std::to_string(p.id) + ":";
            for (const RefRun& r : p.runs)
                out += " [" + std::to_string(r.style) + "|" + to_utf8(r.text) + "]";
            out += "\n";
        }
    }
    return out;
}

class RandomEdits {
public:
    // The seed makes each run repeatable. The starting document mixes multibyte text, several
    // styles, a paragraph with no runs and a second section.
    explicit RandomEdits(uint32_t seed) : rng_(seed) {
        Paragraph* a = doc_.add_paragraph(StructureType::Heading1, 0);
        a->runs = {{1, "\xEC\xA0\x9C\xEB\xAA\xA9 Title"}, {2, "\xF0\x9F\x98\x80!"}};
        doc_.add_paragraph(StructureType::Body, 0)->runs = {{1, "plain ascii"}};
        doc_.add_paragraph(StructureType::Body, 0);  // no runs
        doc_.add_section();
        doc_.add_paragraph(StructureType::Body, 0)->runs = {{3, "\xED\x95\x9C\xEA\xB8\x80"}};
        // original_ is what undo_all must bring back; ref_ starts equal to it.
        original_ = snapshot(doc_);
        ref_ = original_;
    }

    void step() {
        // Of the 100 values, 30 insert, 25 erase, 7 add a paragraph, 5 restyle, 20 undo and the
        // last 13 redo.
        const int op = pick(0, 99);
        if (op < 30) {
            insert();
        } else if (op < 55) {
            erase();
        } else if (op < 62) {
            new_paragraph();
        } else if (op < 67) {
            restyle();
        } else if (op < 87) {
            // The model's stacks move only when the history reports that an undo or redo happened,
            // so both stay in step even when there is nothing to undo.
            if (history_.undo()) {
                ref_redo_.push_back(std::move(ref_));
                ref_ = std::move(ref_undo_.back());
                ref_undo_.pop_back();
            }
        } else if (history_.redo()) {
            ref_undo_.push_back(std::move(ref_));
            ref_ = std::move(ref_redo_.back());
            ref_redo_.pop_back();
        }
    }

    void undo_all() {
        // Keeps undoing until the history reports nothing left.
        while (history_.undo()) {
        }
    }

    const Document& doc() const { return doc_; }
    const RefDoc& expected() const { return ref_; }
    const RefDoc& original() const { return original_; }

private:
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // A target that usually exists: an existing (section, paragraph), sometimes a missing one.
    std::pair<uint32_t, uint32_t> target() {
        // One time in 20 the ids are random (section 0 to 3, paragraph 0 to 40), so some edits aim
        // at nothing and must change nothing.
        if (pick(0, 19) == 0) return {static_cast<uint32_t>(pick(0, 3)), static_cast<uint32_t>(pick(0, 40))};
        const RefSection& s = ref_[static_cast<size_t>(pick(0, static_cast<int>(ref_.size()) - 1))];
        // A section without paragraphs still yields paragraph id 1, a target that does not exist
        // there.
        if (s.paragraphs.empty()) return {s.id, 1};
        return {s.id,
                s.paragraphs[static_cast<size_t>(pick(0, static_cast<int>(s.paragraphs.size()) - 1))].id};
    }

    std::string random_text() {
        static const char* const kPieces[] = {
            "a",
            "Z",
            " ",
            "\n",
            "\xEA\xB0\x80",
            "\xED\x9E\xA3",
            "\xEC\x95\x88\xEB\x85\x95",
            "\xF0\x9F\x98\x80",
            "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
            "\xC3\xA9",
            "xyz",
        };
        std::string out;
        // One to three pieces mixing ASCII, a line feed and multibyte characters of different
        // lengths, so later offsets land inside characters.
        for (int n = pick(1, 3); n > 0; --n) out += kPieces[pick(0, 10)];
        return out;
    }

    uint32_t byte_offset(const RefParagraph* p, uint32_t run) {
        size_t size = 0;
        if (p != nullptr && run < p->runs.size()) size = to_utf8(p->runs[run].text).size();
        // Offsets reach up to two bytes past the run's end (0 to 2 when the paragraph or run is
        // missing), to exercise clamping.
        return static_cast<uint32_t>(pick(0, static_cast<int>(size) + 2));
    }

    void record() {
        // Saves a copy of the model before each edit and clears redo, as the history drops its
        // redo stack on execute.
        ref_undo_.push_back(ref_);
        ref_redo_.clear();
    }

    void insert() {
        const auto [s, p] = target();
        RefParagraph* para = ref_find(ref_, s, p);
        // Run indexes go up to two past the last run, so insert's fallback to the last run is
        // exercised.
        const uint32_t run =
            static_cast<uint32_t>(pick(0, para ? static_cast<int>(para->runs.size()) + 1 : 2));
        const uint32_t offset = byte_offset(para, run);
        const std::string text = random_text();
        const uint32_t style = static_cast<uint32_t>(pick(0, 5));
        record();
        para = ref_find(ref_, s, p);
        if (para != nullptr) {
            // An empty paragraph gets a new run in the chosen style, as InsertTextCommand does.
            if (para->runs.empty()) {
                para->runs.push_back({style, to_u32(text)});
            } else {
                // Otherwise the run index is clamped to the last run. The text goes in at the
                // character where the offset lands, which lowers an offset past the end and moves
                // one inside a character back to that character's start.
                RefRun& r = para->runs[std::min<size_t>(run, para->runs.size() - 1)];
                r.text.insert(chars_before(r.text, offset), to_u32(text));
            }
        }
        // The command is executed even for a missing target, where the model is left unchanged.
        history_.execute(std::make_unique<InsertTextCommand>(doc_, Position{s, p, run, offset}, text, style));
    }

    void erase() {
        const auto [s, p] = target();
        RefParagraph* para = ref_find(ref_, s, p);
        // Targets up to one run past the last, where the delete must do nothing.
        const uint32_t run = static_cast<uint32_t>(pick(0, para ? static_cast<int>(para->runs.size()) : 1));
        const uint32_t offset = byte_offset(para, run);
        const size_t length = static_cast<size_t>(pick(0, 9));
        const bool forward = pick(0, 1) == 1;
        record();
        para = ref_find(ref_, s, p);
        // Unlike insert, a run index past the end is not clamped, matching DeleteTextCommand.
        if (para != nullptr && run < para->runs.size()) {
            std::u32string& t = para->runs[run].text;
            const size_t k = chars_before(t, offset);
            // Worked: "a", a three-byte character and "b", with offset 4 backward by 1: k is 2 and
            // at is 4; the start byte 3 has chars_before 1, so character 1 is erased whole.
            const size_t at = byte_offset_of(t, k);
            const size_t total = byte_offset_of(t, t.size());
            if (forward) {
                // Forward, the end byte is clamped to the text's length and every character
                // starting before it goes, so a deletion ending inside a character takes all of
                // it.
                const size_t end = chars_starting_before(t, at + std::min(length, total - at));
                t.erase(k, end - k);
            } else {
                // Backward, the start byte is clamped at 0 and only the characters wholly before
                // it stay, so a character split by the start is taken too.
                const size_t first = chars_before(t, at - std::min(length, at));
                t.erase(first, k - first);
            }
        }
        history_.execute(
            std::make_unique<DeleteTextCommand>(doc_, Position{s, p, run, offset}, length, forward));
    }

    void new_paragraph() {
        const auto [s, p] = target();
        record();
        for (RefSection& section : ref_) {
            if (section.id != s) continue;
            // The new id is one more than the largest in the section, at least 1. The paragraph
            // goes right after p, or at the end when p is absent, and only the first section with
            // id s changes.
            uint32_t next = 1;
            for (const RefParagraph& q : section.paragraphs) next = std::max(next, q.id + 1);
            auto at = std::find_if(section.paragraphs.begin(), section.paragraphs.end(),
                                   [p = p](const RefParagraph& q) { return q.id == p; });
            if (at != section.paragraphs.end()) ++at;
            section.paragraphs.insert(at, RefParagraph{next, {}});
            break;
        }
        history_.execute(std::make_unique<NewParagraphCommand>(doc_, Position{s, p, 0, 0}));
    }

    void restyle() {
        const auto [s, p] = target();
        const uint32_t style = static_cast<uint32_t>(pick(0, 5));
        record();
        // A missing paragraph is left alone; a found one gets the style on every run.
        if (RefParagraph* para = ref_find(ref_, s, p)) {
            for (RefRun& r : para->runs) r.style = style;
        }
        history_.execute(std::make_unique<ApplyStyleCommand>(doc_, s, p, style));
    }

    std::mt19937 rng_;
    Document doc_;
    EditHistory history_;
    RefDoc original_;
    RefDoc ref_;
    // Model states saved before each edit and after each undo, used as stacks running in parallel
    // with the history's own.
    std::vector<RefDoc> ref_undo_;
    std::vector<RefDoc> ref_redo_;
};

bool all_runs_valid(const Document& doc) {
    for (size_t i = 0; i < doc.section_count(); ++i) {
        for (const Paragraph& p : doc.section_at(i).paragraphs) {
            for (const tivra::Run& r : p.runs) {
                if (!utf8_is_valid(r.text)) return false;
            }
        }
    }
    return true;
}

TEST(RandomEdits, MatchReferenceModelAndUndoRestoresTheOriginal) {
    // Each seed runs 2500 steps, checking after every step that all runs are valid UTF-8 and that
    // the document matches the model. Undoing everything must then give back the starting
    // document.
    for (uint32_t seed : {1u, 2u, 3u, 20261214u}) {
        RandomEdits edits(seed);
        for (int step = 0; step < 2500; ++step) {
            edits.step();
            ASSERT_TRUE(all_runs_valid(edits.doc())) << "seed " << seed << " step " << step;
            const std::string got = describe(snapshot(edits.doc()));
            ASSERT_EQ(got, describe(edits.expected())) << "seed " << seed << " step " << step;
        }
        edits.undo_all();
        EXPECT_EQ(describe(snapshot(edits.doc())), describe(edits.original())) << "seed " << seed;
    }
}

}  // namespace
}  // namespace tivra
