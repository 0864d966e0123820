// Atomic whole-file replacement for small settings files.
#pragma once

#include <string>
#include <string_view>

namespace tivra::platform {

// Replaces the file at `path` with `data` so that a reader sees either the old or the new
// content, never a mix: the bytes go to a fresh temporary file beside `path` (created with
// `mode`, so a private file is never readable by others, not even briefly), which is synced,
// renamed over `path`, and the folder synced. On failure the old file is untouched, the
// temporary file is removed and false is returned. The folder must exist.
bool write_file_atomically(const std::string& path, std::string_view data, unsigned mode);

}  // namespace tivra::platform
