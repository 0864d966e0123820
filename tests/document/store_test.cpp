#include "document/document_save.h"
#include "document/document_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <utility>

#include "core/btree.h"
#include "core/bytes.h"
#include "core/page.h"
#include "core/text.h"
#include "document/commands.h"
#include "tests/document/store_fixtures.h"
#include "tests/support/files.h"

namespace tivra {
namespace {

using store_test::expect_same_document;
using store_test::file_bytes;
using store_test::sample_document;
using store_test::ScratchDir;
using store_test::session_document;
using store_test::write_file;

using Bytes = std::vector<uint8_t>;

Document save_and_load(const ScratchDir& dir, const Document& doc) {
    const auto path = dir / "doc.vrld";
    Status saved = save_document_file(path, doc);
    EXPECT_TRUE(saved) << saved.error().message;
    auto loaded = load_document_file(path);
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded ? std::move(loaded).value() : Document{};
}

std::unique_ptr<DocumentStore> create_store(const std::filesystem::path& path) {
    auto store = DocumentStore::create(path);
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(store).value() : nullptr;
}

std::unique_ptr<DocumentStore> open_store(const std::filesystem::path& path) {
    auto store = DocumentStore::open(path);
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(store).value() : nullptr;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string mixed_text(size_t bytes, uint32_t seed) {
    static const char* pieces[] = {"가", "나다", "한국어 ", "abc ", "x", "😀", "\n", "é"};
    std::mt19937 rng(seed);
    std::string out;
    while (out.size() < bytes) out += pieces[rng() % std::size(pieces)];
    return out;
}

TEST(DocumentStore, SessionDocumentRoundTrips) {
    ScratchDir dir;
    const Document loaded = save_and_load(dir, session_document());
    expect_same_document(session_document(), loaded);
    EXPECT_EQ(loaded.metadata().title, "Untitled");
    EXPECT_EQ(loaded.metadata().language, "ko-KR");
    ASSERT_EQ(loaded.char_styles().size(), 2u);
    EXPECT_EQ(loaded.char_styles()[1].id, 2u);
    EXPECT_TRUE(loaded.char_styles()[1].bold);
    ASSERT_EQ(loaded.section_count(), 1u);
    EXPECT_EQ(loaded.section_at(0).id, 1u);
    EXPECT_EQ(loaded.section_at(0).page_style_id, 1u);
    ASSERT_EQ(loaded.section_at(0).paragraphs.size(), 1u);
    ASSERT_EQ(loaded.section_at(0).paragraphs[0].runs.size(), 1u);
    EXPECT_EQ(loaded.section_at(0).paragraphs[0].runs[0].text, "");

    const Document sample = sample_document("s");
    expect_same_document(sample, save_and_load(dir, sample));
}

TEST(DocumentStore, EmptyDatabaseLoadsAsEmptyDocument) {
    ScratchDir dir;
    create_store(dir / "empty.vrld").reset();
    auto store = open_store(dir / "empty.vrld");
    auto doc = store->load_document();
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->metadata().title, "");
    EXPECT_EQ(doc->metadata().language, "ko-KR");
    EXPECT_TRUE(doc->char_styles().empty());
    EXPECT_TRUE(doc->page_styles().empty());
    EXPECT_EQ(doc->section_count(), 0u);
}

// A run longer than one record holds is stored as several records and reads back as the
// same one run; 4040 bytes still fit one record. Runs that were separate stay separate,
// also when they share a style, unless the first ends exactly where a cut would fall.
TEST(DocumentStore, LongRunsComeBackAsTheSameRuns) {
    using tivra::Run;
    struct Case {
        const char* what;
        std::vector<Run> runs;
        size_t records;
        std::vector<Run> loaded;  // empty: the runs themselves
    };
    const std::string a4039(4039, 'a');
    const Case cases[] = {
        {"4040 ascii", {Run{2, std::string(4040, 'a')}, Run{1, "tail"}}, 2, {}},
        {"4041 ascii", {Run{2, std::string(4041, 'a')}, Run{1, "tail"}}, 3, {}},
        {"hangul across the cut", {Run{2, a4039 + "가나"}, Run{1, "tail"}}, 3, {}},
        {"100000 mixed", {Run{2, mixed_text(100000, 7)}, Run{1, "tail"}}, 0, {}},
        {"two long runs of one style",
         {Run{2, mixed_text(9000, 3)}, Run{2, mixed_text(9000, 4)}, Run{2, "x"}},
         0,
         {}},
        {"same style after a short last piece", {Run{2, std::string(5000, 'a')}, Run{2, "tail"}}, 3, {}},
        {"same style, one byte short of a cut", {Run{2, a4039}, Run{2, "b"}}, 2, {}},
        {"same style, empty run after a full record", {Run{2, std::string(4040, 'a')}, Run{2, ""}}, 2, {}},
        {"other style after a full record", {Run{2, std::string(4040, 'a')}, Run{3, "b"}}, 2, {}},
        {"a full record ends the paragraph", {Run{2, std::string(4040, 'a')}}, 1, {}},
        // A character that would cross the limit: the save would have cut before it.
        {"same style, cut before a syllable", {Run{2, a4039}, Run{2, "가"}}, 2, {Run{2, a4039 + "가"}}},
        {"same style after exactly 4040 bytes",
         {Run{2, std::string(4040, 'a')}, Run{2, "b"}},
         2,
         {Run{2, std::string(4040, 'a') + "b"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        Document doc = session_document();
        doc.section_at(0).paragraphs[0].runs = c.runs;
        doc.add_paragraph(StructureType::Body, 1)->runs = {Run{2, "next paragraph"}};
        const auto path = dir / "doc.vrld";
        ASSERT_TRUE(save_document_file(path, doc));
        if (c.records != 0) {
            auto store = open_store(path);
            size_t records = 0;
            for (uint32_t k = 1; k < 10; ++k)
                records += store->database().content_tree()->get(ByteSpan(make_run_key(1, 1, k))) ? 1 : 0;
            EXPECT_EQ(records, c.records);
        }
        auto loaded = load_document_file(path);
        ASSERT_TRUE(loaded);
        if (c.loaded.empty()) {
            expect_same_document(doc, *loaded);
        } else {
            const auto& runs = loaded->section_at(0).paragraphs.at(0).runs;
            ASSERT_EQ(runs.size(), c.loaded.size());
            for (size_t i = 0; i < runs.size(); ++i) {
                EXPECT_EQ(runs[i].style_id, c.loaded[i].style_id);
                EXPECT_EQ(runs[i].text, c.loaded[i].text);
            }
            EXPECT_EQ(loaded->plain_text(), doc.plain_text());
        }
        EXPECT_EQ(loaded->section_at(0).paragraphs.at(1).runs.size(), 1u);
    }
}

// Enter inserts a paragraph whose id is the section's highest + 1, so ids no longer follow
// document order; a reopened document must still read in document order.
TEST(DocumentStore, ParagraphsComeBackInDocumentOrder) {
    ScratchDir dir;
    Document doc = session_document();
    doc.section_at(0).paragraphs[0].runs.clear();
    auto type = [&](uint32_t paragraph, const std::string& text) {
        InsertTextCommand(doc, Position{1, paragraph, 0, 0}, text, 1).execute();
    };
    auto enter_after = [&](uint32_t paragraph) {
        NewParagraphCommand command(doc, Position{1, paragraph, 0, 0});
        command.execute();
        return command.created_id();
    };
    type(1, "one");
    type(enter_after(1), "three");
    type(enter_after(1), "two");
    type(enter_after(2), "four");
    std::vector<uint32_t> ids;
    for (const Paragraph& p : doc.section_at(0).paragraphs) ids.push_back(p.id);
    ASSERT_EQ(ids, (std::vector<uint32_t>{1, 3, 2, 4}));

    const Document loaded = save_and_load(dir, doc);
    expect_same_document(doc, loaded, false);
    EXPECT_EQ(loaded.plain_text(), "one\ntwo\nthree\nfour\n");
    ids.clear();
    for (const Paragraph& p : loaded.section_at(0).paragraphs) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST(DocumentStore, SectionIdsSurviveAndNewSectionsNeverCollide) {
    ScratchDir dir;
    Document doc = session_document();
    doc.section_at(0).id = 2;
    doc.add_section()->id = 3;
    doc.add_paragraph(StructureType::Body, 1)->runs = {tivra::Run{1, "in three"}};

    Document loaded = save_and_load(dir, doc);
    ASSERT_EQ(loaded.section_count(), 2u);
    EXPECT_EQ(loaded.section_at(0).id, 2u);
    EXPECT_EQ(loaded.section_at(1).id, 3u);
    EXPECT_EQ(loaded.add_section()->id, 4u);
    loaded.add_paragraph(StructureType::Body, 1)->runs = {tivra::Run{1, "in four"}};

    const Document again = save_and_load(dir, loaded);
    expect_same_document(loaded, again);
    EXPECT_EQ(again.plain_text(), "\nin three\nin four\n");

    // Ids that do not ascend (a document built elsewhere) are renumbered rather than merged.
    Document clash = session_document();
    clash.section_at(0).id = 5;
    clash.add_section()->id = 5;
    clash.add_paragraph(StructureType::Body, 1)->runs = {tivra::Run{1, "second"}};
    const Document renumbered = save_and_load(dir, clash);
    ASSERT_EQ(renumbered.section_count(), 2u);
    EXPECT_EQ(renumbered.section_at(0).id, 1u);
    EXPECT_EQ(renumbered.section_at(1).id, 2u);
    EXPECT_EQ(renumbered.plain_text(), "\nsecond\n");
}

// Records of the tree's own form that the loader does not expect (orphans, values of the wrong
// size) are skipped or read as far as they go.
TEST(DocumentStore, LoaderSkipsOrphans) {
    ScratchDir dir;
    const auto path = dir / "raw.vrld";
    {
        auto store = create_store(path);
        BTree& content = *store->database().content_tree();
        BTree& styles = *store->database().style_tree();
        auto put = [](BTree& tree, const Bytes& key, const Bytes& value) {
            ASSERT_TRUE(tree.insert(ByteSpan(key), ByteSpan(value)));
        };
        DocumentMeta meta;
        meta.title = "raw";
        put(content, make_meta_key(), encode_document_meta(meta).value());
        put(content, make_run_key(1, 1, 1), encode_run(tivra::Run{1, "orphan run"}));  // no section yet
        put(content, make_section_key(2), Bytes{0, 0});                                // short value
        put(content, make_paragraph_key(2, 1), Bytes{0, 0, 1, 0});                     // style only
        put(content, make_run_key(2, 1, 1), encode_run(tivra::Run{1, "kept"}));
        put(content, make_run_key(2, 2, 1), encode_run(tivra::Run{1, "no paragraph"}));  // orphan
        put(content, make_paragraph_key(3, 1), encode_paragraph(Paragraph{}).value());   // no section 3
        put(content, make_run_key(3, 1, 1), encode_run(tivra::Run{1, "lost with it"}));
        put(styles, make_style_key('C', 7), Bytes{});  // an empty value is a default style
        ASSERT_TRUE(store->commit());
    }
    auto doc = open_store(path)->load_document();
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(doc->metadata().title, "raw");
    ASSERT_EQ(doc->char_styles().size(), 1u);
    EXPECT_EQ(doc->char_styles()[0].id, 1u);
    EXPECT_EQ(doc->char_styles()[0].font_family, "Malgun Gothic");
    ASSERT_EQ(doc->section_count(), 1u);
    EXPECT_EQ(doc->section_at(0).id, 2u);
    EXPECT_EQ(doc->section_at(0).page_style_id, 0u);
    ASSERT_EQ(doc->section_at(0).paragraphs.size(), 1u);
    const Paragraph& p = doc->section_at(0).paragraphs[0];
    EXPECT_EQ(p.para_style_id, 1u);
    EXPECT_EQ(static_cast<int>(p.type), 0);
    EXPECT_EQ(p.plain_text(), "kept");
    EXPECT_EQ(doc->next_section_id(), 3u);
}

// A record whose key cannot belong to the tree it is in is damage: passed over, a tree made of
// another tree's records would read as an empty one. One such record in a saved document, with
// embeddings and events, fails the reading of its tree with "Corrupted tree", writes nothing, and
// leaves the other trees readable.
TEST(DocumentStore, ARecordForeignToItsTreeFailsTheRead) {
    ScratchDir dir;
    const auto path = dir / "foreign.vrld";
    {
        auto store = create_store(path);
        ASSERT_TRUE(store->save_document(sample_document("x")));
        ASSERT_TRUE(store->put_embeddings({{1, {1.0f}}, {2, {2.0f}}}));
        ASSERT_TRUE(store->log_event({1, 2, 3, 4, "e"}));
        ASSERT_TRUE(store->commit());
    }
    const Bytes sound = file_bytes(path);
    enum Tree { Content, Styles, Embeddings, Events };
    const Bytes chunk_key = {'C', 'H', 'K', ':', 0, 0, 0, 0, 0, 0, 0, 1};  // 12 bytes: a content key
    struct Case {
        const char* what;
        Tree tree;
        Bytes key;
    } cases[] = {
        {"content: 13 bytes", Content, {'C', 'H', 'K', ':', 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"content: 3 bytes", Content, {'k', 'e', 'y'}},
        {"content: 8 bytes from '_', not the metadata key",
         Content,
         {'_', '_', 'M', 'E', 'T', 'A', '_', '!'}},
        {"content: no byte", Content, {}},
        {"content: a style key", Content, make_style_key('C', 1)},
        {"content: an id key", Content, make_id_key(5)},
        {"style: 'X:1'", Styles, {'X', ':', '1'}},
        {"style: a kind letter alone", Styles, {'C'}},
        {"style: two digits", Styles, {'C', ':', '0', '1'}},
        {"style: nine digits", Styles, {'P', ':', '0', '0', '0', '0', '0', '0', '0', '0', '1'}},
        {"style: lower-case kind letter", Styles, {'c', ':', '0', '0', '0', '0', '0', '0', '0', '1'}},
        {"style: lower-case digit", Styles, {'G', ':', '0', '0', '0', '0', '0', '0', '0', 'a'}},
        {"style: no colon", Styles, {'G', '-', '0', '0', '0', '0', '0', '0', '0', '1'}},
        {"style: a content key", Styles, make_paragraph_key(1, 1)},
        {"embedding: 7 bytes", Embeddings, Bytes(7, 0)},
        {"embedding: 9 bytes", Embeddings, Bytes(9, 0xFF)},
        {"embedding: a content key", Embeddings, chunk_key},
        {"event: 7 bytes", Events, Bytes(7, 0)},
        {"event: a structure key", Events, make_structure_key(0, 1, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path, sound);
        {
            auto store = open_store(path);
            Database& db = store->database();
            BTree* trees[] = {db.content_tree(), db.style_tree(), db.embedding_tree(), db.event_tree()};
            ASSERT_TRUE(trees[c.tree]->insert(ByteSpan(c.key), ByteSpan(Bytes(13, 1))));
            ASSERT_TRUE(store->commit());
        }
        const Bytes planted = file_bytes(path);
        auto store = open_store(path);
        auto document = store->load_document();
        auto vectors = store->load_embeddings();
        auto events = store->read_events(100);
        const Error* refused = c.tree == Embeddings ? (vectors ? nullptr : &vectors.error())
                               : c.tree == Events   ? (events ? nullptr : &events.error())
                                                    : (document ? nullptr : &document.error());
        ASSERT_NE(refused, nullptr) << "read as a success";
        EXPECT_EQ(refused->code, ErrorCode::Corrupted);
        EXPECT_NE(refused->message.find("Corrupted tree"), std::string::npos) << refused->message;
        // Only the tree that holds the record fails.
        if (c.tree != Content && c.tree != Styles) {
            ASSERT_TRUE(document) << document.error().message;
            expect_same_document(sample_document("x"), *document);
        }
        if (c.tree != Embeddings) {
            ASSERT_TRUE(vectors) << vectors.error().message;
            EXPECT_EQ(vectors->size(), 2u);
        }
        if (c.tree != Events) {
            ASSERT_TRUE(events) << events.error().message;
            EXPECT_EQ(events->size(), 1u);
        }
        store.reset();
        EXPECT_EQ(file_bytes(path), planted) << "a refused read writes nothing";
    }
}

TEST(DocumentStore, MetadataAloneLoadsWithoutSections) {
    ScratchDir dir;
    const auto path = dir / "meta.vrld";
    {
        auto store = create_store(path);
        DocumentMeta meta;
        meta.title = "only";
        meta.aux2 = 9;
        ASSERT_TRUE(store->database().content_tree()->insert(ByteSpan(make_meta_key()),
                                                             ByteSpan(encode_document_meta(meta).value())));
    }
    auto doc = load_document_file(path);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->metadata().title, "only");
    EXPECT_EQ(doc->metadata().aux2, 9u);
    EXPECT_EQ(doc->section_count(), 0u);
}

TEST(DocumentStore, OversizeStyleStopsTheSaveAfterTheMetadata) {
    ScratchDir dir;
    Document doc = session_document();
    doc.char_styles()[1].name.assign(300, 'n');
    auto store = create_store(dir / "bad.vrld");
    Status s = store->save_document(doc);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, ErrorCode::BufferTooSmall);
    EXPECT_EQ(s.error().message, "Buffer too small");
    EXPECT_TRUE(store->database().content_tree()->get(ByteSpan(make_meta_key())));
    EXPECT_FALSE(store->database().content_tree()->get(ByteSpan(make_section_key(1))));
    EXPECT_FALSE(store->database().style_tree()->get(ByteSpan(make_style_key('P', 1))));
}

// A save that fails leaves the previous file byte for byte and no temporary file behind.
TEST(DocumentStore, FailedFileSaveKeepsThePreviousFile) {
    ScratchDir dir;
    const auto path = dir / "keep.vrld";
    ASSERT_TRUE(save_document_file(path, sample_document("old")));
    const Bytes before = file_bytes(path);

    Document long_style = sample_document("new");
    long_style.char_styles()[0].name.assign(241, 'n');
    Document long_tag = sample_document("new");
    long_tag.section_at(0).paragraphs[0].semantic_tag.assign(5000, 't');  // past the entry limit
    Document long_title = sample_document("new");
    long_title.metadata().title.assign(70000, 't');
    for (const Document* doc : {&long_style, &long_tag, &long_title}) {
        SaveStep step = SaveStep::Create;
        Status s = save_document_file(path, *doc, posix_file_system(), &step);
        ASSERT_FALSE(s);
        EXPECT_EQ(step, SaveStep::Write);
        EXPECT_EQ(s.error().code, ErrorCode::BufferTooSmall) << s.error().message;
        EXPECT_EQ(file_bytes(path), before);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"keep.vrld"});
    }

    // A folder that does not exist: nothing could be created.
    SaveStep step = SaveStep::Write;
    Status nowhere =
        save_document_file(dir / "missing" / "x.vrld", sample_document("new"), posix_file_system(), &step);
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().code, ErrorCode::IoError);
    EXPECT_EQ(step, SaveStep::Create);

    // A target that another store holds open is refused, and stays as it was.
    {
        auto holder = open_store(path);
        Status s = save_document_file(path, sample_document("new"));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().code, ErrorCode::IoError);
        EXPECT_EQ(s.error().message, "File is already locked by another process: " + path.string());
    }
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"keep.vrld"});
    expect_same_document(sample_document("old"), load_document_file(path).value());
}

// A committed log left beside the target by an interrupted earlier save belongs to the old
// content; it must not be replayed over the new file.
TEST(DocumentStore, FileSaveRemovesAStaleLogOfTheTarget) {
    ScratchDir dir;
    const auto path = dir / "doc.vrld";
    ASSERT_TRUE(save_document_file(path, sample_document("old")));
    // A committed log that rewrites page 1 and then the header with their current images.
    const Bytes old_file = file_bytes(path);
    Bytes log = {'W', 'L', 'O', 'G', 2, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    log.insert(log.end(), old_file.begin() + 4096, old_file.begin() + 8192);
    log.insert(log.end(), 8, 0);
    log.insert(log.end(), old_file.begin(), old_file.begin() + 4096);
    write_file(dir / "doc.vrld.wal", log);

    ASSERT_TRUE(save_document_file(path, sample_document("a much longer new text")));
    EXPECT_FALSE(std::filesystem::exists(dir / "doc.vrld.wal"));
    expect_same_document(sample_document("a much longer new text"), load_document_file(path).value());
}

TEST(DocumentStore, OpenAndCreateReportTheDatabaseFailure) {
    ScratchDir dir;
    const auto missing = dir / "missing.vrld";
    auto none = DocumentStore::open(missing);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, ErrorCode::IoError);
    EXPECT_EQ(none.error().message,
              "Failed to open file: " + missing.string() + ": No such file or directory");

    write_file(dir / "empty.vrld", {});
    auto empty = DocumentStore::open(dir / "empty.vrld");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().code, ErrorCode::Corrupted);
    EXPECT_EQ(empty.error().message,
              (dir / "empty.vrld").string() + ": Invalid file header (not a valid .vrld file)");

    const auto path = dir / "held.vrld";
    auto first = create_store(path);
    for (bool create : {false, true}) {
        auto second = create ? DocumentStore::create(path) : DocumentStore::open(path);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().code, ErrorCode::IoError);
        EXPECT_EQ(second.error().message, "File is already locked by another process: " + path.string());
    }
}

TEST(DocumentStore, EmbeddingsAreStoredByIdAndReadInIdOrder) {
    ScratchDir dir;
    const auto path = dir / "vectors.vrld";
    {
        auto store = create_store(path);
        auto missing = store->get_embedding(5);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
        EXPECT_EQ(missing.error().message, "Embedding not found");
        auto none = store->load_embeddings();
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());

        ASSERT_TRUE(
            store->put_embeddings({{300, {1.0f, 2.0f}}, {0, {}}, {~0ull, std::vector<float>(1012, 0.5f)}}));
        ASSERT_TRUE(store->put_embedding(300, {3.0f}));  // replaces
        Status too_big = store->put_embedding(7, std::vector<float>(1013, 0.5f));
        ASSERT_FALSE(too_big);
        EXPECT_EQ(too_big.error().code, ErrorCode::BufferTooSmall);
        // The first failure ends the list before anything after it is written.
        Status partial = store->put_embeddings({{8, {1.0f}}, {9, std::vector<float>(2000)}, {10, {1.0f}}});
        EXPECT_FALSE(partial);
        EXPECT_FALSE(store->get_embedding(10));
        ASSERT_TRUE(store->commit());
    }
    auto store = open_store(path);
    auto all = store->load_embeddings();
    ASSERT_TRUE(all);
    std::vector<uint64_t> ids;
    for (const auto& entry : *all) ids.push_back(entry.first);
    EXPECT_EQ(ids, (std::vector<uint64_t>{0, 8, 300, ~0ull}));
    EXPECT_EQ(store->get_embedding(300).value(), std::vector<float>{3.0f});
    EXPECT_EQ(store->get_embedding(~0ull)->size(), 1012u);
}

TEST(DocumentStore, EventsAreReadInLoggingOrder) {
    ScratchDir dir;
    auto store = create_store(dir / "events.vrld");
    EXPECT_TRUE(store->read_events(5)->empty());
    // A foreign value too short to be an event is skipped and does not count.
    ASSERT_TRUE(store->database().event_tree()->insert(ByteSpan(make_id_key(0)), ByteSpan(Bytes(12, 1))));
    for (uint8_t i = 0; i < 5; ++i) {
        Status s = store->log_event({i, i * 10u, 2, 3, "event " + std::to_string(i)});
        ASSERT_TRUE(s) << s.error().message;
    }
    EXPECT_TRUE(store->read_events(0)->empty());
    auto two = store->read_events(2);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].second.text, "event 0");
    EXPECT_EQ((*two)[1].second.a, 10u);
    auto all = store->read_events(100);
    ASSERT_EQ(all->size(), 5u);
    uint64_t previous = 0;
    for (const auto& [key, event] : *all) {
        const uint64_t clock = std::stoull(key);
        EXPECT_EQ(std::to_string(clock), key);
        EXPECT_GT(clock, previous);
        previous = clock;
    }
}

// --- damaged and hostile files ---

uint64_t root_of(const Bytes& file, int tree) {
    return load_u64(file.data() + 28 + 8 * tree);
}

// The first two leaves of the content tree of a saved file, found through its root; both 0 when
// the root is not an internal page (the document fits one leaf).
std::pair<uint64_t, uint64_t> first_content_leaves(const Bytes& file) {
    const uint64_t root = root_of(file, 0);
    if (load_u16(file.data() + root * kPageSize + 8) != kPageTypeInternal) return {0, 0};
    const uint64_t first = load_u64(file.data() + root * kPageSize + 24);
    return {first, load_u64(file.data() + first * kPageSize + 16)};
}

uint8_t* page_at(Bytes& file, uint64_t id) {
    return file.data() + id * kPageSize;
}

// A document large enough that its content tree has several leaves under one root.
Document large_document() {
    Document doc = session_document();
    for (int i = 0; i < 200; ++i)
        doc.add_paragraph(StructureType::Body, 1)->runs = {
            tivra::Run{1, mixed_text(60, static_cast<uint32_t>(i))}};
    return doc;
}

// A leaf chain that runs in a circle would make a loader read for ever, and one that skips a leaf
// would drop its paragraphs; both fail instead.
TEST(DocumentStore, CircularLeafChainFailsTheLoad) {
    ScratchDir dir;
    const auto path = dir / "cycle.vrld";
    ASSERT_TRUE(save_document_file(path, large_document()));
    const Bytes good = file_bytes(path);
    const auto [first_leaf, second_leaf] = first_content_leaves(good);
    ASSERT_NE(first_leaf, 0u);
    ASSERT_NE(second_leaf, 0u);

    struct Case {
        const char* what;
        uint64_t leaf;
        uint64_t next;
    } cases[] = {{"leaf to itself", first_leaf, first_leaf},
                 {"second back to first", second_leaf, first_leaf},
                 {"first past the second", first_leaf, load_u64(good.data() + second_leaf * kPageSize + 16)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        store_u64(page_at(bad, c.leaf) + 16, c.next);
        stamp_crc(page_at(bad, c.leaf));
        write_file(path, bad);
        auto doc = load_document_file(path);
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().code, ErrorCode::Corrupted);
    }
}

// One damaged byte must not drop most of a document as a success: a leaf whose checksum fails
// (here its next link set to 0, the checksum left as it was) fails the load with code 2 instead
// of loading the paragraphs before it, and the file stays as it was, so nothing is lost for good.
TEST(DocumentStore, APageFailingItsChecksumFailsTheLoad) {
    ScratchDir dir;
    const auto path = dir / "stale.vrld";
    Document doc = session_document();
    for (int i = 1; i < 300; ++i)
        doc.add_paragraph(StructureType::Body, 1)->runs.push_back(tivra::Run{1, "paragraph " + std::to_string(i)});
    ASSERT_TRUE(save_document_file(path, doc));
    const Bytes good = file_bytes(path);
    const auto [first_leaf, second_leaf] = first_content_leaves(good);
    ASSERT_NE(first_leaf, 0u);
    ASSERT_NE(second_leaf, 0u);

    Bytes bad = good;
    store_u64(page_at(bad, second_leaf) + 16, 0);
    write_file(path, bad);
    auto loaded = load_document_file(path);
    ASSERT_FALSE(loaded) << loaded->section_at(0).paragraphs.size() << " of 300 paragraphs";
    EXPECT_EQ(loaded.error().code, ErrorCode::Corrupted);
    EXPECT_EQ(loaded.error().message, path.string() + ": Corrupted page");
    EXPECT_EQ(file_bytes(path), bad);

    // The same cut with the checksum stamped again: the chain now ends before the tree's last
    // leaf, which fails the load as well.
    stamp_crc(page_at(bad, second_leaf));
    write_file(path, bad);
    auto cut = load_document_file(path);
    ASSERT_FALSE(cut) << cut->section_at(0).paragraphs.size() << " of 300 paragraphs";
    EXPECT_EQ(cut.error().code, ErrorCode::Corrupted);

    // With the link mended, every paragraph is there.
    write_file(path, good);
    auto mended = load_document_file(path);
    ASSERT_TRUE(mended) << mended.error().message;
    expect_same_document(doc, mended.value());
}

// Cut or bit-flipped files open with an error or load what is sound; never a crash, a hang or
// unbounded memory (the sanitizers watch every case).
TEST(DocumentStore, DamagedFilesFailCleanlyOrLoad) {
    ScratchDir dir;
    const auto path = dir / "damaged.vrld";
    ASSERT_TRUE(save_document_file(path, large_document()));
    const Bytes good = file_bytes(path);
    const size_t pages = good.size() / kPageSize;
    ASSERT_GE(pages, 4u);

    auto try_load = [&](const Bytes& image) {
        write_file(path, image);
        std::filesystem::remove(dir / "damaged.vrld.wal");
        auto doc = load_document_file(path);
        if (doc) {
            EXPECT_LE(doc->plain_text().size(), image.size());
        } else {
            EXPECT_NE(doc.error().code, ErrorCode::Ok);
            EXPECT_FALSE(doc.error().message.empty());
        }
    };

    for (size_t cut : {size_t(0), size_t(100), kPageSize, kPageSize + 1, 2 * kPageSize, good.size() - 1})
        try_load(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));

    std::mt19937 rng(12345);
    for (int round = 0; round < 150; ++round) {
        Bytes bad = good;
        const int flips = 1 + static_cast<int>(rng() % 8);
        for (int f = 0; f < flips; ++f) {
            // Page headers, links and entry lengths sit near the start of a page: aim there
            // half of the time.
            const size_t page = rng() % pages;
            const size_t offset = (rng() % 2) ? rng() % 64 : rng() % kPageSize;
            bad[page * kPageSize + offset] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        // Restamping some pages lets the damage past the checksum into the tree code.
        if (rng() % 2)
            for (size_t page = 1; page < pages; ++page) stamp_crc(page_at(bad, page));
        try_load(bad);
    }
}

// Huge length fields inside records and a header with hostile roots.
TEST(DocumentStore, HostileRecordsAndRootsAreRefusedOrSkipped) {
    ScratchDir dir;
    const auto path = dir / "hostile.vrld";
    {
        auto store = create_store(path);
        BTree& content = *store->database().content_tree();
        Bytes meta = {0xFF, 0xFF, 'a'};  // a title length past the value's end
        ASSERT_TRUE(content.insert(ByteSpan(make_meta_key()), ByteSpan(meta)));
        ASSERT_TRUE(content.insert(ByteSpan(make_section_key(1)), ByteSpan(encode_section(0xFFFFFFFF))));
        Bytes paragraph = {0, 0, 0, 1, 10, 1, 0xFF, 0xFF, 'x'};  // a tag length past the end
        ASSERT_TRUE(content.insert(ByteSpan(make_paragraph_key(1, 1)), ByteSpan(paragraph)));
        ASSERT_TRUE(store->database().style_tree()->insert(ByteSpan(make_style_key('P', 1)),
                                                           ByteSpan(Bytes{0xFF, 0xFF, 1, 2, 3})));
        ASSERT_TRUE(store->commit());
    }
    auto doc = load_document_file(path);
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_EQ(doc->metadata().title, "");
    EXPECT_EQ(doc->section_at(0).page_style_id, 0xFFFFFFFFu);
    EXPECT_EQ(doc->section_at(0).paragraphs.at(0).type, StructureType::Heading1);
    EXPECT_EQ(doc->section_at(0).paragraphs.at(0).semantic_tag, "");
    EXPECT_EQ(doc->para_styles().at(0).name, "");

    const Bytes good = file_bytes(path);
    for (uint64_t root : {uint64_t(0), uint64_t(1) << 40, good.size() / kPageSize + 3}) {
        Bytes bad = good;
        store_u64(bad.data() + 28, root);  // the content tree's root
        stamp_header_page(bad.data());     // as a writer would have stored it
        write_file(path, bad);
        auto loaded = load_document_file(path);
        if (root == 0) {
            ASSERT_TRUE(loaded) << loaded.error().message;  // an empty content tree
            EXPECT_EQ(loaded->section_count(), 0u);
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().code, ErrorCode::Corrupted) << loaded.error().message;
        }
    }
}

// A damaged side tree reports its error instead of passing for an empty or shorter list,
// which a caller would then store back as the whole set.
TEST(DocumentStore, DamagedSideTreesReportTheirErrors) {
    ScratchDir dir;
    const auto path = dir / "side.vrld";
    {
        auto store = create_store(path);
        ASSERT_TRUE(store->put_embeddings({{1, {1.0f}}, {2, {2.0f}}}));
        ASSERT_TRUE(store->log_event({1, 2, 3, 4, "e"}));
        ASSERT_TRUE(store->commit());
    }
    Bytes bad = file_bytes(path);
    for (size_t tree : {3, 4}) {  // the embedding and the event tree: their root leaves damaged
        const uint64_t root = load_u64(bad.data() + 28 + 8 * tree);
        ASSERT_NE(root, 0u);
        bad[root * kPageSize + 100] ^= 0x01;
    }
    write_file(path, bad);

    auto store = open_store(path);
    auto vectors = store->load_embeddings();
    ASSERT_FALSE(vectors);
    EXPECT_EQ(vectors.error().code, ErrorCode::Corrupted);
    auto events = store->read_events(10);
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().code, ErrorCode::Corrupted);
    // A lookup in the damaged leaf reports the damage: an absence would let a caller compute
    // and store the vector again over records it cannot see.
    auto one = store->get_embedding(1);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().code, ErrorCode::Corrupted);
}

// The structure index (one record per paragraph: its kind, level and a preview) is written by
// every save and read by no load: a damaged page there (its root, or a leaf at either end, which
// the open reads to learn the tree's depth) opens the document whole, and the next save writes
// the index anew.
TEST(DocumentStore, ADamagedStructureIndexPageOpensWholeAndTheNextSaveRewritesIt) {
    ScratchDir dir;
    const auto path = dir / "index.vrld";
    Document doc = session_document();
    for (int i = 0; i < 300; ++i)
        doc.add_paragraph(StructureType::Body, 1)
            ->runs.push_back(tivra::Run{1, "paragraph " + std::to_string(i)});
    ASSERT_TRUE(save_document_file(path, doc));
    const Bytes good = file_bytes(path);
    const uint64_t root = root_of(good, 2);  // the structure tree
    ASSERT_EQ(load_u16(good.data() + root * kPageSize + 8), kPageTypeInternal);
    struct Case {
        const char* what;
        uint64_t page;
    } cases[] = {{"its root", root},
                 {"its first leaf", load_u64(good.data() + root * kPageSize + 24)},
                 {"its last leaf", load_u64(good.data() + root * kPageSize + 16)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        page_at(bad, c.page)[200] ^= 0x01;  // the checksum no longer holds
        write_file(path, bad);
        auto loaded = load_document_file(path);
        ASSERT_TRUE(loaded) << loaded.error().message;
        expect_same_document(doc, *loaded);

        ASSERT_TRUE(save_document_file(path, *loaded));
        auto store = open_store(path);
        ASSERT_TRUE(store);
        auto entries = store->database().structure_tree()->count();
        ASSERT_TRUE(entries) << entries.error().message;
        EXPECT_EQ(*entries, 301u);
    }
}

// Saving over a file keeps what the user set on it: its permission bits, and, through a
// symbolic link, the link itself (the file it leads to gets the new content).
TEST(DocumentStore, FileSaveKeepsPermissionsAndSymbolicLinks) {
    namespace fs = std::filesystem;
    for (const fs::perms mode : {fs::perms(0600), fs::perms(0640), fs::perms(0604), fs::perms(0664), fs::perms(04750)}) {
        SCOPED_TRACE(static_cast<int>(mode));
        ScratchDir dir;
        const auto path = dir / "private.vrld";
        ASSERT_TRUE(save_document_file(path, sample_document("old")));
        fs::permissions(path, mode);
        ASSERT_TRUE(save_document_file(path, sample_document("new")));
        EXPECT_EQ(fs::status(path).permissions(), mode);
        expect_same_document(sample_document("new"), load_document_file(path).value());
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"private.vrld"});
    }

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link name, its target
        std::string saved_through;
        std::string real;
    } cases[] = {
        {"link beside the file", {{"link.vrld", "real.vrld"}}, "link.vrld", "real.vrld"},
        {"relative link into another folder", {{"a/link.vrld", "../b/real.vrld"}}, "a/link.vrld", "b/real.vrld"},
        {"absolute link", {{"link.vrld", "<dir>/b/real.vrld"}}, "link.vrld", "b/real.vrld"},
        {"chain of two links", {{"one.vrld", "a/two.vrld"}, {"a/two.vrld", "../real.vrld"}}, "one.vrld", "real.vrld"},
        {"link to a file not yet there", {{"link.vrld", "b/new.vrld"}}, "link.vrld", "b/new.vrld"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        fs::create_directories(dir / "a");
        fs::create_directories(dir / "b");
        const bool existed = c.real != "b/new.vrld";
        if (existed) {
            ASSERT_TRUE(save_document_file(dir / c.real, sample_document("old")));
            fs::permissions(dir / c.real, fs::perms(0600));
        }
        for (const auto& [link, target] : c.links) {
            std::string to = target;
            if (to.rfind("<dir>", 0) == 0) to = dir.path().string() + to.substr(5);
            fs::create_symlink(to, dir / link);
        }
        ASSERT_TRUE(save_document_file(dir / c.saved_through, sample_document("new")));
        for (const auto& link : c.links) EXPECT_TRUE(fs::is_symlink(dir / link.first)) << link.first;
        expect_same_document(sample_document("new"), load_document_file(dir / c.real).value());
        expect_same_document(sample_document("new"), load_document_file(dir / c.saved_through).value());
        if (existed) {
            EXPECT_EQ(fs::status(dir / c.real).permissions(), fs::perms(0600));
        }
        // No temporary file is left anywhere.
        for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
            EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

// Files that merely share a name with what a save writes beside the document are not touched:
// "<document>.tmp" and its log name belong to someone else.
TEST(DocumentStore, FileSaveLeavesUnrelatedFilesAlone) {
    ScratchDir dir;
    const auto path = dir / "doc.vrld";
    ASSERT_TRUE(save_document_file(path, sample_document("old")));
    const Bytes theirs = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};
    for (const char* name : {"doc.vrld.tmp", "doc.vrld.tmp.wal", "doc.vrld.tmp.tmp"}) write_file(dir / name, theirs);

    ASSERT_TRUE(save_document_file(path, sample_document("new")));
    expect_same_document(sample_document("new"), load_document_file(path).value());
    for (const char* name : {"doc.vrld.tmp", "doc.vrld.tmp.wal", "doc.vrld.tmp.tmp"}) EXPECT_EQ(file_bytes(dir / name), theirs) << name;
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"doc.vrld", "doc.vrld.tmp", "doc.vrld.tmp.tmp", "doc.vrld.tmp.wal"}));
}

// A FIFO, folder or device under the target's log name (or as the target itself) fails a save
// and a load at once, and the save leaves no temporary file behind.
TEST(DocumentStore, SpecialFilesBesideTheDocumentFailSaveAndLoadAtOnce) {
    namespace fs = std::filesystem;
    for (const bool log : {true, false}) {
        for (const char* kind : {"fifo", "folder", "device"}) {
            SCOPED_TRACE(std::string(kind) + (log ? " log" : " target"));
            ScratchDir dir;
            const auto path = dir / "doc.vrld";
            const auto special = log ? fs::path(path.string() + ".wal") : path;
            if (log) {
                ASSERT_TRUE(save_document_file(path, sample_document("old")));
            }
            const Bytes before = log ? file_bytes(path) : Bytes();
            if (std::string(kind) == "fifo") {
                ASSERT_EQ(::mkfifo(special.c_str(), 0600), 0);
            } else if (std::string(kind) == "folder") {
                fs::create_directory(special);
            } else {
                fs::create_symlink("/dev/null", special);
            }
            Status saved;
            Result<Document> loaded = Failure(Error(ErrorCode::Ok, "not run"));
            tivra::testing::run_releasing_fifo(special.string(), [&] {
                saved = save_document_file(path, sample_document("new"));
                loaded = load_document_file(path);
            });
            const std::string expected = log ? "WAL is not a regular file: " + special.string()
                                             : "Not a regular file: " + path.string();
            ASSERT_FALSE(saved);
            // Saved or loaded through the link: the file it leads to is named.
            const std::string named =
                !log && std::string(kind) == "device" ? "Not a regular file: /dev/null" : expected;
            EXPECT_EQ(saved.error().message, log ? "Failed to save " + path.string() + ": " + named : named);
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().message, named);
            if (log) {
                EXPECT_EQ(file_bytes(path), before);
            }
            const std::vector<std::string> left =
                log ? std::vector<std::string>{"doc.vrld", "doc.vrld.wal"} : std::vector<std::string>{"doc.vrld"};
            EXPECT_EQ(names_in(dir.path()), left);
        }
    }
}

}  // namespace
}  // namespace tivra
