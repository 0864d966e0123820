// Helpers for tests that call libtivra.so through its C interface only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/text.h"
#include "exports/tivra.h"
#include "tests/support/files.h"

namespace tivra::testing {

// A UTF-16 argument from UTF-8 text.
inline std::u16string u16(const std::string& utf8) {
    return utf8_to_wide(utf8);
}

// The bytes of a string returned by the library, given back through tivra_free_string.
// A NULL result fails the test.
inline std::string take(char* returned) {
    EXPECT_NE(returned, nullptr);
    if (returned == nullptr) return "<null>";
    std::string text(returned);
    tivra_free_string(returned);
    return text;
}

inline const uint8_t* bytes(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}
inline int length(const std::string& s) {
    return static_cast<int>(s.size());
}

// Waits until no indexing run goes on; false after 60 s.
inline bool wait_until_idle() {
    for (int i = 0; i < 1200; ++i) {
        if (tivra_index_running() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Indexes `folder` to completion with the embedding service at `url` after clearing the
// index; the run's phase afterwards.
inline int index_folder(const std::string& folder, const std::string& url) {
    tivra_index_clear();
    const std::u16string root = u16(folder);
    const std::u16string address = u16(url);
    tivra_index_start(root.c_str(), address.c_str());
    EXPECT_TRUE(wait_until_idle());
    int phase = -1;
    tivra_index_progress(&phase, nullptr, nullptr, nullptr);
    return phase;
}

}  // namespace tivra::testing
