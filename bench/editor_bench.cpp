// The editor's cost on a 100 KB paragraph of Hangul (offscreen): one full paint with
// the width cache warm and cold, and one keystroke (the edit plus the repaint it
// causes). The yardstick is the floor of any paint: drawing the same visible lines as
// ready-made strings. The keystroke target is under 16 ms (one frame at 60 Hz).
#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <string>

#include "app/editor.h"
#include "app/globals.h"
#include "app/qt/editor_painter.h"
#include "app/qt/main_window.h"
#include "app/window/session.h"

namespace tivra {
namespace {

const QRect kClient(0, 0, 1000, 725);

class NullDialogs : public Dialogs {
public:
    MessageAnswer message_box(const std::string&, const std::string&, MessageIcon, MessageButtons) override {
        return MessageAnswer::Cancel;
    }
    std::optional<std::string> save_document_path() override { return std::nullopt; }
    std::optional<std::string> open_document_path() override { return std::nullopt; }
    std::optional<std::string> open_image_path() override { return std::nullopt; }
    std::optional<FontChoice> choose_font(const FontChoice&) override { return std::nullopt; }
};

class NullShell : public Shell {
public:
    Dialogs& dialogs() override { return dialogs_; }
    void set_title(const std::string&) override {}
    void repaint() override {}
    std::optional<std::string> clipboard_text() override { return std::nullopt; }
    void set_clipboard_text(const std::string&) override {}
    void close_window() override {}
    bool clipboard_has_text() override { return false; }
    std::vector<std::string> clipboard_file_paths() override { return {}; }
    std::optional<std::vector<uint8_t>> clipboard_image_dib() override { return std::nullopt; }
    void create_prompt_panel() override {}
    void destroy_prompt_panel() override {}
    void show_find_replace() override {}

private:
    NullDialogs dialogs_;
};

// A session whose one paragraph holds 100 KB of Hangul syllables, caret in the middle.
void load_hangul_paragraph() {
    init_session();
    std::string text;
    char32_t syllable = 0xAC00;
    while (text.size() < 100 * 1024) {
        const char32_t cp = syllable;
        syllable = syllable >= 0xD7A3 ? 0xAC00 : syllable + 7;
        text += static_cast<char>(0xE0 | (cp >> 12));
        text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (cp & 0x3F));
    }
    g_document.section_at(0).paragraphs[0].runs[0].text = text;
    g_cursor.set(Position{1, 1, 0, static_cast<uint32_t>(text.size() / 2 / 3 * 3)});
}

void BM_Yardstick_DrawVisibleLines(benchmark::State& state) {
    load_hangul_paragraph();
    QImage image(kClient.size(), QImage::Format_RGB32);
    const QFont font = EditorPainter::base_font();
    const QFontMetrics metrics(font);
    // The visible lines as the editor shows them: 31 lines of 59 syllables.
    const QString text = QString::fromStdString(g_document.section_at(0).paragraphs[0].plain_text());
    QStringList lines;
    for (int i = 0; i < 31; ++i) lines << text.mid(i * 59, 59);
    for (auto _ : state) {
        QPainter painter(&image);
        painter.fillRect(kClient, Qt::white);
        painter.setFont(font);
        int y = 10;
        for (const QString& line : lines) {
            painter.drawText(20, y + metrics.ascent(), line);
            y += 22;
        }
    }
}
BENCHMARK(BM_Yardstick_DrawVisibleLines)->Unit(benchmark::kMillisecond);

void BM_PaintWarm(benchmark::State& state) {
    load_hangul_paragraph();
    QImage image(kClient.size(), QImage::Format_RGB32);
    EditorPainter painter;
    {
        QPainter p(&image);
        painter.paint(p, kClient);
    }
    for (auto _ : state) {
        QPainter p(&image);
        painter.paint(p, kClient);
    }
}
BENCHMARK(BM_PaintWarm)->Unit(benchmark::kMillisecond);

void BM_PaintCold(benchmark::State& state) {
    load_hangul_paragraph();
    QImage image(kClient.size(), QImage::Format_RGB32);
    for (auto _ : state) {
        EditorPainter painter;
        QPainter p(&image);
        painter.paint(p, kClient);
    }
}
BENCHMARK(BM_PaintCold)->Unit(benchmark::kMillisecond);

// One typed syllable in the middle of the paragraph and the repaint it causes; the
// undo that keeps the paragraph's size steady is not timed.
void BM_Keystroke(benchmark::State& state) {
    load_hangul_paragraph();
    QImage image(kClient.size(), QImage::Format_RGB32);
    EditorPainter painter;
    NullShell shell;
    {
        QPainter p(&image);
        painter.paint(p, kClient);
    }
    for (auto _ : state) {
        editor_type_text(shell, "한");
        QPainter p(&image);
        painter.paint(p, kClient);
        p.end();
        state.PauseTiming();
        editor_undo(shell);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Keystroke)->Unit(benchmark::kMillisecond);

// Prints each measurement as a ratio to the yardstick and the keystroke against 16 ms.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const double ms = run.GetAdjustedRealTime();  // in the run's unit: milliseconds
            if (run.benchmark_name().find("Yardstick") != std::string::npos) {
                yardstick_ms_ = ms;
                continue;
            }
            if (yardstick_ms_ > 0) {
                std::printf("  %s: %.3f ms, %.1fx the yardstick\n", run.benchmark_name().c_str(), ms,
                            ms / yardstick_ms_);
            }
            if (run.benchmark_name().find("Keystroke") != std::string::npos) {
                std::printf("  keystroke: %.3f ms of the 16 ms budget (%s)\n", ms,
                            ms < 16.0 ? "met" : "MISSED");
            }
        }
    }

private:
    double yardstick_ms_ = 0;
};

}  // namespace
}  // namespace tivra

int main(int argc, char** argv) {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    tivra::install_font_substitutions();
    // Session starts probe the local model server: point it at a closed port.
    tivra::g_local_services.model_server = "http://127.0.0.1:9";
    benchmark::Initialize(&argc, argv);
    tivra::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
