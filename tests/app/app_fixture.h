// A fresh session in a temporary program folder (with its "logs" folder) for each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "app/globals.h"
#include "app/session.h"
#include "fake_shell.h"
#include "platform/app_path.h"

namespace tivra {

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("quorvel_app_" + std::to_string(std::random_device{}()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "logs");
        set_app_dir_for_testing(dir_.string());
        g_font_px = 16;
        init_session();
    }
    void TearDown() override {
        set_app_dir_for_testing("");
        std::filesystem::remove_all(dir_);
    }

    // The text of paragraph `index` of the first section.
    static std::string para_text(size_t index) {
        return g_document.section_at(0).paragraphs.at(index).plain_text();
    }
    static Position caret() { return g_cursor.caret(); }

    std::filesystem::path dir_;
    FakeShell shell_;
};

}  // namespace tivra
