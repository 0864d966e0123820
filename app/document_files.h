// The port through which the file commands save and load whole documents. The program
// uses the document store (one store per command, closed when the command ends); tests
// pass fakes that fail at a chosen step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "document/document_save.h"
#include "document/model.h"

namespace tivra {

// Which step of a save or load failed: the file could not be created or opened at all,
// or the document could not be written to it or read from it.
enum class FileStep { Open, Transfer };

// What tells the file under a name from another file (device and inode) and from itself as it
// was before a change (size and modification time). A save writes a new file and renames it over
// the old one, so a save by another window or program gives the name another inode.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modified_ns = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class DocumentFiles {
public:
    virtual ~DocumentFiles() = default;

    // Writes `doc` as the whole content of the file at `path`. On failure `failed_step`
    // tells which step failed. `check_target`, when given, runs while the file under `path`
    // is locked, before anything is written over it; its failure ends the save.
    virtual Status save(const std::string& path, const Document& doc, FileStep& failed_step,
                        const TargetCheck& check_target = {}) = 0;

    // Reads the document from the file at `path`.
    virtual Result<Document> load(const std::string& path, FileStep& failed_step) = 0;

    // The file that `path` names: the one a symbolic link there leads to (the file the errors
    // of `load` name), else `path` itself.
    virtual std::string file_named(const std::string& path) { return path; }

    // The identity of the file that `path` names (a symbolic link there followed): empty when
    // no file has the name, or a failure naming the file and the reason it could not be looked at.
    virtual Result<std::optional<FileIdentity>> identity(const std::string& path) = 0;
};

}  // namespace tivra
