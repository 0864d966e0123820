// Extraction test helpers: the committed fixture files under tests/fixtures/extract/.
#pragma once

#include <string>

#include "tests/support/files.h"

namespace tivra::testing {

inline std::string fixture(const std::string& name) {
    return std::string(TIVRA_FIXTURES) + "/extract/" + name;
}
inline std::string fixture_bytes(const std::string& name) {
    return read_file_bytes(fixture(name));
}

}  // namespace tivra::testing
