// Documents saved to and loaded from ".vrld" files through the document store: one store
// per command, closed when the command ends, so no database stays open in between.
#pragma once

#include "app/document_files.h"

namespace tivra {

class StoreDocumentFiles : public DocumentFiles {
public:
    Status save(const std::string& path, const Document& doc, FileStep& failed_step,
                const TargetCheck& check_target = {}) override;
    Result<Document> load(const std::string& path, FileStep& failed_step) override;
    std::string file_named(const std::string& path) override;
    Result<std::optional<FileIdentity>> identity(const std::string& path) override;
};

}  // namespace tivra
