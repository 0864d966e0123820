// Documents saved to and loaded from ".vrld" files through the document store: one store
// per command, closed when the command ends, so no database stays open in between. The file the
// window shows is held (FileHold) from the load that read it or the save that wrote it.
#pragma once

#include "app/document_files.h"
#include "platform/file_system.h"

namespace tivra {

class StoreDocumentFiles : public DocumentFiles {
public:
    explicit StoreDocumentFiles(FileSystem& fs = posix_file_system()) : fs_(fs) {}

    Status save(const std::string& path, const Document& doc, FileStep& failed_step,
                const TargetCheck& check_target = {}, std::unique_ptr<KnownFile>* written = nullptr) override;
    Result<Document> load(const std::string& path, FileStep& failed_step,
                          std::unique_ptr<KnownFile>* read = nullptr) override;
    std::string file_named(const std::string& path) override;

private:
    FileSystem& fs_;
};

}  // namespace tivra
