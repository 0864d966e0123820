// Stopping an indexing run at a point a test chooses: while its scan lists a given folder, or
// at a progress report. The worker raises its own stop flag there, so the run ends at its next
// check of the flag, whatever the timing of the threads.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "knowledge/knowledge_index.h"
#include "tests/support/forwarding_file_system.h"

namespace tivra {

struct KnowledgeIndexTestAccess {
    // What stop() does before it waits for the worker; safe on the worker's own thread.
    static void request_stop(KnowledgeIndex& index) { index.stop_requested_.store(true); }
};

namespace testing {

// Lists every folder's names in byte order, so a test knows which entries a scan reaches
// first, and stops `index`'s run when the scan lists `stop_at`.
class StopWhenListing final : public ForwardingFileSystem {
public:
    int list_dir(const std::string& dir, std::vector<std::string>& names) override {
        const int error = ForwardingFileSystem::list_dir(dir, names);
        std::sort(names.begin(), names.end());
        if (index != nullptr && dir == stop_at) KnowledgeIndexTestAccess::request_stop(*index);
        return error;
    }

    KnowledgeIndex* index = nullptr;
    std::string stop_at;
};

// A progress callback that stops `index`'s run at the first report `when` accepts.
inline ProgressCallback stop_when(KnowledgeIndex& index, std::function<bool(const IndexProgress&)> when) {
    return [&index, when = std::move(when)](const IndexProgress& p) {
        if (when(p)) KnowledgeIndexTestAccess::request_stop(index);
    };
}

}  // namespace testing
}  // namespace tivra
