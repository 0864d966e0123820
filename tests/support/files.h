// File helpers for tests.
#pragma once

#include <string>

namespace tivra::testing {

// The whole file as bytes; empty when it cannot be read.
std::string read_file_bytes(const std::string& path);

}  // namespace tivra::testing
