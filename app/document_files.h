// The port through which the file commands save and load whole documents. The program
// uses the document store (one store per command, closed when the command ends); tests
// pass fakes that fail at a chosen step.
#pragma once

#include <string>

#include "core/result.h"
#include "document/model.h"

namespace tivra {

// Which step of a save or load failed: the file could not be created or opened at all,
// or the document could not be written to it or read from it.
enum class FileStep { Open, Transfer };

class DocumentFiles {
public:
    virtual ~DocumentFiles() = default;

    // Writes `doc` as the whole content of the file at `path`. On failure `failed_step`
    // tells which step failed.
    virtual Status save(const std::string& path, const Document& doc, FileStep& failed_step) = 0;

    // Reads the document from the file at `path`.
    virtual Result<Document> load(const std::string& path, FileStep& failed_step) = 0;

    // The file that `path` names: the one a symbolic link there leads to (the file the errors
    // of `load` name), else `path` itself.
    virtual std::string file_named(const std::string& path) { return path; }
};

}  // namespace tivra
