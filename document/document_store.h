// `DocumentStore`: a whole `Document` mapped onto a ".vrld" database file and back, with two
// side stores in the same file: embedding vectors under 64-bit ids and timestamped events.
//
// The store owns one open database (and so the file's exclusive lock) for its whole life and
// keeps no other state: every operation reads or writes the database's trees directly. The
// record layouts are in store_records.h.
//
// Saving writes into a store that holds no earlier document (as `create` gives): records are
// written and overwritten, never removed. What a save writes:
// - every paragraph under the ids 1, 2, 3 ... of its place in its section, so that a load gives
//   the paragraphs back in document order whatever ids editing gave them;
// - section ids unchanged when they ascend strictly in document order (always so for documents
//   this system builds), else renumbered 1, 2, 3 ..., so that no two sections share records;
// - a run longer than one record can hold as several consecutive run records, cut at character
//   boundaries; a load joins those pieces into one run again, so that the paragraph comes back
//   with the same runs and the same text byte for byte.
//
// Whole-file saves and loads, as the program makes them, are in document_save.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/database.h"
#include "core/result.h"
#include "document/model.h"
#include "document/store_records.h"
#include "platform/file_system.h"

namespace tivra {

// The most text one run record holds: the entry limit less the 12-byte key and the 4-byte
// style id.
inline constexpr size_t kMaxRunRecordText = 4040;

class DocumentStore {
public:
    // Creates a new database file at path (an existing file of that name is emptied, unless
    // `how` asks for a new file only: see Database::create).
    static Result<std::unique_ptr<DocumentStore>> create(const std::filesystem::path& path,
                                                         FileSystem& fs = posix_file_system(),
                                                         const DatabaseCreate& how = {});
    // Opens an existing database file, replaying a committed write-ahead log first.
    static Result<std::unique_ptr<DocumentStore>> open(const std::filesystem::path& path,
                                                       FileSystem& fs = posix_file_system());

    // Writes metadata, styles, content and the structure index, then commits. The first
    // failure ends the save and is returned; nothing after it is written or committed.
    Status save_document(const Document& doc);
    // Rebuilds a document. Styles are renumbered 1, 2, 3 ... per kind in stored order; records
    // whose section or paragraph record is missing are skipped; a record whose key cannot belong
    // to its tree (store_records.h) fails with Corrupted, and so do a tree whose leaf chain runs
    // in a circle or ends early (BTree::scan) and a page the load reads that cannot be read. A
    // metadata record that is missing or does not decode leaves the default metadata.
    Result<Document> load_document();
    // Writes every changed page through the write-ahead log, then the header.
    Status commit();

    Status put_embedding(uint64_t id, const std::vector<float>& vector);
    // put_embedding for each pair in order, then commit; the first failure is returned at once.
    Status put_embeddings(const std::vector<std::pair<uint64_t, std::vector<float>>>& list);
    // Code 3 "Embedding not found" when no vector has that id; a page on the way to it that
    // cannot be read gives that page's error.
    Result<std::vector<float>> get_embedding(uint64_t id);
    // Every vector in ascending id. An empty tree gives an empty list; a damaged or unreadable
    // tree, or a key that is not an id, gives its error rather than a silently shorter list.
    Result<std::vector<std::pair<uint64_t, std::vector<float>>>> load_embeddings();

    // Inserts the event under the monotonic clock's reading in nanoseconds; no commit.
    Status log_event(const DocumentEvent& event);
    // At most `max` events in key order, each with the decimal text of its clock reading.
    // Values shorter than 13 bytes are skipped and do not count; a key that is not a clock
    // reading (8 bytes) fails with Corrupted, as a damaged tree does.
    Result<std::vector<std::pair<std::string, DocumentEvent>>> read_events(size_t max);

    Database& database() { return *db; }

private:
    explicit DocumentStore(std::unique_ptr<Database> database) : db(std::move(database)) {}

    std::unique_ptr<Database> db;
};

}  // namespace tivra
