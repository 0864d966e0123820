// Bounded reads of whole files for the text extractors.
//
// Only regular files are read: a directory, a FIFO or a device named by a caller (or
// swapped in for a file between a folder scan and the read) is refused without
// blocking, because the descriptor is opened non-blocking and checked before any read.
#pragma once

#include <cstddef>
#include <string>

namespace tivra {

// Reads the first min(file size, max_bytes) bytes of the regular file at `path` (UTF-8,
// passed to the system unchanged) into `out`. A file that shrinks while it is read gives
// what could be read. False, with `out` empty, when the file cannot be opened or is not
// a regular file; `why`, when given, then says why ("Is a directory", "Not a regular file" for a
// FIFO or device, else the system's text for the failed call, e.g. "Permission denied").
bool read_regular_file(const std::string& path, size_t max_bytes, std::string& out,
                       std::string* why = nullptr);

}  // namespace tivra
