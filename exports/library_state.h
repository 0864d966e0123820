// The process-wide objects behind the exports of libtivra.so, and the guard every export
// runs its body in.
//
// Construction happens when the library is loaded, in this order: the handle map, the
// knowledge index, the provider list (all three defined in one translation unit, so the
// order is fixed); destruction at unload runs in reverse. No constructor touches a file,
// the network or a thread. The handle counter and the mutexes are constant-initialised.
//
// Locking, so that callers on several threads cannot free an object under another call:
// - `g_db_mutex` guards the handle map, the counter and every database operation;
// - `g_ai_mutex` guards the provider list (a chat runs outside it on its shared provider);
// - `g_index_mutex` serialises starting, stopping, clearing, loading and saving the index
//   and the one-time building of its keyword graph. Progress, statistics and searches rely
//   on the index's own lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "ai/provider_manager.h"
#include "core/database.h"
#include "knowledge/knowledge_index.h"

namespace tivra::library {

extern std::map<uint64_t, std::unique_ptr<Database>> g_db_handles;
extern uint64_t g_next_db_handle;  // 0 is never handed out; handles are never reused
extern KnowledgeIndex g_knowledge_index;
extern AIProviderManager g_ai_manager;

extern std::mutex g_db_mutex;
extern std::mutex g_ai_mutex;
extern std::mutex g_index_mutex;

// Runs `body` and returns its result, or `failure` when it throws: no exception may leave
// an export.
template <typename R, typename Body>
R guarded(R failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

template <typename Body>
void guarded_void(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace tivra::library
