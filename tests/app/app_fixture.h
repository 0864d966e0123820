// A fresh session in a temporary program folder (with its "logs" folder) for each test,
// with the prompt ports faked (fake_ports.h) before the session starts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "app/globals.h"
#include "app/session.h"
#include "fake_ports.h"
#include "fake_shell.h"
#include "platform/app_path.h"

namespace tivra {

// A temporary folder with a "logs" folder that stands in for the program's folder while
// it lives.
class TempProgramFolder {
public:
    TempProgramFolder()
        : path_(std::filesystem::temp_directory_path() /
                ("quorvel_app_" + std::to_string(std::random_device{}()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_ / "logs");
        set_app_dir_for_testing(path_.string());
    }
    ~TempProgramFolder() {
        set_app_dir_for_testing("");
        std::filesystem::remove_all(path_);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class AppTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_font_px = 16;
        shell_.panel_view = &ports_.view;
        init_session();
    }

    // The text of paragraph `index` of the first section.
    static std::string para_text(size_t index) {
        return g_document.section_at(0).paragraphs.at(index).plain_text();
    }
    static Position caret() { return g_cursor.caret(); }

    FakePorts ports_;
    TempProgramFolder folder_;
    const std::filesystem::path& dir_ = folder_.path();
    FakeShell shell_;
};

}  // namespace tivra
