// The main window under the offscreen platform with scripted dialogs, in a fresh session
// in a temporary program folder, for the widget tests.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>
#include <memory>

#include "app/globals.h"
#include "app/qt/editor_widget.h"
#include "app/qt/main_window.h"
#include "app_fixture.h"

namespace tivra {

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_font_face = "Malgun Gothic";
        g_font_px = 16;
        window_ = std::make_unique<MainWindow>();
        auto dialogs = std::make_unique<FakeDialogs>();
        dialogs_ = dialogs.get();
        window_->set_dialogs(std::move(dialogs));
        editor_ = window_->editor();
        window_->show();
        editor_->setFocus();
    }
    void TearDown() override { window_.reset(); }

    void use_memory_files() {
        auto files = std::make_unique<MemoryDocumentFiles>();
        files_ = files.get();
        window_->set_document_files(std::move(files));
    }
    void type(const QString& text) {
        QTest::sendKeyEvent(QTest::Press, editor_, Qt::Key_unknown, text, Qt::NoModifier);
    }
    void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(editor_, k, mods); }
    static std::string para_text(size_t index) {
        return g_document.section_at(0).paragraphs.at(index).plain_text();
    }
    QImage render() { return editor_->grab().toImage(); }

    FakePorts ports_;  // before the window: its session start probes through them
    TempProgramFolder folder_;
    const std::filesystem::path& dir_ = folder_.path();
    std::unique_ptr<MainWindow> window_;
    EditorWidget* editor_ = nullptr;
    FakeDialogs* dialogs_ = nullptr;
    MemoryDocumentFiles* files_ = nullptr;
};

}  // namespace tivra
