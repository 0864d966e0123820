#include "exports/library_state.h"

namespace tivra::library {

// Defined together, in the order of construction; unloading destroys them in reverse: the
// providers, then the index (which stops and joins its worker), then the open databases
// (each closed with a final flush).
std::map<uint64_t, std::unique_ptr<Database>> g_db_handles;
KnowledgeIndex g_knowledge_index;
AIProviderManager g_ai_manager;

constinit uint64_t g_next_db_handle = 1;
constinit std::mutex g_db_mutex;
constinit std::mutex g_ai_mutex;
constinit std::mutex g_index_mutex;

}  // namespace tivra::library
