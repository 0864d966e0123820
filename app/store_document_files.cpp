#include "app/store_document_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "core/file.h"

#include "document/document_save.h"
#include "document/document_store.h"
#include "platform/file_system.h"

namespace tivra {
namespace {

// The failures of creating or locking a database file; any other failure happened while
// the document was being written or committed.
bool is_open_failure(const Error& error) {
    const std::string_view message = error.message;
    return message.starts_with("Failed to open file: ") ||
           message.starts_with("File is already locked by another process: ");
}

}  // namespace

Status StoreDocumentFiles::save(const std::string& path, const Document& doc, FileStep& failed_step,
                                const TargetCheck& check_target) {
    // Written beside the target and renamed over it: a failed save leaves the old file whole.
    Status saved = save_document_file(std::filesystem::path(path), doc, posix_file_system(), nullptr, check_target);
    if (!saved) failed_step = is_open_failure(saved.error()) ? FileStep::Open : FileStep::Transfer;
    return saved;
}

Result<Document> StoreDocumentFiles::load(const std::string& path, FileStep& failed_step) {
    auto store = DocumentStore::open(std::filesystem::path(path));
    if (!store) {
        failed_step = FileStep::Open;
        return Failure(store.error());
    }
    failed_step = FileStep::Transfer;
    return (*store)->load_document();
}

std::string StoreDocumentFiles::file_named(const std::string& path) {
    std::string file = posix_file_system().resolve_links(path);
    return file.empty() ? path : file;
}

Result<std::optional<FileIdentity>> StoreDocumentFiles::identity(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int err = errno;
        if (err == ENOENT) return std::optional<FileIdentity>();
        return Failure(Error(ErrorCode::IoError, file_named(path) + ": " + reason_text(err)));
    }
    const int64_t modified_ns = static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
    return std::optional<FileIdentity>(FileIdentity{static_cast<uint64_t>(info.st_dev),
                                                    static_cast<uint64_t>(info.st_ino),
                                                    static_cast<uint64_t>(info.st_size), modified_ns});
}

}  // namespace tivra
