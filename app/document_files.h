// The port through which the file commands save and load whole documents. The program
// uses the document store (one store per command, closed when the command ends); tests
// pass fakes that fail at a chosen step.
#pragma once

#include <memory>
#include <string>

#include "core/file.h"
#include "core/result.h"
#include "document/document_save.h"
#include "document/model.h"

namespace tivra {

// Which step of a save or load failed: the file could not be created or opened at all,
// or the document could not be written to it or read from it.
enum class FileStep { Open, Transfer };

// The file the window shows, known by the file itself (a FileHold in the program): Save writes
// over it, and over no other file and no later state of it, without asking.
class KnownFile {
public:
    struct Look;
    virtual ~KnownFile() = default;

    // What the name `path` (links followed) holds now, told against this file: see FileHold::look.
    virtual Result<Look> look(const std::string& path) = 0;
};

struct KnownFile::Look {
    NameHolds holds = NameHolds::Nothing;
    // The file found under the name when it is changed or another (empty when it is no regular
    // file).
    std::unique_ptr<KnownFile> found;
};

class DocumentFiles {
public:
    virtual ~DocumentFiles() = default;

    // Writes `doc` as the whole content of the file at `path`. On failure `failed_step`
    // tells which step failed. `check_target`, when given, runs while the file under `path`
    // is locked, before anything is written over it; its failure ends the save. `written`, when
    // given, is handed the file written once it has the name, also when the save then failed
    // (the folder's sync).
    virtual Status save(const std::string& path, const Document& doc, FileStep& failed_step,
                        const TargetCheck& check_target = {},
                        std::unique_ptr<KnownFile>* written = nullptr) = 0;

    // Reads the document from the file at `path`; `read`, when given, is handed the file read.
    virtual Result<Document> load(const std::string& path, FileStep& failed_step,
                                  std::unique_ptr<KnownFile>* read = nullptr) = 0;

    // The file that `path` names: the one a symbolic link there leads to (the file the errors
    // of `load` name), else `path` itself.
    virtual std::string file_named(const std::string& path) { return path; }
};

}  // namespace tivra
