// Whole-buffer transfers on a file descriptor: partial reads and writes are continued and
// EINTR is retried, so a caller either moves every byte or learns that it could not.
#pragma once

#include <cstddef>

namespace tivra::platform {

// False when a write fails or writes nothing.
bool write_fully(int fd, const void* data, size_t size);
// False when a read fails or the file ends before `size` bytes.
bool read_fully(int fd, void* out, size_t size);

}  // namespace tivra::platform
