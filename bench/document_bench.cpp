// Line breaking, statistics and JSON export against yardsticks measured in the same run.
//
// - Line breaking of a 1 MB Hangul paragraph and of 1 MB of Latin letters without spaces (the
//   fallback path) against a floor pass that only decodes the code points and sums their
//   widths. Goal: at most 3x.
// - Statistics of a 10 MB document of 10,000 paragraphs against copying the document's text
//   (statistics must not copy text, so they should be far below 1x), and the JSON export
//   against the same copy (the export has to touch every byte at least once).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/text.h"
#include "document/layout.h"
#include "document/query.h"

namespace {

using namespace tivra;

constexpr int kMaxWidth = 800;

struct Paragraphs {
    std::string hangul;
    std::vector<int> hangul_widths;
    std::string latin;
    std::vector<int> latin_widths;
};

const Paragraphs& paragraphs() {
    static const Paragraphs p = [] {
        Paragraphs out;
        // Syllables with a space now and then, as in running Korean text.
        for (uint32_t i = 0; out.hangul.size() < (1u << 20); ++i) {
            if (i % 7 == 6) {
                out.hangul += ' ';
            } else {
                utf8_encode(0xAC00 + (i * 37) % 11172, out.hangul);
            }
        }
        for (char32_t cp : utf8_to_codepoints(out.hangul)) out.hangul_widths.push_back(cp == U' ' ? 8 : 16);
        for (size_t i = 0; i < (1u << 20); ++i) out.latin += static_cast<char>('a' + i % 26);
        out.latin_widths.assign(out.latin.size(), 8);
        return out;
    }();
    return p;
}

const Document& big_document() {
    static const Document doc = [] {
        Document d;
        d.metadata().title = "Benchmark";
        const std::string line = "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 text with \"quotes\" and\ttabs. ";
        for (int i = 0; i < 10000; ++i) {
            Paragraph* p = d.add_paragraph(i % 50 == 0 ? StructureType::Heading2 : StructureType::Body, 0);
            std::string text;
            while (text.size() < 1000) text += line;
            p->runs.push_back({0, text.substr(0, 600)});
            p->runs.push_back({1, text.substr(600)});
            if (i % 1000 == 999) d.add_section();
        }
        return d;
    }();
    return doc;
}

// The floor: decode every code point as the breaker does and add up the widths.
int64_t decode_and_sum(const std::string& text, const std::vector<int>& widths) {
    int64_t total = 0;
    size_t i = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        utf8_decode_next(p, end);
        total += i < widths.size() ? widths[i] : 8;
        ++i;
    }
    return total;
}

void BM_FloorHangul(benchmark::State& state) {
    const Paragraphs& p = paragraphs();
    for (auto _ : state) benchmark::DoNotOptimize(decode_and_sum(p.hangul, p.hangul_widths));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.hangul.size()));
}
void BM_BreakHangul(benchmark::State& state) {
    const Paragraphs& p = paragraphs();
    for (auto _ : state) benchmark::DoNotOptimize(break_lines_by_width(p.hangul, p.hangul_widths, kMaxWidth));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.hangul.size()));
}
void BM_FloorLatin(benchmark::State& state) {
    const Paragraphs& p = paragraphs();
    for (auto _ : state) benchmark::DoNotOptimize(decode_and_sum(p.latin, p.latin_widths));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.latin.size()));
}
void BM_BreakLatinNoSpaces(benchmark::State& state) {
    const Paragraphs& p = paragraphs();
    for (auto _ : state) benchmark::DoNotOptimize(break_lines_by_width(p.latin, p.latin_widths, kMaxWidth));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.latin.size()));
}
void BM_CopyDocumentText(benchmark::State& state) {
    const Document& doc = big_document();
    for (auto _ : state) benchmark::DoNotOptimize(doc.plain_text());
}
void BM_Stats(benchmark::State& state) {
    const Document& doc = big_document();
    for (auto _ : state) benchmark::DoNotOptimize(DocumentQuery(doc).stats());
}
void BM_Json(benchmark::State& state) {
    const Document& doc = big_document();
    for (auto _ : state) benchmark::DoNotOptimize(DocumentQuery(doc).to_json());
}

BENCHMARK(BM_FloorHangul)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BreakHangul)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorLatin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BreakLatinNoSpaces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyDocumentText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stats)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Json)->Unit(benchmark::kMillisecond);

// Console output plus the real time per iteration of each benchmark, for the ratios.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                // The fastest repetition: the least disturbed by other work on the machine.
                const double t = run.real_accumulated_time / static_cast<double>(run.iterations);
                auto [it, fresh] = times.emplace(run.run_name.function_name, t);
                if (!fresh && t < it->second) it->second = t;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    // Five repetitions unless asked otherwise; the ratios use the fastest of each.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=5";
    bool given = false;
    for (int i = 1; i < argc; ++i) given |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    if (!given) args.push_back(repetitions.data());
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* name, const char* ours, const char* yardstick, const char* goal) {
        const auto a = reporter.times.find(ours);
        const auto b = reporter.times.find(yardstick);
        if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
        std::printf("%-44s %8.2fx  (%s)\n", name, a->second / b->second, goal);
    };
    std::printf("\nRatios to the yardsticks measured in this run:\n");
    ratio("line breaking, 1 MB Hangul / decode floor", "BM_BreakHangul", "BM_FloorHangul", "goal <= 3x");
    ratio("line breaking, 1 MB Latin no spaces / floor", "BM_BreakLatinNoSpaces", "BM_FloorLatin",
          "goal <= 3x");
    ratio("statistics, 10 MB / copying the text", "BM_Stats", "BM_CopyDocumentText",
          "no copy: well below 1x");
    ratio("JSON export, 10 MB / copying the text", "BM_Json", "BM_CopyDocumentText",
          "one pass over the text");
    benchmark::Shutdown();
    return 0;
}
