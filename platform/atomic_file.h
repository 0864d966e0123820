// Whole-file reads and atomic whole-file replacement for small settings files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tivra::platform {

// Replaces the file at `path` with `data` so that a reader sees either the old or the new
// content, never a mix: the bytes go to a fresh temporary file beside `path` (created with
// `mode`, so a private file is never readable by others, not even briefly), which is synced,
// renamed over `path`, and the folder synced. On failure the old file is untouched, the
// temporary file is removed and false is returned. The folder must exist.
bool write_file_atomically(const std::string& path, std::string_view data, unsigned mode);

// The whole content of a regular file of at most `max_bytes` bytes. No value for a missing
// or unreadable path, a FIFO, device or folder (opened without blocking, so a FIFO cannot
// hang the caller), or a larger file.
std::optional<std::string> read_regular_file(const std::string& path, size_t max_bytes);

}  // namespace tivra::platform
