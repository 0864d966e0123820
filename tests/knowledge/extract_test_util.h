// Extraction test helpers: a scratch folder removed with the fixture, and the committed
// fixture files under tests/fixtures/extract/.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "tests/support/files.h"

namespace tivra::testing {

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        for (int attempt = 0; attempt < 100; ++attempt) {
            path_ = std::filesystem::temp_directory_path() / ("tivra-extract-" + std::to_string(rd()));
            if (std::filesystem::create_directory(path_)) return;
        }
        throw std::runtime_error("no scratch folder");
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // Writes `bytes` to a file of that name and returns its path.
    std::string write(const std::string& name, const std::string& bytes) const {
        std::string p = (path_ / name).string();
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::string path(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::string fixture(const std::string& name) {
    return std::string(TIVRA_FIXTURES) + "/extract/" + name;
}
inline std::string fixture_bytes(const std::string& name) {
    return read_file_bytes(fixture(name));
}

}  // namespace tivra::testing
