#include "document/document_store.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <string_view>

#include "core/btree.h"
#include "core/bytes.h"
#include "core/text.h"

namespace tivra {

namespace {

bool is_not_found(const Error& e) {
    return e.is(ErrorCode::NotFound);
}

// Writes a record whether or not its key exists. The insert comes first: a save goes into a
// fresh store, where the key is almost never present, and a refused insert ("Key already
// exists") leaves the tree unchanged, so the result is that of a lookup followed by an update
// or an insert, for one descent instead of two.
Status upsert(BTree& tree, const std::vector<uint8_t>& key, const std::vector<uint8_t>& value) {
    Status inserted = tree.insert(ByteSpan(key), ByteSpan(value));
    if (inserted || !inserted.error().is(ErrorCode::AlreadyExists)) return inserted;
    return tree.update(ByteSpan(key), ByteSpan(value));
}

// A record whose key cannot belong to the tree being read: another tree's records stand where
// this tree's should (its root overwritten by another tree's page, say). Passing over them would
// read such a tree as an empty one, and the next save would store it so.
Result<bool> foreign_record(Database& db) {
    return Failure(corruption_error(db.file().path(), "Corrupted tree (foreign record)"));
}

// The ids the save gives the document's sections: their own while they ascend strictly in
// document order, else 1, 2, 3 ... (two sections with one id would share their records).
std::vector<uint32_t> section_ids_for_save(const Document& doc) {
    std::vector<uint32_t> ids(doc.section_count());
    bool ascending = true;
    for (size_t i = 0; i < ids.size(); ++i) {
        ids[i] = doc.section_at(i).id;
        if (i > 0 && ids[i] <= ids[i - 1]) ascending = false;
    }
    if (!ascending)
        for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint32_t>(i + 1);
    return ids;
}

// The size of the first record piece of `text`: all of it when it fits one record, else the
// last character boundary within the limit (the limit itself in malformed text without one).
size_t first_piece_size(std::string_view text) {
    if (text.size() <= kMaxRunRecordText) return text.size();
    const size_t end = utf8_floor_boundary(text, kMaxRunRecordText);
    return end == 0 ? kMaxRunRecordText : end;
}

// Cuts a run's text into pieces that each fit one run record, at character boundaries.
// An empty text is one empty piece, so an empty run is kept.
std::vector<std::string_view> run_pieces(const std::string& text) {
    std::vector<std::string_view> pieces;
    std::string_view rest(text);
    do {
        const size_t size = first_piece_size(rest);
        pieces.push_back(rest.substr(0, size));
        rest.remove_prefix(size);
    } while (!rest.empty());
    return pieces;
}

// Puts back together, while loading, the runs that a save cut into several records: a run
// record continues the paragraph's last run when it has that run's style and the save would
// have cut exactly there, i.e. the last record was as full as `first_piece_size` makes a
// piece and this one is not empty. Adjacent runs that share a style but were separate runs
// stay separate unless the first one happens to end exactly where a cut would fall; joining
// those keeps the text and merely makes them one run.
class RunJoiner {
public:
    // Starts a new paragraph: the next record begins a run of its own.
    void reset() { last_piece_ = std::string::npos; }

    void add(std::vector<Run>& runs, Run record) {
        if (last_piece_ != std::string::npos && !runs.empty() && !record.text.empty() &&
            runs.back().style_id == record.style_id && continues(runs.back().text, record.text)) {
            last_piece_ = runs.back().text.size();
            runs.back().text += record.text;
            return;
        }
        last_piece_ = 0;
        runs.push_back(std::move(record));
    }

private:
    // Whether `text`'s last piece (from `last_piece_`) followed by `next` would be cut at
    // exactly the end of that piece.
    bool continues(const std::string& text, const std::string& next) const {
        const std::string_view piece = std::string_view(text).substr(last_piece_);
        if (piece.size() + next.size() <= kMaxRunRecordText) return false;
        // The cut depends only on the bytes around the limit: the piece and a character's
        // worth of what follows.
        std::string around(piece);
        around.append(next, 0, std::min<size_t>(next.size(), 4));
        if (around.size() <= kMaxRunRecordText) return false;
        return first_piece_size(around) == piece.size();
    }

    size_t last_piece_ = std::string::npos;  // start of the last run's last piece; npos: no run yet
};

std::string decimal(uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    return std::string(buf, end);
}

}  // namespace

Result<std::unique_ptr<DocumentStore>> DocumentStore::create(const std::filesystem::path& path,
                                                             FileSystem& fs, const DatabaseCreate& how) {
    auto db = Database::create(path, false, fs, how);
    if (!db) return Failure(db.error());
    return std::unique_ptr<DocumentStore>(new DocumentStore(std::move(*db)));
}

Result<std::unique_ptr<DocumentStore>> DocumentStore::open(const std::filesystem::path& path,
                                                           FileSystem& fs) {
    auto db = Database::open(path, false, fs);
    if (!db) return Failure(db.error());
    return std::unique_ptr<DocumentStore>(new DocumentStore(std::move(*db)));
}

Status DocumentStore::commit() {
    return db->flush();
}

Status DocumentStore::save_document(const Document& doc) {
    BTree& content = *db->content_tree();
    BTree& styles = *db->style_tree();
    BTree& structure = *db->structure_tree();

    auto meta = encode_document_meta(doc.metadata());
    if (!meta) return Failure(meta.error());
    if (Status s = upsert(content, make_meta_key(), *meta); !s) return s;

    for (const CharStyle& style : doc.char_styles()) {
        auto value = encode_char_style(style);
        if (!value) return Failure(value.error());
        if (Status s = upsert(styles, make_style_key('C', style.id), *value); !s) return s;
    }
    for (const ParaStyle& style : doc.para_styles()) {
        auto value = encode_para_style(style);
        if (!value) return Failure(value.error());
        if (Status s = upsert(styles, make_style_key('P', style.id), *value); !s) return s;
    }
    for (const PageStyle& style : doc.page_styles()) {
        auto value = encode_page_style(style);
        if (!value) return Failure(value.error());
        if (Status s = upsert(styles, make_style_key('G', style.id), *value); !s) return s;
    }

    const std::vector<uint32_t> section_ids = section_ids_for_save(doc);
    for (size_t i = 0; i < doc.section_count(); ++i) {
        const Section& section = doc.section_at(i);
        const uint32_t sid = section_ids[i];
        if (Status s = upsert(content, make_section_key(sid), encode_section(section.page_style_id)); !s)
            return s;
        uint32_t pid = 0;
        for (const Paragraph& paragraph : section.paragraphs) {
            ++pid;
            auto value = encode_paragraph(paragraph);
            if (!value) return Failure(value.error());
            if (Status s = upsert(content, make_paragraph_key(sid, pid), *value); !s) return s;
            uint32_t record = 0;
            for (const Run& run : paragraph.runs) {
                for (std::string_view piece : run_pieces(run.text)) {
                    const auto key = make_run_key(sid, pid, ++record);
                    if (Status s = upsert(content, key, encode_run(run.style_id, piece)); !s) return s;
                }
            }
        }
    }

    for (size_t i = 0; i < doc.section_count(); ++i) {
        uint32_t pid = 0;
        for (const Paragraph& paragraph : doc.section_at(i).paragraphs) {
            auto value = encode_structure_entry(paragraph);
            if (!value) return Failure(value.error());
            const auto key = make_structure_key(static_cast<uint8_t>(paragraph.type), section_ids[i], ++pid);
            if (Status s = upsert(structure, key, *value); !s) return s;
        }
    }

    return commit();
}

Result<Document> DocumentStore::load_document() {
    Document doc;

    Status styles = db->style_tree()->scan([&](ByteSpan key, ByteSpan v) -> Result<bool> {
        if (!is_style_key(key)) return foreign_record(*db);
        switch (key.data[0]) {
            case 'C':
                doc.add_char_style(decode_char_style(v.data, v.size));
                break;
            case 'G':
                doc.add_page_style(decode_page_style(v.data, v.size));
                break;
            case 'P':
                doc.add_para_style(decode_para_style(v.data, v.size));
                break;
        }
        return true;
    });
    if (!styles) return Failure(styles.error());

    // The current section and paragraph, as indexes; a record joins them only when its key
    // names them, so orphans of damaged content are skipped.
    constexpr size_t kNone = std::numeric_limits<size_t>::max();
    size_t section = kNone;
    size_t paragraph = kNone;
    uint64_t highest_section_id = 0;
    bool any_section = false;
    RunJoiner joiner;
    // The metadata record sorts after every content key, so the scan passes it last: it is taken
    // there, never looked up again through the inner pages (a damaged page on the way to it would
    // cost the title, and the next save would store the defaults), and it is the key that ends
    // every sound content tree. Missing or not decodable, it leaves the defaults.
    const std::vector<uint8_t> meta_key = make_meta_key();
    Status content = db->content_tree()->scan([&](ByteSpan raw_key, ByteSpan v) -> Result<bool> {
        if (!is_content_key(raw_key)) return foreign_record(*db);
        if (raw_key.size != kContentKeySize) {  // the metadata key
            doc.metadata() = decode_document_meta(v.data, v.size);
            return true;
        }
        const ContentKey key = decode_content_key(raw_key.data);
        if (key.paragraph == 0 && key.run == 0) {
            Section* added = doc.add_section();
            added->id = key.section;
            if (auto page_style = decode_section(v.data, v.size)) added->page_style_id = *page_style;
            section = doc.section_count() - 1;
            paragraph = kNone;
            highest_section_id = std::max<uint64_t>(highest_section_id, key.section);
            any_section = true;
        } else if (key.run == 0) {
            if (section == kNone || doc.section_at(section).id != key.section) return true;
            Paragraph p;
            p.section_id = key.section;
            p.id = key.paragraph;
            decode_paragraph(v.data, v.size, p);
            auto& list = doc.section_at(section).paragraphs;
            list.push_back(std::move(p));
            paragraph = list.size() - 1;
            joiner.reset();
        } else {
            if (section == kNone || paragraph == kNone) return true;
            Paragraph& p = doc.section_at(section).paragraphs[paragraph];
            if (p.section_id != key.section || p.id != key.paragraph) return true;
            joiner.add(p.runs, decode_run(v.data, v.size));
        }
        return true;
    }, ByteSpan(meta_key));
    if (!content) return Failure(content.error());

    // Sections carry their stored ids; the next new section must come after all of them.
    if (any_section && highest_section_id < std::numeric_limits<uint32_t>::max() &&
        doc.next_section_id() <= highest_section_id)
        doc.set_next_section_id(static_cast<uint32_t>(highest_section_id + 1));
    return doc;
}

Status DocumentStore::put_embedding(uint64_t id, const std::vector<float>& vector) {
    return upsert(*db->embedding_tree(), make_id_key(id), encode_embedding(vector));
}

Status DocumentStore::put_embeddings(const std::vector<std::pair<uint64_t, std::vector<float>>>& list) {
    for (const auto& [id, vector] : list)
        if (Status s = put_embedding(id, vector); !s) return s;
    return commit();
}

Result<std::vector<float>> DocumentStore::get_embedding(uint64_t id) {
    auto value = db->embedding_tree()->get(ByteSpan(make_id_key(id)));
    if (!value) {
        // Only an absent key is an absence; a page that cannot be read keeps its own error.
        if (is_not_found(value.error())) return Failure(Error{ErrorCode::NotFound, "Embedding not found"});
        return Failure(value.error());
    }
    return decode_embedding(value->data(), value->size());
}

Result<std::vector<std::pair<uint64_t, std::vector<float>>>> DocumentStore::load_embeddings() {
    std::vector<std::pair<uint64_t, std::vector<float>>> out;
    Status s = db->embedding_tree()->scan([&](ByteSpan key, ByteSpan value) -> Result<bool> {
        if (!is_id_key(key)) return foreign_record(*db);
        out.emplace_back(decode_id_key(key.data, key.size), decode_embedding(value.data, value.size));
        return true;
    });
    if (!s) return Failure(s.error());
    return out;
}

Status DocumentStore::log_event(const DocumentEvent& event) {
    auto value = encode_event(event);
    if (!value) return Failure(value.error());
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
    const auto key = make_id_key(static_cast<uint64_t>(now));
    return db->event_tree()->insert(ByteSpan(key), ByteSpan(*value));
}

Result<std::vector<std::pair<std::string, DocumentEvent>>> DocumentStore::read_events(size_t max) {
    std::vector<std::pair<std::string, DocumentEvent>> out;
    if (max == 0) return out;
    Status s = db->event_tree()->scan([&](ByteSpan key, ByteSpan value) -> Result<bool> {
        if (!is_id_key(key)) return foreign_record(*db);
        auto event = decode_event(value.data, value.size);
        if (event) out.emplace_back(decimal(decode_id_key(key.data, key.size)), std::move(*event));
        return out.size() < max;
    });
    if (!s) return Failure(s.error());
    return out;
}

}  // namespace tivra
