#include "app/store_document_files.h"

#if __has_include("document/document_store.h")
#include "document/document_store.h"
#include "platform/file_system.h"
#define TIVRA_HAVE_DOCUMENT_STORE 1
#endif

namespace tivra {

#ifdef TIVRA_HAVE_DOCUMENT_STORE

// The document goes to a temporary file that replaces the old one only once it is complete,
// so a failed or interrupted save never destroys the previous version.
Status StoreDocumentFiles::save(const std::string& path, const Document& doc, FileStep& failed_step) {
    SaveStep step = SaveStep::Create;
    Status saved = save_document_file(path, doc, posix_file_system(), &step);
    failed_step = step == SaveStep::Create ? FileStep::Open : FileStep::Transfer;
    return saved;
}

Result<Document> StoreDocumentFiles::load(const std::string& path, FileStep& failed_step) {
    auto store = DocumentStore::open(path);
    if (!store) {
        failed_step = FileStep::Open;
        return Failure(store.error());
    }
    failed_step = FileStep::Transfer;
    return (*store)->load_document();
}

#else

// Built without the document store: no file can be created or opened.
Status StoreDocumentFiles::save(const std::string&, const Document&, FileStep& failed_step) {
    failed_step = FileStep::Open;
    return Failure(Error(ErrorCode::IoError, "Document files are not available in this build"));
}

Result<Document> StoreDocumentFiles::load(const std::string&, FileStep& failed_step) {
    failed_step = FileStep::Open;
    return Failure(Error(ErrorCode::IoError, "Document files are not available in this build"));
}

#endif

}  // namespace tivra
