#include "app/store_document_files.h"

#include <string_view>
#include <utility>

#include "document/document_save.h"
#include "document/document_store.h"

namespace tivra {
namespace {

// The failures of creating or locking a database file; any other failure happened while
// the document was being written or committed.
bool is_open_failure(const Error& error) {
    const std::string_view message = error.message;
    return message.starts_with("Failed to open file: ") ||
           message.starts_with("File is already locked by another process: ");
}

class HeldFile final : public KnownFile {
public:
    explicit HeldFile(FileHold hold) : hold_(std::move(hold)) {}

    Result<Look> look(const std::string& path) override {
        Result<FileHold::Look> now = hold_.look(path);
        if (!now) return Failure(now.error());
        Look look{now->holds, nullptr};
        if (now->found.held()) look.found = std::make_unique<HeldFile>(std::move(now->found));
        return look;
    }

private:
    FileHold hold_;
};

}  // namespace

Status StoreDocumentFiles::save(const std::string& path, const Document& doc, FileStep& failed_step,
                                const TargetCheck& check_target, std::unique_ptr<KnownFile>* written) {
    // Written beside the target and renamed over it: a failed save leaves the old file whole.
    FileHold hold;
    Status saved = save_document_file(std::filesystem::path(path), doc, fs_, nullptr, check_target,
                                      written ? &hold : nullptr);
    if (written && hold.held()) *written = std::make_unique<HeldFile>(std::move(hold));
    if (!saved) failed_step = is_open_failure(saved.error()) ? FileStep::Open : FileStep::Transfer;
    return saved;
}

Result<Document> StoreDocumentFiles::load(const std::string& path, FileStep& failed_step,
                                          std::unique_ptr<KnownFile>* read) {
    auto store = DocumentStore::open(std::filesystem::path(path), fs_);
    if (!store) {
        failed_step = FileStep::Open;
        return Failure(store.error());
    }
    failed_step = FileStep::Transfer;
    Result<Document> loaded = (*store)->load_document();
    if (!loaded || read == nullptr) return loaded;
    // Held while the store keeps the file locked: the bytes the load read.
    const File& file = (*store)->database().file();
    Result<FileHold> hold = FileHold::of(fs_, file.handle(), file.path().string());
    if (!hold) return Failure(hold.error());
    *read = std::make_unique<HeldFile>(std::move(*hold));
    return loaded;
}

std::string StoreDocumentFiles::file_named(const std::string& path) {
    std::string file = fs_.resolve_links(path);
    return file.empty() ? path : file;
}

}  // namespace tivra
