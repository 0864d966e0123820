// AIProviderManager: the list of configured AI back-ends, the active entry, and their
// settings file "ai_config.ini" with every API key protected for the current user.
//
// Thread safety: one mutex guards the configurations, the providers and the active index.
// Providers are shared-owned, so a worker that took the active provider keeps it alive
// until it has finished with it, even when the list is changed or reloaded meanwhile;
// `chat` runs outside the lock.
//
// Settings file (UTF-8, CR LF line ends; readers also take LF):
//   active=<n>
//   count=<n>
//   <empty line>
//   then per entry i: [provider_<i>], type=, name=, api_key=, endpoint=, model=,
//   system_prompt=, temperature= (like %g), max_tokens=, and an empty line.
// Keys are stored as "DPAPI:" + uppercase hex of the sealed key (platform/user_secret.h).
// CR, LF and NUL inside a value are written as spaces, so no value can add a line.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai_provider.h"
#include "ai/provider_config.h"

namespace tivra {

class AIProviderManager {
public:
    static constexpr const char* kFileName = "ai_config.ini";
    // A settings file larger than this is not read at all.
    static constexpr size_t kMaxFileBytes = size_t{16} << 20;
    // Entries read from a settings file: the sections after this many, and their lines, are
    // ignored, so that a damaged or planted file costs bounded time and memory.
    static constexpr size_t kMaxLoadedProviders = 256;

    AIProviderManager() = default;
    AIProviderManager(const AIProviderManager&) = delete;
    AIProviderManager& operator=(const AIProviderManager&) = delete;

    // Appends the entry; the active index is not changed.
    void add_provider(ProviderConfig config);
    // Ignores an index past the end. Afterwards an active index past the end moves to the
    // last entry (removing an entry before the active one leaves the index as it is).
    void remove_provider(size_t index);
    // The active provider, shared with the caller; null when the index is past the end.
    std::shared_ptr<AIProvider> active_provider() const;
    // Only an index inside the list is taken.
    void set_active(size_t index);
    size_t active_index() const;
    size_t count() const;
    // A copy, so that it stays valid while other threads change the list.
    std::vector<ProviderConfig> configs() const;

    // What a save did, for telling the user.
    struct SaveReport {
        bool written = false;  // the file was replaced
        int write_error = 0;   // when not written: the errno of the failed write (0 when unknown)
        std::vector<std::string> unprotected;  // names of the providers whose key was not stored
        std::string protect_failure;           // why the first of those keys could not be protected
    };

    // Writes the settings file atomically with mode 0600. False when it cannot be written,
    // or when some key could not be protected: that key is written empty (never in clear),
    // the rest of the file is written, and the key stays in memory. `report`, when given,
    // tells which of these happened.
    bool save(const std::string& path, SaveReport* report = nullptr) const;
    // Replaces the list with the file's entries (at most kMaxLoadedProviders). A file that
    // cannot be read changes nothing; bad numbers are skipped; "active" is taken as written
    // (it may lie past the end, which means no active provider).
    void load(const std::string& path);

    // "" for an empty key, else "DPAPI:" + uppercase hex of the sealed key; no value when
    // the key cannot be sealed, and `why`, when given, then receives the reason.
    static std::optional<std::string> protect_api_key(const std::string& key, std::string* why = nullptr);
    // The plain key. A value without the "DPAPI:" prefix is a plain key and is returned
    // unchanged; a sealed value that cannot be opened (bad hex, another user's key) is
    // returned unchanged too.
    static std::string unprotect_api_key(const std::string& stored);

private:
    struct Entry {
        ProviderConfig config;
        std::shared_ptr<AIProvider> provider;
        // The key could not be opened and `config.api_key` holds its stored text, which
        // is written back exactly as it was so that its owner can still open it.
        bool key_still_sealed = false;
    };

    static Entry make_entry(ProviderConfig config, bool key_still_sealed);

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    size_t active_ = 0;
};

}  // namespace tivra
