#include "document/document_store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <random>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "core/btree.h"
#include "core/bytes.h"
#include "core/file.h"
#include "core/text.h"
#include "core/wal.h"

namespace tivra {

namespace {

Status fail(ErrorCode code, std::string message) {
    return Failure(Error{code, std::move(message)});
}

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

// Visits the entries of `tree` in key order from `start` while `visit(key, value)` returns
// true; the views are valid during the call only. Every leaf is entered once in a sound tree; a
// leaf chain that leads back to a leaf already visited, or that ends before the tree's last leaf
// (a cut link), fails with Corrupted: a load must not take the leaves before the damage for the
// whole document.
//
// Where the tree's last leaf cannot be found (a damaged page on its rightmost path), the chain's
// end counts only when the walk ended on `last_key`, a record every sound tree of this kind holds
// as its greatest key; without one (`last_key` null), or when the walk ended elsewhere, the walk
// fails with Corrupted "Corrupted tree": a chain cut short then looks just like a whole one.
template <typename Visit>
Status walk(BTree& tree, Result<BTreeCursor> start, Visit&& visit,
            const std::vector<uint8_t>* last_key = nullptr) {
    if (!start) return Failure(start.error());
    BTreeCursor cursor = *start;
    std::unordered_set<uint64_t> leaves;
    if (cursor.valid()) leaves.insert(cursor.page_id);
    uint64_t last_visited = 0;
    bool ended_on_last_key = false;
    while (cursor.valid()) {
        auto leaf = cursor.rest_of_leaf();
        if (!leaf) return Failure(leaf.error());
        for (const auto& [key, value] : leaf->entries)
            if (!visit(key, value)) return Status();
        if (leaf->past_end) return fail(ErrorCode::NotFound, "Cursor past end");
        if (!leaf->entries.empty()) {
            const ByteSpan key = leaf->entries.back().first;
            ended_on_last_key = last_key != nullptr && compare_bytes(key, ByteSpan(*last_key)) == 0;
        }
        last_visited = cursor.page_id;
        cursor = BTreeCursor(cursor.cache, leaf->next_leaf, 0);
        if (cursor.valid() && !leaves.insert(cursor.page_id).second)
            return fail(ErrorCode::Corrupted, "Corrupted tree (cycle)");
    }
    if (last_visited == 0) return Status();
    auto last = tree.last_leaf();
    if (last) {
        if (*last != last_visited) return fail(ErrorCode::Corrupted, "Corrupted tree (leaf chain cut)");
        return Status();
    }
    if (ended_on_last_key) return Status();
    // A read that failed for another reason than damage (an I/O error) is reported as it is.
    if (!last.error().is(ErrorCode::Corrupted)) return Failure(last.error());
    return fail(ErrorCode::Corrupted, "Corrupted tree (the end of the leaf chain cannot be checked: " +
                                          last.error().message + ")");
}

// A cursor at the first key not below `key`; the end cursor for an empty tree.
Result<BTreeCursor> seek_or_end(BTree& tree, const std::vector<uint8_t>& key) {
    auto cursor = tree.seek(ByteSpan(key));
    if (!cursor && is_not_found(cursor.error())) return tree.end();
    return cursor;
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

    Status styles = walk(*db->style_tree(), db->style_tree()->first(), [&](ByteSpan key, ByteSpan v) {
        if (key.size < 2 || key.data[1] != ':') return true;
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
            default:
                break;
        }
        return true;
    });
    if (!styles) return Failure(styles.error());

    // The current section and paragraph, as indexes; a record joins them only when its key
    // names them, so orphans of damaged or foreign content are skipped.
    constexpr size_t kNone = std::numeric_limits<size_t>::max();
    size_t section = kNone;
    size_t paragraph = kNone;
    uint64_t highest_section_id = 0;
    bool any_section = false;
    RunJoiner joiner;
    // The metadata record sorts after every content key, so the walk passes it last: it is taken
    // there, never looked up again through the inner pages (a damaged page on the way to it would
    // cost the title, and the next save would store the defaults). Missing or not decodable, it
    // leaves the defaults.
    const std::vector<uint8_t> meta_key = make_meta_key();
    BTree& contents = *db->content_tree();
    Status content = walk(contents, contents.first(), [&](ByteSpan raw_key, ByteSpan v) {
        if (raw_key.size != kContentKeySize) {
            if (compare_bytes(raw_key, ByteSpan(meta_key)) == 0)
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
    }, &meta_key);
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
    const std::vector<uint8_t> last(8, 0xFF);
    Status s = walk(*db->embedding_tree(), seek_or_end(*db->embedding_tree(), std::vector<uint8_t>(8, 0)),
                    [&](ByteSpan key, ByteSpan value) {
                        if (std::lexicographical_compare(last.begin(), last.end(), key.begin(), key.end()))
                            return false;
                        out.emplace_back(decode_id_key(key.data, key.size),
                                         decode_embedding(value.data, value.size));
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
    Status s = walk(*db->event_tree(), db->event_tree()->first(), [&](ByteSpan key, ByteSpan value) {
        auto event = decode_event(value.data, value.size);
        if (event) out.emplace_back(decimal(decode_id_key(key.data, key.size)), std::move(*event));
        return out.size() < max;
    });
    if (!s) return Failure(s.error());
    return out;
}

// --- whole-file save and load ---

namespace {

// The longest name of a folder entry (NAME_MAX of the file systems in use).
constexpr size_t kMaxFileName = 255;
// A temporary's name is "." + stem + "." + 8 lowercase hex digits + this mark: hidden, and
// carrying the program's name, so that no user's file takes that form by accident. Only names
// of that form are ever removed as leftovers.
constexpr std::string_view kTemporaryMark = ".quorvel-save";
constexpr size_t kTemporaryTagDigits = 8;
constexpr size_t kTemporaryExtra = 1 + 1 + kTemporaryTagDigits + kTemporaryMark.size();
constexpr size_t kLogSuffix = 4;  // ".wal"

std::string error_text(int err) {
    return std::generic_category().message(err);
}

std::string hex8(uint32_t v) {
    static_assert(kTemporaryTagDigits * 4 == 32, "one hex digit per four bits of the value");
    char buf[kTemporaryTagDigits];
    for (size_t i = kTemporaryTagDigits; i-- > 0; v >>= 4) buf[i] = kHexLower[v & 15];
    return std::string(buf, sizeof buf);
}

// The part of the name of a temporary of the document `name` (a file name, no folder) that
// stands between the leading "." and ".<hex>.quorvel-save". It is the name itself while the
// temporary's own log name still fits a folder entry (up to 228 bytes). A longer name is cut at
// a character boundary and followed by a hash of the whole name, so that every name whose log
// name fits can be saved, and the temporaries of two long names that merely begin alike are
// told apart.
std::string temporary_stem(const std::string& name) {
    constexpr size_t room = kMaxFileName - kLogSuffix - kTemporaryExtra;
    if (name.size() <= room) return name;
    uint32_t hash = 2166136261u;  // FNV-1a
    for (const char c : name) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    size_t cut = utf8_floor_boundary(name, room - 9);
    if (cut == 0) cut = room - 9;
    return name.substr(0, cut) + "." + hex8(hash);
}

std::string temporary_name(const std::string& stem, uint32_t tag) {
    return "." + stem + "." + hex8(tag) + std::string(kTemporaryMark);
}

// Whether `entry` (a file name) is named as a temporary of the document whose stem is `stem`:
// ".", the stem, ".", 8 lowercase hex digits, ".quorvel-save".
bool is_temporary_name(std::string_view entry, const std::string& stem) {
    if (entry.size() != stem.size() + kTemporaryExtra || !entry.starts_with('.') ||
        entry.substr(1, stem.size()) != stem || entry[1 + stem.size()] != '.' ||
        !entry.ends_with(kTemporaryMark))
        return false;
    const std::string_view tag = entry.substr(2 + stem.size(), kTemporaryTagDigits);
    return std::all_of(tag.begin(), tag.end(),
                       [](char c) { return std::string_view(kHexLower).find(c) != std::string_view::npos; });
}

// The sector the file systems in use write in one piece: a crash leaves each sector of a page
// either as it was or as it was written.
constexpr size_t kSectorSize = 512;

// The first `size` bytes (at most one page) of the file open as `handle`, and its length; false
// when they cannot be read.
bool read_start(FileSystem& fs, int handle, std::array<uint8_t, kPageSize>& start, uint64_t& size) {
    const int64_t length = fs.size(handle);
    if (length < 0) return false;
    size = static_cast<uint64_t>(length);
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(size, kPageSize));
    return read_fully(fs, handle, start.data(), wanted, 0) == static_cast<int64_t>(wanted);
}

// Whether `page` holds a file header as this engine writes one: magic, version, page size, the
// page count that is written once as 1, and the reserved fields at zero. Its stamp is not asked
// for: a crash while a save rewrites its temporary's header may leave sectors of two headers
// (the committed log beside it holds the whole one), and these fields alone already tell this
// engine's database from any other file.
bool is_engine_header(const std::array<uint8_t, kPageSize>& page) {
    FileHeader header;
    header.deserialize(page.data());
    return header.is_valid() && header.version == kFileVersion && header.page_count == 1 &&
           header.reserved1 == 0 && header.reserved2 == 0 && header.reserved3 == 0;
}

// Whether the first `size` bytes of `page` are what a new database file can hold before its
// first sync: nothing, or whole sectors each of which is zero (allocated, not yet written) or
// the same sector of the header `Database::create` writes.
bool is_unwritten_database(const std::array<uint8_t, kPageSize>& page, uint64_t size) {
    if (size > kPageSize || size % kSectorSize != 0) return false;
    std::array<uint8_t, kPageSize> fresh{};
    FileHeader header;
    header.init_defaults();
    header.serialize(fresh.data());
    for (size_t at = 0; at < size; at += kSectorSize) {
        const auto sector = page.begin() + static_cast<std::ptrdiff_t>(at);
        const auto end = sector + kSectorSize;
        const bool zero = std::all_of(sector, end, [](uint8_t b) { return b == 0; });
        if (!zero && !std::equal(sector, end, fresh.begin() + static_cast<std::ptrdiff_t>(at))) return false;
    }
    return true;
}

// Whether the file open as `handle` is a database as a save writes its temporary: empty or not
// yet written (see is_unwritten_database), or beginning with a header of this engine. A file of
// any other content (text that begins with "VRLD", or with zeros) is someone else's.
bool is_save_database(FileSystem& fs, int handle) {
    std::array<uint8_t, kPageSize> start{};
    uint64_t size = 0;
    if (!read_start(fs, handle, start, size)) return false;
    return (size >= kPageSize && is_engine_header(start)) || is_unwritten_database(start, size);
}

// Whether the file open as `handle` is a log as the engine writes one: empty (created, nothing
// written yet), or beginning with a log header ("WLOG", a count and a committed byte of 0 or 1)
// and no longer than the entries the count announces. Beside a temporary that is itself being
// removed (`with_database`), also a log whose header never reached the disk: a crash before the
// log's first sync can keep entry sectors written after the header and lose the header's.
bool is_engine_log(FileSystem& fs, int handle, bool with_database) {
    std::array<uint8_t, kPageSize> start{};
    uint64_t size = 0;
    if (!read_start(fs, handle, start, size)) return false;
    if (size == 0) return true;
    if (size < kWalHeaderSize) return false;
    if (std::equal(start.begin(), start.begin() + 4, "WLOG") && start[8] <= 1)
        return size <= kWalHeaderSize + uint64_t{load_u32(start.data() + 4)} * kWalEntrySize;
    return with_database && size > kWalHeaderSize &&
           std::all_of(start.begin(), start.begin() + kWalHeaderSize, [](uint8_t b) { return b == 0; });
}

// Opens a leftover for reading only when it is a regular file and no link.
int open_leftover(FileSystem& fs, const std::string& path) {
    return fs.open(path, FileSystem::OpenOptions{.write = false, .no_follow = true});
}

// Removes a log of a temporary when it is a regular file (no link) that is a log the engine
// writes (see is_engine_log; `with_database`: its temporary has just been removed).
bool remove_temporary_log(FileSystem& fs, const std::string& log, bool with_database) {
    const int handle = open_leftover(fs, log);
    if (handle < 0) return false;
    const bool ours = is_engine_log(fs, handle, with_database);
    fs.close(handle);
    return ours && fs.remove(log) == 0;
}

// Removes what interrupted earlier saves of `target` left beside it: its temporaries and
// their logs, and only those. A file goes only when it is named as this document's temporaries
// are (hidden and marked as this program's: a name a user's file does not take), is a regular
// file (no link), holds what a save writes there (a database with this engine's header or one
// not yet written; for a log, a log in the engine's form or an empty file), and no process holds
// it: a save holds its temporary's lock from its creation until the rename, and the lock is
// taken here before anything is removed. A log goes with its temporary, or alone when its
// temporary is gone. Everything that cannot be told for certain stays; failures here never stop
// the save.
void remove_leftovers(FileSystem& fs, const std::filesystem::path& target) {
    std::vector<std::string> names;
    if (fs.list_dir(parent_dir(target), names) != 0) return;
    const std::string stem = temporary_stem(target.filename().string());
    std::unordered_set<std::string> temporaries;
    std::vector<std::string> logs;
    for (const std::string& name : names) {
        if (is_temporary_name(name, stem)) {
            temporaries.insert(name);
        } else if (name.ends_with(".wal") &&
                   is_temporary_name(std::string_view(name).substr(0, name.size() - kLogSuffix), stem)) {
            logs.push_back(name);
        }
    }
    const std::filesystem::path folder = target.parent_path();
    bool removed = false;
    for (const std::string& name : temporaries) {
        const std::string tmp = (folder / name).string();
        const int handle = open_leftover(fs, tmp);
        if (handle < 0) continue;
        if (fs.lock_exclusive(handle) == 0 && is_save_database(fs, handle) && fs.remove(tmp) == 0) {
            removed = true;
            const std::string log = Wal::log_path(tmp).string();
            if (fs.exists(log)) removed = remove_temporary_log(fs, log, true) || removed;
        }
        fs.close(handle);
    }
    for (const std::string& name : logs) {
        if (temporaries.count(name.substr(0, name.size() - kLogSuffix)) != 0) continue;
        removed = remove_temporary_log(fs, (folder / name).string(), false) || removed;
    }
    if (removed) (void)fs.sync_dir(parent_dir(target));
}

// A failure met with the temporary, told about the document: "<what> <document>: <reason>",
// without the temporary's name, which means nothing to the user.
Error about_document(const char* what, const Error& error, const std::filesystem::path& document,
                     const std::filesystem::path& tmp) {
    std::string reason = error.message;
    for (const std::string& name : {Wal::log_path(tmp).string(), tmp.string()}) {
        for (size_t at; (at = reason.find(": " + name)) != std::string::npos;)
            reason.erase(at, name.size() + 2);
    }
    return Error(error.code, std::string(what) + " " + document.string() + ": " + reason);
}

struct Temporary {
    std::filesystem::path path;
    std::unique_ptr<DocumentStore> store;
};

// Creates beside `target` a new database under a name no other file has, nor its log name
// ("<name>.wal", which the database would remove), so that a save never overwrites an unrelated
// file. The database creates the file and locks it on one descriptor, so that no other save's
// cleanup can take it, and no link swapped in under its name is ever followed. A file that will
// replace an existing one is created readable by its owner only: the target's own permissions
// are given to it once the save holds it.
Result<Temporary> create_temporary(FileSystem& fs, const std::filesystem::path& target,
                                   const std::filesystem::path& document, bool replaces) {
    const std::string stem = temporary_stem(target.filename().string());
    const DatabaseCreate how{.new_file = true, .permissions = replaces ? 0600u : 0644u};
    std::random_device rng;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path tmp = target.parent_path() / temporary_name(stem, rng());
        if (fs.exists(Wal::log_path(tmp).native())) continue;
        auto store = DocumentStore::create(tmp, fs, how);
        if (store) return Temporary{tmp, std::move(*store)};
        // Taken by another file, or by another process before this one held it.
        if (store.error().is(ErrorCode::AlreadyExists)) continue;
        Error reason = store.error();
        const std::string lead = "Failed to open file: " + tmp.string() + ": ";
        if (reason.message.starts_with(lead)) reason.message.erase(0, lead.size());
        return Failure(about_document("Failed to open file:", reason, document, tmp));
    }
    return Failure(Error(ErrorCode::IoError, "Failed to open file: " + document.string() +
                                                 ": no free name for a temporary file"));
}

void remove_temporary(FileSystem& fs, const std::filesystem::path& tmp) {
    fs.remove(tmp.native());
    fs.remove(Wal::log_path(tmp).native());
    fs.sync_dir(parent_dir(tmp));
}

// Gives the temporary (open as `handle`) what the user set on the file it replaces. A file
// system that refuses the change does not stop the save: the temporary then keeps the owner-only
// mode it was created with, unless that would give more than the old file allowed (an old file
// its owner may only read, say), which fails the save rather than widen what the user set.
Status keep_ownership(FileSystem& fs, int handle, const FileSystem::Ownership& old,
                      const std::filesystem::path& document) {
    const int refused = fs.set_ownership_of(handle, old);
    if (refused == 0) return Status();
    FileSystem::Ownership now;
    if (fs.ownership_of(handle, now) == 0 && (now.mode & ~old.mode & 07777) == 0) return Status();
    return fail(ErrorCode::IoError, "Failed to save " + document.string() +
                                        ": the permissions of the file it replaces cannot be kept (" +
                                        error_text(refused) + ")");
}

// Makes the target ready to be replaced. An existing target is locked, so that a file another
// process holds is not replaced, and the committed logs of interrupted writes are brought into
// the old file and removed: the one under the target's own name and, saved through a link, one
// that an earlier writer left under the link's name. Left in place, either would be replayed
// over the new file at its next open. A log that cannot be replayed fails the save and stays,
// so that its content is not lost with it; the failure names the document ("Failed to save
// <document>: Corrupted log"). A new target has no content such a log could belong to: a
// committed log under those names is removed.
Status prepare_target(FileSystem& fs, const std::filesystem::path& target,
                      const std::vector<std::filesystem::path>& names, File& lock,
                      const std::filesystem::path& document) {
    if (!fs.exists(target.native())) {
        for (const auto& name : names) {
            auto found = Wal::find_committed_wal(name, fs);
            if (!found) return Failure(found.error());
            const std::string log = Wal::log_path(name).string();
            if (*found && fs.remove(log) != 0)
                return fail(ErrorCode::IoError, "Cannot remove stale log: " + log);
        }
        return Status();
    }
    // The file locked is the one under the name its logs were found for: a link swapped in
    // since is not followed.
    if (Status s = lock.open(target, FileOpenMode{.follow_link = false}); !s) return s;
    // Both logs are judged before either is applied: a refused save leaves them as they were.
    if (Status s = Wal::apply_and_remove(names, lock); !s)
        return fail(s.error().code, "Failed to save " + document.string() + ": " + s.error().message);
    return Status();
}

}  // namespace

Status save_document_file(const std::filesystem::path& path, const Document& doc, FileSystem& fs,
                          SaveStep* failed_step) {
    if (failed_step) *failed_step = SaveStep::Create;
    // Through a symbolic link the file it leads to is replaced; the link stays a link.
    const std::filesystem::path target(fs.resolve_links(path.native()));
    if (target.empty()) return fail(ErrorCode::IoError, "Failed to open file: " + path.string());
    FileSystem::Ownership ownership;
    const int stat_error = fs.ownership(target.native(), ownership);
    // A FIFO, device or folder is never replaced, and nothing is written beside it.
    if (stat_error == kNotRegularFile)
        return fail(ErrorCode::IoError, "Not a regular file: " + target.string());
    if (stat_error != 0 && stat_error != ENOENT)
        return fail(ErrorCode::IoError, "Failed to open file: " + target.string());
    const bool replaces = stat_error == 0;
    // Nor beside a FIFO, device or folder under a log name the file will be opened with (its
    // own, and the link's that an earlier writer may have used): the next open would fail.
    const std::vector<std::filesystem::path> log_names = Wal::log_names(path, target);
    for (const auto& name : log_names) {
        auto log = Wal::find_committed_wal(name, fs);
        if (!log) return Failure(log.error());
    }

    remove_leftovers(fs, target);
    auto created = create_temporary(fs, target, path, replaces);
    if (!created) return Failure(created.error());
    const std::filesystem::path tmp = created->path;
    std::unique_ptr<DocumentStore>& store = created->store;
    // From here until the rename the open store holds the temporary's lock, so that no later
    // save takes it for a leftover.
    if (failed_step) *failed_step = SaveStep::Write;
    const int handle = store->database().file().handle();
    Status s;
    // The new file gets what the user set on the old one before its data is synced, so that the
    // two reach the disk together.
    if (replaces) s = keep_ownership(fs, handle, ownership, path);
    if (s) {
        s = store->save_document(doc);
        if (!s) s = Failure(about_document("Failed to save", s.error(), path, tmp));
    }
    // Writes by a process without privilege clear the set-user-id and set-group-id bits: those
    // are given once more now that the data is written.
    if (s && replaces && (ownership.mode & 06000) != 0) s = keep_ownership(fs, handle, ownership, path);
    if (s) {
        s = store->database().file().flush();
        if (!s) s = Failure(about_document("Failed to save", s.error(), path, tmp));
    }
    File lock(fs);
    if (s) s = prepare_target(fs, target, log_names, lock, path);
    // The rename moves whatever the name holds: only the file written here may take the
    // target's place. This is the last step before the rename, so that the time the target
    // takes to lock and to replay its logs leaves no gap after it.
    if (s && !fs.same_file(handle, tmp.native())) {
        s = fail(ErrorCode::IoError, "Failed to save " + path.string() +
                                         ": its temporary file was removed or replaced by another process");
    }
    if (s) {
        if (const int err = fs.rename(tmp.native(), target.native()); err != 0)
            s = fail(ErrorCode::IoError,
                     "Failed to replace file: " + target.string() + ": " + error_text(err));
    }
    if (!s) {
        // A name that leads elsewhere now is not this save's to remove.
        const bool own_name = fs.same_file(handle, tmp.native());
        store.reset();
        if (own_name) remove_temporary(fs, tmp);
        return s;
    }
    store.reset();
    lock.close();
    // The new file is in place but its folder entry may not yet be durable: the caller is told,
    // so that a save reported as done always survives a crash.
    if (fs.sync_dir(parent_dir(target)) != 0)
        return fail(ErrorCode::IoError, "Failed to sync folder: " + parent_dir(target));
    return Status();
}

Result<Document> load_document_file(const std::filesystem::path& path, FileSystem& fs) {
    auto store = DocumentStore::open(path, fs);
    if (!store) return Failure(store.error());
    return (*store)->load_document();
}

}  // namespace tivra
