// The folder a benchmark writes its files in.
#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace tivra {

// A new, empty folder under the system's temporary folder, named `prefix` and a random number,
// so that runs side by side do not share files.
inline std::filesystem::path make_bench_dir(const std::string& prefix) {
    auto dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(std::random_device{}()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace tivra
