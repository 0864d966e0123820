/*
 * Keeps the configured providers and an active index under one mutex, and stores them as a
 * line-based key=value file. Each Entry pairs a config with a provider built from it and a flag
 * telling whether its key stayed sealed. Providers are shared, so a caller of active_provider
 * keeps one alive through removal or reload. save copies the entries under the lock, then seals
 * keys and writes outside it; load parses the whole file before swapping it in.
 */
#include "ai/provider_manager.h"

#include <cerrno>
#include <string_view>

#include "ai/json_scan.h"
#include "ai/number_text.h"
#include "core/text.h"
#include "platform/atomic_file.h"
#include "platform/file_read.h"
#include "platform/user_secret.h"

namespace tivra {

namespace {

constexpr std::string_view kSealedPrefix = "DPAPI:";

// A value may not end its line early or hide a second one.
std::string one_line(std::string value) {
    // A name such as "a\nactive=9" stays one line, so on reload it cannot add a key.
    for (char& c : value) {
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    }
    return value;
}

// The plain key, or no value when `stored` is in sealed form but cannot be opened.
std::optional<std::string> open_stored_key(const std::string& stored) {
    // Values without the prefix, empty ones included, are plain keys and come back unchanged.
    if (stored.empty() || stored.compare(0, kSealedPrefix.size(), kSealedPrefix) != 0) return stored;
    const std::string_view hex = std::string_view(stored).substr(kSealedPrefix.size());
    std::string blob;
    blob.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {  // an odd last digit is ignored
        const int high = hex_digit_value(hex[i]);
        const int low = hex_digit_value(hex[i + 1]);
        // A single non-hex digit makes the whole value unreadable instead of yielding part of it.
        if (high < 0 || low < 0) return std::nullopt;
        blob += static_cast<char>(high << 4 | low);
    }
    return platform::user_unprotect(blob);
}

}  // namespace

AIProviderManager::Entry AIProviderManager::make_entry(ProviderConfig config, bool key_still_sealed) {
    Entry entry;
    entry.provider = create_provider(config);
    entry.config = std::move(config);
    entry.key_still_sealed = key_still_sealed;
    return entry;
}

void AIProviderManager::add_provider(ProviderConfig config) {
    // The provider is built before the lock is taken, so construction never holds up other
    // callers.
    Entry entry = make_entry(std::move(config), false);
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
}

void AIProviderManager::remove_provider(size_t index) {
    std::shared_ptr<AIProvider> released;  // dropped after the lock, outside the critical section
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= entries_.size()) return;
    released = std::move(entries_[index].provider);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
    // Clamped only when past the end: with three entries and active 2, removing index 2 leaves
    // active 1. When the list becomes empty, active_ keeps its value.
    if (active_ >= entries_.size() && !entries_.empty()) active_ = entries_.size() - 1;
}

std::shared_ptr<AIProvider> AIProviderManager::active_provider() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty list, or an index load took without checking it, gives nullptr.
    if (active_ >= entries_.size()) return nullptr;
    return entries_[active_].provider;
}

void AIProviderManager::set_active(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < entries_.size()) active_ = index;
}

size_t AIProviderManager::active_index() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

size_t AIProviderManager::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

std::vector<ProviderConfig> AIProviderManager::configs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ProviderConfig> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.config);
    return out;
}

bool AIProviderManager::save(const std::string& path, SaveReport* report) const {
    SaveReport local;
    SaveReport& r = report != nullptr ? *report : local;
    // Reset first, so a reused report never shows an earlier call's results.
    r = SaveReport{};
    std::vector<std::pair<ProviderConfig, bool>> snapshot;
    size_t active = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        active = active_;
        for (const auto& entry : entries_) snapshot.emplace_back(entry.config, entry.key_still_sealed);
    }
    bool every_key_kept = true;
    std::string out =
        "active=" + std::to_string(active) + "\r\ncount=" + std::to_string(snapshot.size()) + "\r\n\r\n";
    for (size_t i = 0; i < snapshot.size(); ++i) {
        const ProviderConfig& c = snapshot[i].first;
        std::string stored_key;
        // A key that load could not open is written back in its stored form, so it is not sealed
        // again.
        if (snapshot[i].second) {
            stored_key = c.api_key;
        } else if (auto sealed =
                       protect_api_key(c.api_key, r.unprotected.empty() ? &r.protect_failure : nullptr)) {
            stored_key = std::move(*sealed);
        } else {
            // The api_key line is then written empty and the file still saved, but save returns
            // false.
            every_key_kept = false;
            r.unprotected.push_back(c.name);
        }
        out += "[provider_" + std::to_string(i) + "]\r\n";
        out += "type=" + std::to_string(c.type) + "\r\n";
        out += "name=" + one_line(c.name) + "\r\n";
        out += "api_key=" + one_line(stored_key) + "\r\n";
        out += "endpoint=" + one_line(c.endpoint) + "\r\n";
        out += "model=" + one_line(c.model) + "\r\n";
        out += "system_prompt=" + one_line(c.system_prompt) + "\r\n";
        // The dot stays a dot whatever the locale, so load reads the value back.
        out += "temperature=" + format_float_g6(c.temperature) + "\r\n";
        out += "max_tokens=" + std::to_string(c.max_tokens) + "\r\n\r\n";
    }
    // Cleared so write_error holds only what this write leaves.
    errno = 0;
    if (!platform::write_file_atomically(path, out, 0600)) {
        r.write_error = errno;
        return false;
    }
    r.written = true;
    return every_key_kept;
}

void AIProviderManager::load(const std::string& path) {
    // One byte past the limit tells a file that is too large from one that just fits.
    std::string content;
    // A failed read or a file over kMaxFileBytes returns with the current entries and active index
    // untouched.
    if (!read_regular_file(path, kMaxFileBytes + 1, content) || content.size() > kMaxFileBytes) return;

    std::vector<Entry> loaded;
    std::optional<size_t> active;
    ProviderConfig pending;
    bool pending_sealed = false;
    bool in_section = false;

    const std::string_view text = content;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;

        // Splits at the first '=', so values may contain '='; unknown keys are ignored and a
        // repeated key overwrites the earlier one.
        const size_t eq = line.find('=');
        if (eq != std::string_view::npos) {
            const std::string_view key = line.substr(0, eq);
            const std::string_view value = line.substr(eq + 1);
            if (key == "active") {
                if (auto n = parse_leading_unsigned(value, SIZE_MAX)) active = static_cast<size_t>(*n);
            } else if (key == "type") {
                if (auto n = parse_leading_unsigned(value, UINT32_MAX))
                    pending.type = static_cast<uint32_t>(*n);
            } else if (key == "name") {
                pending.name = value;
            } else if (key == "endpoint") {
                pending.endpoint = value;
            } else if (key == "model") {
                pending.model = value;
            } else if (key == "system_prompt") {
                pending.system_prompt = value;
            } else if (key == "api_key") {
                const std::string stored(value);
                // A sealed key that cannot be opened is kept as stored and flagged, so save writes
                // it back unchanged.
                const std::optional<std::string> plain = open_stored_key(stored);
                pending.api_key = plain ? *plain : stored;
                pending_sealed = !plain;
            } else if (key == "temperature") {
                if (auto t = parse_leading_float(value)) pending.temperature = *t;
            } else if (key == "max_tokens") {
                if (auto n = parse_leading_unsigned(value, UINT32_MAX))
                    pending.max_tokens = static_cast<uint32_t>(*n);
            }
        } else if (line.front() == '[') {
            // Only the leading '[' is looked at, so section names and their numbers do not matter;
            // each header closes the section before it.
            if (in_section) {
                loaded.push_back(make_entry(std::move(pending), pending_sealed));
                pending = ProviderConfig{};
                pending_sealed = false;
            }
            // A section past the last one taken ends the reading: everything after it belongs
            // to it or to later ones.
            in_section = loaded.size() < kMaxLoadedProviders;
            if (!in_section) break;
        }
    }
    // The last section has no header after it, so it is added here.
    if (in_section) loaded.push_back(make_entry(std::move(pending), pending_sealed));

    std::vector<Entry> replaced;  // released after the lock; workers may still hold their providers
    std::lock_guard<std::mutex> lock(mutex_);
    // The old entries end up in replaced, declared before the lock, so they are destroyed after
    // the mutex is released.
    replaced.swap(entries_);
    entries_ = std::move(loaded);
    // Without an active= line the previous index stays; the value is not checked against the new
    // count.
    if (active) active_ = *active;
}

std::optional<std::string> AIProviderManager::protect_api_key(const std::string& key, std::string* why) {
    // An empty key stays empty instead of being sealed, so it round-trips as an empty api_key
    // line.
    if (key.empty()) return std::string();
    const std::optional<std::string> blob = platform::user_protect(key, why);
    if (!blob) return std::nullopt;
    std::string out(kSealedPrefix);
    out.reserve(kSealedPrefix.size() + blob->size() * 2);
    for (const char byte : *blob) append_hex_byte(out, static_cast<uint8_t>(byte));
    return out;
}

std::string AIProviderManager::unprotect_api_key(const std::string& stored) {
    std::optional<std::string> plain = open_stored_key(stored);
    // Falls back to the stored text when it cannot be opened, as load does.
    return plain ? std::move(*plain) : stored;
}

}  // namespace tivra
