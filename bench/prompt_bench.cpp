// The prompt panel: rendering a styled 4000-byte, 500-line text and a 30000-byte plain
// text into the panel's output, each against QTextEdit::setPlainText of the same text;
// and the "stats" and "json" commands on a 10 MB document against the document query
// alone (the panel hidden, so the command's own cost is measured, not the output's).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTextEdit>
#include <cstdio>
#include <map>

#include "app/globals.h"
#include "app/menu_model.h"
#include "app/prompt/commands.h"
#include "app/prompt/output.h"
#include "app/prompt/panel.h"
#include "app/qt/main_window.h"
#include "app/qt/prompt_panel_widget.h"
#include "core/text.h"
#include "document/query.h"

namespace tivra {
namespace {

// 500 lines of 8 bytes: every line rule of the renderer in turn.
std::string styled_text() {
    const char* lines[] = {"# Head1\n", "- item1\n", "1. one1\n", "a **b**\n", "[*] xy1\n",
                           "=== abc\n", "[Error]\n", "```abcd\n", "code 12\n", "```abcd\n"};
    std::string text;
    for (int i = 0; i < 500; ++i) text += lines[i % 10];
    return text;
}

std::string plain_text_30000() {
    std::string text;
    while (text.size() < 30000 - 40) text += "AI reply line with 한국어 text **x**\n";
    return text.substr(0, utf8_floor_boundary(text, 30000));
}

QString qstring(const std::string& utf8) {
    const std::u16string wide = utf8_to_wide(utf8);
    return QString(reinterpret_cast<const QChar*>(wide.data()), static_cast<qsizetype>(wide.size()));
}

MainWindow& window() {
    static MainWindow* w = [] {
        auto* created = new MainWindow;
        created->run_command(kCmdPromptPanel);
        return created;
    }();
    return *w;
}

void render_through_panel(benchmark::State& state, const std::string& text) {
    PromptPanelWidget* panel = window().prompt_panel();
    for (auto _ : state) panel->show_output(render_output_runs(text));
}

void set_plain(benchmark::State& state, const std::string& text) {
    QTextEdit* output = window().prompt_panel()->findChild<QTextEdit*>();
    const QString q = qstring(text);
    for (auto _ : state) output->setPlainText(q);
}

void BM_Yardstick_Styled(benchmark::State& state) { set_plain(state, styled_text()); }
void BM_Styled(benchmark::State& state) { render_through_panel(state, styled_text()); }
void BM_Yardstick_Plain(benchmark::State& state) { set_plain(state, plain_text_30000()); }
void BM_Plain(benchmark::State& state) { render_through_panel(state, plain_text_30000()); }
BENCHMARK(BM_Yardstick_Styled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Styled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Yardstick_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain)->Unit(benchmark::kMillisecond);

// A document of about 10 MB: 20000 paragraphs of 500 bytes, one heading in 50.
void load_large_document() {
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    // The window first: its session start replaces the document.
    window();
    if (g_panel_visible) window().run_command(kCmdPromptPanel);
    g_document = Document();
    const std::string body = [] {
        std::string s;
        while (s.size() < 497) s += "문서 text ";
        return s.substr(0, utf8_floor_boundary(s, 500));
    }();
    for (int i = 0; i < 20000; ++i) {
        Paragraph* p = g_document.add_paragraph(i % 50 == 0 ? StructureType::Heading2 : StructureType::Body, 1);
        p->runs.push_back(tivra::Run{1, body});
    }
}

void run_command(benchmark::State& state, const char16_t* line) {
    load_large_document();
    for (auto _ : state) run_prompt_line(window(), line);
}

void BM_Yardstick_Stats(benchmark::State& state) {
    load_large_document();
    for (auto _ : state) benchmark::DoNotOptimize(DocumentQuery(g_document).stats());
}
void BM_Stats(benchmark::State& state) { run_command(state, u"stats"); }
void BM_Yardstick_Json(benchmark::State& state) {
    load_large_document();
    for (auto _ : state) benchmark::DoNotOptimize(DocumentQuery(g_document).to_json());
}
void BM_Json(benchmark::State& state) { run_command(state, u"json"); }
BENCHMARK(BM_Yardstick_Stats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Yardstick_Json)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Json)->Unit(benchmark::kMillisecond);

// Prints each measurement as a ratio to the yardstick of the same name and its target.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        static const std::map<std::string, double> targets = {{"Styled", 5.0}, {"Plain", 1.5}};
        for (const Run& run : runs) {
            std::string name = run.benchmark_name().substr(3);  // without "BM_"
            const double ms = run.GetAdjustedRealTime();
            if (name.rfind("Yardstick_", 0) == 0) {
                yardsticks_[name.substr(10)] = ms;
                continue;
            }
            auto it = yardsticks_.find(name);
            if (it == yardsticks_.end() || it->second <= 0) continue;
            const double ratio = ms / it->second;
            std::printf("  %s: %.3f ms, %.2fx the yardstick", name.c_str(), ms, ratio);
            if (auto t = targets.find(name); t != targets.end()) {
                std::printf(" (target <= %.1fx: %s)", t->second, ratio <= t->second ? "met" : "MISSED");
            }
            std::printf("\n");
        }
    }

private:
    std::map<std::string, double> yardsticks_;
};

}  // namespace
}  // namespace tivra

int main(int argc, char** argv) {
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Session starts probe the local model server: point it at a closed port.
    tivra::g_local_services.model_server = "http://127.0.0.1:9";
    QApplication app(argc, argv);
    tivra::install_font_substitutions();
    benchmark::Initialize(&argc, argv);
    tivra::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::_Exit(0);  // the window and its session are not torn down
}
