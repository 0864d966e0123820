// Buffered streaming of large files: a reader that opens regular files only, and a writer
// that replaces its target atomically when committed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tivra::platform {

// Opens the regular file at `path` for buffered binary reading, or returns null (missing,
// unreadable, or not a regular file: a FIFO or device is refused without blocking).
// `size` receives the file's size at open time. The caller closes the stream.
std::FILE* open_regular_file_for_reading(const std::string& path, uint64_t& size);

// Writes a file through a sibling temporary file ("<path>.tmp"): `commit` syncs it,
// renames it over `path` and syncs the folder, so a reader sees the old file or the
// complete new one. Destroying the writer without a successful commit removes the
// temporary file and leaves `path` untouched. While one writer for a target is open, a
// second one for the same target is refused (is_open is false and commit fails), so two
// saves never mix their bytes.
class AtomicFileWriter {
public:
    explicit AtomicFileWriter(std::string path);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // False when the temporary file could not be created or another writer holds it.
    bool is_open() const { return file_ != nullptr; }
    // Remembers a failed write; commit then fails.
    void write(const void* data, size_t size);
    bool commit();

private:
    void discard();

    std::string path_;
    std::string temp_path_;
    std::FILE* file_ = nullptr;
    bool failed_ = false;
};

}  // namespace tivra::platform
