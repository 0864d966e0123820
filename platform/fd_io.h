// Whole-buffer transfers on a file descriptor: partial reads and writes are continued and
// EINTR is retried, so a caller either moves every byte or learns that it could not. Also
// the folder sync that makes a created, renamed or removed file's name durable.
#pragma once

#include <cstddef>
#include <string>

namespace tivra::platform {

// False when a write fails or writes nothing.
bool write_fully(int fd, const void* data, size_t size);
// False when a read fails or the file ends before `size` bytes.
bool read_fully(int fd, void* out, size_t size);

// The folder holding `path`: "." for a bare name, "/" for a name in the root.
std::string folder_of(const std::string& path);
// Syncs the folder (an empty name means "."), so that the entries created, renamed or
// removed in it survive a crash. 0, or the errno of the failed open or sync.
int sync_folder(const std::string& folder);

}  // namespace tivra::platform
