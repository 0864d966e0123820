// A fresh session in a temporary program folder (with its "logs" folder) for each test,
// with the prompt ports faked (fake_ports.h) before the session starts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <random>
#include <string>

#include "app/globals.h"
#include "app/window/session.h"
#include "core/text.h"
#include "platform/app_path.h"
#include "tests/app/fake_ports.h"
#include "tests/app/fake_shell.h"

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

// Replaces the first paragraph's runs and adds paragraphs after it, one run of character
// style 1 per text.
inline void set_paragraph_texts(std::initializer_list<const char*> texts) {
    bool first = true;
    for (const char* text : texts) {
        Paragraph* para = first ? &g_document.section_at(0).paragraphs[0]
                                : g_document.add_paragraph(StructureType::Body, 1);
        para->runs = {tivra::Run{1, text}};
        first = false;
    }
}

// Whether every run of the document holds valid UTF-8.
inline bool all_runs_valid_utf8() {
    for (size_t s = 0; s < g_document.section_count(); ++s) {
        for (const Paragraph& para : g_document.section_at(s).paragraphs) {
            for (const tivra::Run& run : para.runs) {
                if (!utf8_is_valid(run.text)) return false;
            }
        }
    }
    return true;
}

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
