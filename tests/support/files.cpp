#include "tests/support/files.h"

#include <fstream>
#include <iterator>

namespace tivra::testing {

std::string read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tivra::testing
