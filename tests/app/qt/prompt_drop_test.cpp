// Files dropped on the window and the editor, and images pasted with Ctrl+V in the prompt
// panel, through real Qt events under the offscreen platform. The prompt ports are faked,
// so workers are queued, never run.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QLineEdit>
#include <QMimeData>
#include <QTest>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/globals.h"
#include "app/prompt/commands.h"
#include "app/prompt/panel.h"
#include "app/qt/editor_widget.h"
#include "app/qt/main_window.h"
#include "app/qt/prompt_panel_widget.h"
#include "app_fixture.h"

namespace tivra {
namespace {

class PromptDropTest : public ::testing::Test {
protected:
    void SetUp() override {
        window_ = std::make_unique<MainWindow>();
        window_->show();
    }
    void TearDown() override {
        window_.reset();
        QGuiApplication::clipboard()->clear();
    }

    std::string file_of(const std::string& name, const std::string& bytes) const {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Drags `mime` onto `target` at its centre and drops it there, as the drag system
    // does (the drop goes to the widget that accepted the drag); true when both the drag
    // and the drop were accepted.
    static bool drop(QWidget* target, QMimeData* mime) {
        const QPoint centre(target->width() / 2, target->height() / 2);
        QDragEnterEvent enter(centre, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        if (!enter.isAccepted()) return false;
        QDropEvent event(QPointF(centre), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
        return event.isAccepted();
    }
    static QMimeData* files(const std::vector<std::string>& paths) {
        auto* mime = new QMimeData;
        QList<QUrl> urls;
        for (const std::string& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p));
        mime->setUrls(urls);
        mime->setText(urls.front().toString());  // file managers add the URL as text too
        return mime;
    }

    FakePorts ports_;
    TempProgramFolder folder_;
    const std::filesystem::path& dir_ = folder_.path();
    std::unique_ptr<MainWindow> window_;
};

TEST_F(PromptDropTest, FirstDroppedTextFileIsLoadedAndAnImageDescribed) {
    const std::string text = file_of("메모.txt", "hello");
    const std::string image = file_of("shot.png", "png");
    std::unique_ptr<QMimeData> three(files({text, image, image}));
    ASSERT_TRUE(drop(window_.get(), three.get()));
    EXPECT_TRUE(g_panel_visible);
    EXPECT_EQ(g_cmd_history.back(), "load " + text);
    EXPECT_EQ(ports_.workers.pending(), 0u);

    // On the editor and on the panel's input, which take no drops themselves, the window
    // handles it; the file's URL is not typed into the input.
    std::unique_ptr<QMimeData> one(files({image}));
    ASSERT_TRUE(drop(window_->editor(), one.get()));
    EXPECT_EQ(g_cmd_history.back(), "image " + image);
    EXPECT_EQ(ports_.workers.pending(), 1u);
    ports_.workers.run_all();

    auto* input = window_->prompt_panel()->findChild<QLineEdit*>();
    ASSERT_NE(input, nullptr);
    const size_t recorded = g_cmd_history.size();
    std::unique_ptr<QMimeData> again(files({text}));
    ASSERT_TRUE(drop(input, again.get()));
    EXPECT_EQ(g_cmd_history.size(), recorded + 1);
    EXPECT_EQ(g_cmd_history.back(), "load " + text);
    EXPECT_TRUE(input->text().isEmpty());
}

TEST_F(PromptDropTest, CtrlVInThePanelDescribesAPastedBitmapOrImageFile) {
    show_prompt_panel(*window_);
    ASSERT_NE(window_->prompt_panel(), nullptr);
    auto* input = window_->prompt_panel()->findChild<QLineEdit*>();
    ASSERT_NE(input, nullptr);
    input->setFocus();

    // Text on the clipboard is the input's own paste.
    QGuiApplication::clipboard()->setText(QStringLiteral("plain words"));
    QTest::keyClick(input, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(input->text(), QStringLiteral("plain words"));
    EXPECT_EQ(ports_.workers.pending(), 0u);
    input->clear();

    // A bitmap is written beside the program and described.
    QImage image(3, 2, QImage::Format_ARGB32);
    image.fill(QColor(10, 20, 30));
    QGuiApplication::clipboard()->setImage(image);
    QTest::keyClick(input, Qt::Key_V, Qt::ControlModifier);
    const std::string bmp = (dir_ / "logs" / "clipboard_image.bmp").string();
    ASSERT_FALSE(g_cmd_history.empty());
    EXPECT_EQ(g_cmd_history.back(), "image " + bmp);
    EXPECT_EQ(ports_.workers.pending(), 1u);
    std::ifstream in(bmp, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(written.size(), 14u + 40u + 3u * 2u * 4u);
    EXPECT_EQ(written.substr(0, 2), "BM");
    EXPECT_EQ(static_cast<uint8_t>(written[10]), 54);  // pixels right after the header
    ports_.workers.run_all();

    // A copied image file is described where it is.
    const std::string copied = file_of("copied.webp", "webp");
    auto* mime = new QMimeData;
    mime->setUrls({QUrl::fromLocalFile(QString::fromStdString(copied))});
    QGuiApplication::clipboard()->setMimeData(mime);
    QTest::keyClick(input, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(g_cmd_history.back(), "image " + copied);
    EXPECT_EQ(g_document.plain_text(), "\n") << "nothing reached the document";
}

}  // namespace
}  // namespace tivra
