// File helpers for tests.
#pragma once

#include <string>
#include <string_view>

namespace tivra::testing {

// The whole file as bytes; empty when it cannot be read.
std::string read_file_bytes(const std::string& path);

// A fresh temporary folder, removed with its content by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` inside the folder.
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
    // Writes `content` to path()/name (creating folders on the way) and returns the full path.
    std::string write(std::string_view name, std::string_view content) const;

private:
    std::string path_;
};

}  // namespace tivra::testing
