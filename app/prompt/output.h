// The prompt panel's styled output: a text with light Markdown-like marks turned into runs
// of text, each with its character format. Pure and GUI-free; the panel applies the runs
// to its read-only output as plain text with character formats (never as markup).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tivra {

// One character format: face, size in twentieths of a point, colour and weight.
struct OutputFormat {
    std::string_view face;  // "Malgun Gothic" or "Consolas"
    int size_twips;         // 190 = 9.5 pt
    uint32_t rgb;           // 0xRRGGBB
    bool bold;

    friend bool operator==(const OutputFormat&, const OutputFormat&) = default;
};

// The formats the renderer uses.
namespace output_format {
inline constexpr OutputFormat kHeading1{"Malgun Gothic", 300, 0x001E64, true};
inline constexpr OutputFormat kHeading2{"Malgun Gothic", 260, 0x003278, true};
inline constexpr OutputFormat kHeading3{"Malgun Gothic", 220, 0x00468C, true};
inline constexpr OutputFormat kFence{"Consolas", 160, 0x646464, false};
inline constexpr OutputFormat kCode{"Consolas", 180, 0x006400, false};
inline constexpr OutputFormat kBracketItem{"Consolas", 190, 0x006432, true};
inline constexpr OutputFormat kError{"Consolas", 200, 0xC80000, true};
inline constexpr OutputFormat kTag{"Malgun Gothic", 210, 0x0050A0, true};
inline constexpr OutputFormat kBody{"Malgun Gothic", 190, 0x282828, false};
inline constexpr OutputFormat kBoldSpan{"Malgun Gothic", 190, 0x141414, true};
inline constexpr OutputFormat kLineEnd{"Consolas", 190, 0x282828, false};
inline constexpr OutputFormat kTruncationNote{"Consolas", 190, 0x969696, true};
// The output's own format for plain text: "Consolas" 10 pt, RGB(30, 30, 30).
inline constexpr OutputFormat kPlain{"Consolas", 200, 0x1E1E1E, false};
}  // namespace output_format

struct OutputRun {
    std::u16string text;  // line ends are "\n"
    OutputFormat format;

    friend bool operator==(const OutputRun&, const OutputRun&) = default;
};

// What the output shows after a render: either the whole text unstyled (`plain`, one run
// in the output's own format) or the styled runs in order.
struct RenderedOutput {
    bool plain = false;
    std::vector<OutputRun> runs;
};

inline constexpr size_t kStyledTextLimit = 4000;  // longer texts are shown plain
inline constexpr int kStyledLineLimit = 500;      // lines after these are cut with a note

// Styles `text` (UTF-8; invalid bytes become U+FFFD) line by line: headings, code fences,
// bracket items, errors, tags, bullets, numbered items and bold spans.
RenderedOutput render_output_runs(const std::string& text);

}  // namespace tivra
