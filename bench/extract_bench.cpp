// Text extraction speed: the raw DEFLATE decoder against zlib's inflate on a 50 MB mixed
// corpus (English text, Korean text, random and structured binary), the throughput of
// extracting a DOCX of about 10 MB, against zlib inflating its body part alone, crafted
// archives against a plain read of their bytes, and crafted streams of 48 MiB against
// zlib inflating the same streams (blocks that hold nothing, full code tables, one-bit
// codes, tags of one-letter names), and floods of tags of two-letter names against one of
// a one-letter name. At the 50 MiB limit, any archive of up to 48 MiB is to take less than
// 3 s of CPU time.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "knowledge/extract.h"
#include "knowledge/inflate.h"
#include "platform/file_read.h"
#include "tests/knowledge/deflate_helpers.h"

namespace tivra {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes deflate_raw(const Bytes& data, int level) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, data.size()));
    z.next_in = const_cast<uint8_t*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

size_t zlib_inflate_into(const Bytes& comp, Bytes& out) {
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = const_cast<uint8_t*>(comp.data());
    z.avail_in = static_cast<uInt>(comp.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_FINISH);
    size_t n = z.total_out;
    inflateEnd(&z);
    return n;
}

std::vector<std::string> vocabulary(std::mt19937& rng, bool korean) {
    std::vector<std::string> words;
    for (int i = 0; i < 3000; ++i) {
        std::string w;
        const int len = 2 + static_cast<int>(rng() % 8);
        for (int k = 0; k < len; ++k) {
            if (korean) {
                const char32_t c = 0xAC00 + rng() % 2350;  // the common syllables
                w += static_cast<char>(0xE0 | (c >> 12));
                w += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                w += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                w += static_cast<char>('a' + rng() % 26);
            }
        }
        words.push_back(w);
    }
    return words;
}

// Words drawn with a skewed frequency, as in running text.
std::string running_text(std::mt19937& rng, const std::vector<std::string>& words, size_t bytes) {
    std::string s;
    while (s.size() < bytes) {
        const size_t r = rng() % words.size();
        s += words[(r * r) / words.size()];
        s += (rng() % 12 == 0) ? ".\n" : " ";
    }
    s.resize(bytes);
    return s;
}

struct Corpus {
    Bytes plain;
    Bytes comp;
};

const Corpus& mixed_corpus() {
    static const Corpus corpus = [] {
        std::mt19937 rng(50);
        const auto english = vocabulary(rng, false);
        const auto korean = vocabulary(rng, true);
        Corpus c;
        const size_t segment = 256 * 1024;
        for (int k = 0; c.plain.size() < 50u * 1000 * 1000; ++k) {
            std::string s;
            switch (k % 4) {
                case 0:
                    s = running_text(rng, english, segment);
                    break;
                case 1:
                    s = running_text(rng, korean, segment);
                    break;
                case 2:
                    s.resize(segment / 4);
                    for (char& ch : s) ch = static_cast<char>(rng());
                    break;
                default:
                    for (uint32_t v = static_cast<uint32_t>(rng() % 1000); s.size() < segment;
                         v += rng() % 7) {
                        s.append(reinterpret_cast<const char*>(&v), 4);
                    }
            }
            c.plain.insert(c.plain.end(), s.begin(), s.end());
        }
        c.comp = deflate_raw(c.plain, 6);
        return c;
    }();
    return corpus;
}

void BM_Inflate50MB_ZlibYardstick(benchmark::State& state) {
    const Corpus& c = mixed_corpus();
    Bytes out(c.plain.size());
    for (auto _ : state) benchmark::DoNotOptimize(zlib_inflate_into(c.comp, out));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.plain.size()));
}
BENCHMARK(BM_Inflate50MB_ZlibYardstick)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Inflate50MB_InflateRaw(benchmark::State& state) {
    const Corpus& c = mixed_corpus();
    for (auto _ : state) {
        std::vector<uint8_t> out = inflate_raw(c.comp.data(), c.comp.size(), c.plain.size());
        if (out != c.plain) state.SkipWithError("decoded bytes differ");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.plain.size()));
}
BENCHMARK(BM_Inflate50MB_InflateRaw)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

struct Docx {
    std::string path;
    Bytes body_comp;
    size_t body_size = 0;
};

// A DOCX of about 10 MB whose body holds English and Korean paragraphs.
const Docx& big_docx() {
    static const Docx docx = [] {
        std::mt19937 rng(10);
        const auto english = vocabulary(rng, false);
        const auto korean = vocabulary(rng, true);
        std::string xml = "<?xml version=\"1.0\"?><w:document><w:body>";
        while (xml.size() < 28u * 1000 * 1000) {
            xml += "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>";
            xml += running_text(rng, (rng() % 2) ? english : korean, 40 + rng() % 400);
            xml += " &amp; more</w:t></w:r></w:p>";
        }
        xml += "</w:body></w:document>";
        Docx d;
        d.body_size = xml.size();
        d.body_comp = deflate_raw(Bytes(xml.begin(), xml.end()), 6);
        std::string zip;
        const std::string name = "word/document.xml";
        put32(zip, 0x04034b50);
        put16(zip, 20);
        put16(zip, 0);
        put16(zip, 8);
        put32(zip, 0);
        put32(zip, 0);
        put32(zip, static_cast<uint32_t>(d.body_comp.size()));
        put32(zip, static_cast<uint32_t>(xml.size()));
        put16(zip, static_cast<uint32_t>(name.size()));
        put16(zip, 0);
        zip += name;
        zip.append(d.body_comp.begin(), d.body_comp.end());
        d.path = (std::filesystem::temp_directory_path() / "tivra-extract-bench.docx").string();
        std::ofstream(d.path, std::ios::binary) << zip;
        std::printf("DOCX: %.1f MB on disk, body part %.1f MB\n", zip.size() / 1e6, xml.size() / 1e6);
        return d;
    }();
    return docx;
}

void BM_Docx10MB_ZlibBodyYardstick(benchmark::State& state) {
    const Docx& d = big_docx();
    Bytes out(d.body_size);
    for (auto _ : state) benchmark::DoNotOptimize(zlib_inflate_into(d.body_comp, out));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.body_size));
}
BENCHMARK(BM_Docx10MB_ZlibBodyYardstick)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Docx10MB_ExtractText(benchmark::State& state) {
    const Docx& d = big_docx();
    for (auto _ : state) {
        ExtractResult r = extract_text(d.path, 52428800);
        if (!r.ok) state.SkipWithError("no text");
        benchmark::DoNotOptimize(r.text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.body_size));
}
BENCHMARK(BM_Docx10MB_ExtractText)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Crafted archives whose headers ask for far more work than their size, extracted
// against a plain read of the same file (the read every extraction starts with). Each
// family that grows with the file is given at several sizes, to show how its work grows.
std::string local_header(uint32_t method, uint32_t comp, uint32_t uncomp, const std::string& name) {
    std::string h;
    put32(h, 0x04034b50);
    put16(h, 20);
    put16(h, 0);
    put16(h, method);
    put32(h, 0);
    put32(h, 0);
    put32(h, comp);
    put32(h, uncomp);
    put16(h, static_cast<uint32_t>(name.size()));
    put16(h, 0);
    return h + name;
}

std::string stored_header_run(const std::string& name, size_t bytes) {
    const size_t header = 30 + name.size();
    const size_t count = bytes / header;
    std::string zip;
    for (size_t i = 0; i < count; ++i)
        zip += local_header(0, 0, static_cast<uint32_t>((count - i - 1) * header), name);
    return zip;
}

// `unit` repeated (cut) to `bytes` bytes.
std::string repeat_to(const std::string& unit, size_t bytes) {
    std::string plain;
    while (plain.size() < bytes) plain += unit;
    plain.resize(bytes);
    return plain;
}

// A deflate entry holding `plain`.
std::string deflate_entry(const std::string& name, const std::string& plain) {
    const Bytes comp = deflate_raw(Bytes(plain.begin(), plain.end()), 9);
    std::string entry =
        local_header(8, static_cast<uint32_t>(comp.size()), static_cast<uint32_t>(plain.size()), name);
    entry.append(comp.begin(), comp.end());
    return entry;
}

// `entry` `count` times, or as many times as fill `fill` bytes when count is 0.
std::string entries(const std::string& entry, size_t count, size_t fill = 0) {
    if (count == 0) count = std::max<size_t>(1, fill / entry.size());
    std::string zip;
    for (size_t i = 0; i < count; ++i) zip += entry;
    return zip;
}

// `count` deflate entries named a.xml, each expanding to `bytes` bytes of `unit` repeated,
// or as many as fill `fill` bytes when count is 0.
std::string deflate_run(const std::string& unit, size_t bytes, size_t count, size_t fill = 0) {
    return entries(deflate_entry("a.xml", repeat_to(unit, bytes)), count, fill);
}

// `zip` and a stored part that is not text, to `bytes` bytes in all.
std::string padded_to(std::string zip, size_t bytes) {
    const size_t header = local_header(0, 0, 0, "pad.bin").size();
    if (zip.size() + header >= bytes) return zip;
    const uint32_t pad = static_cast<uint32_t>(bytes - zip.size() - header);
    return zip + local_header(0, pad, pad, "pad.bin") + std::string(pad, 'p');
}

constexpr size_t kLimit = 52428800;
constexpr size_t kMiB = 1u << 20;
// Markup whose every '<' is followed by 'w', the letter that starts WordprocessingML's
// paragraph names: one tag that never ends after an "x", or tags of "<w" repeated, one
// byte of text each. Stripping such markup costs what stripping "<a/>" costs per byte.
const std::string kWordTags = "x<w<w<w<w<w<w<w>";
std::string x_then_tag(size_t bytes) {
    return "x" + repeat_to("<w", bytes - 1);
}
// A text part that keeps the text just short of the limit, so the walk goes on after it.
std::string text_part() {
    return deflate_entry("t.txt", std::string(kLimit - 4096, 'y'));
}

struct CraftedFile {
    const char* name;
    std::function<std::string()> make;
    bool gives_text;
};

const CraftedFile kCrafted[] = {
    // Runs of 35-byte stored headers, each declaring the rest of the file as its data.
    {"stored_xml_1MiB.docx", [] { return stored_header_run("a.xml", kMiB); }, false},
    {"stored_xml_1MiB.hwp", [] { return stored_header_run("a.xml", kMiB); }, false},
    {"stored_txt_4MiB.docx", [] { return stored_header_run("a.txt", 4 * kMiB); }, false},
    // Twenty entries of about 51 KB, each expanding to 50 MiB of NULs, or of markup only
    // ("<a/>" repeated), which strips to nothing.
    {"nul_bombs.docx", [] { return deflate_run(std::string(1, '\0'), kLimit, 20); }, false},
    {"markup_bombs.docx", [] { return deflate_run("<a/>", kLimit, 20); }, false},
    // Small entries, each expanding to 1 MiB of markup only: the archive's size sets the budget.
    {"small_markup_1MiB.docx", [] { return deflate_run("<a/>", kMiB, 0, kMiB); }, false},
    {"small_markup_4MiB.docx", [] { return deflate_run("<a/>", kMiB, 0, 4 * kMiB); }, false},
    {"small_markup_16MiB.docx", [] { return deflate_run("<a/>", kMiB, 0, 16 * kMiB); }, false},
    {"small_markup_48MiB.docx", [] { return deflate_run("<a/>", kMiB, 0, 48 * kMiB); }, false},
    // Parts of 50 MiB of "x" followed by "<w" repeated.
    {"x_then_tag_6MiB.docx", [] { return entries(deflate_entry("a.xml", x_then_tag(kLimit)), 0, 6 * kMiB); },
     true},
    {"x_then_tag_48MiB.docx",
     [] { return entries(deflate_entry("a.xml", x_then_tag(kLimit)), 0, 48 * kMiB); }, true},
    // Parts of 50 MiB of "x<w<w<w<w<w<w<w>".
    {"word_tags_6MiB.docx", [] { return deflate_run(kWordTags, kLimit, 0, 6 * kMiB); }, true},
    {"word_tags_48MiB.docx", [] { return deflate_run(kWordTags, kLimit, 0, 48 * kMiB); }, true},
    // A text part just short of the limit, then parts of such markup.
    {"text_then_word_tags_6MiB.docx",
     [] {
         const std::string text = text_part();
         return text + deflate_run(kWordTags, kLimit, 0, 6 * kMiB - text.size());
     },
     true},
    {"text_then_word_tags_48MiB.docx",
     [] {
         const std::string text = text_part();
         return text + deflate_run(kWordTags, kLimit, 0, 48 * kMiB - text.size());
     },
     true},
    {"text_then_x_then_tag_48MiB.docx",
     [] {
         const std::string text = text_part();
         return text + entries(deflate_entry("a.xml", x_then_tag(kLimit)), 0, 48 * kMiB - text.size());
     },
     true},
    // Many small parts of 1 MiB of such markup.
    {"small_word_tags_6MiB.docx", [] { return deflate_run(kWordTags, kMiB, 0, 6 * kMiB); }, true},
    {"small_word_tags_48MiB.docx", [] { return deflate_run(kWordTags, kMiB, 0, 48 * kMiB); }, true},
    // Twenty parts of 50 MiB of such markup in an archive of 2 MB.
    {"word_tags_20_in_2MB.docx", [] { return padded_to(deflate_run(kWordTags, kLimit, 20), 2000000); }, true},
    {"x_then_tag_20_in_2MB.docx",
     [] { return padded_to(entries(deflate_entry("a.xml", x_then_tag(kLimit)), 20), 2000000); }, true},
};

// Streams that make the decoder work without producing much: blocks that hold nothing,
// one-bit codes, bytes past a part's declared size. Each is timed against zlib inflating
// the same streams to their end.
using testing::BitWriter;

// `stream` as a part declaring `uncomp` bytes.
std::string stream_part(const std::string& name, const Bytes& stream, uint32_t uncomp) {
    return local_header(8, static_cast<uint32_t>(stream.size()), uncomp, name) +
           std::string(stream.begin(), stream.end());
}

// One part of empty dynamic blocks filling `bytes`, then a final stored block of `text`.
std::string empty_blocks_part(size_t bytes, const std::string& text) {
    BitWriter w;
    while (w.size() + text.size() + 64 < bytes) {
        for (int i = 0; i < 1000; ++i) testing::one_bit_literal_block(w, 0, 0, false);
    }
    for (size_t at = 0; at < text.size(); at += 65535)
        testing::stored_block(w, text.substr(at, 65535), at + 65535 >= text.size());
    if (text.empty()) testing::stored_block(w, "", true);
    return stream_part("word/document.xml", w.finish(), static_cast<uint32_t>(text.size()));
}

// One part of dynamic blocks that declare full code tables and hold only the end of
// block, their lengths sent one by one or with repeat codes, filling `bytes`.
std::string full_table_blocks_part(size_t bytes, const testing::FullTables& tables, bool repeats) {
    BitWriter w;
    while (w.size() + 64 < bytes) {
        for (int i = 0; i < 1000; ++i) testing::full_table_block(w, tables, repeats, false);
    }
    testing::stored_block(w, "", true);
    return stream_part("word/document.xml", w.finish(), 1);
}

// Parts of 64 KiB and 3 bytes, of tags each holding a letter of text, as many as fill
// `bytes`: their heads are text, so each is decoded whole until the budget ends the walk.
std::string parts_over_64KiB(size_t bytes) {
    std::mt19937 rng(64);
    std::string zip;
    while (zip.size() < bytes) {
        std::string plain;
        while (plain.size() < 65539)
            plain += static_cast<char>('a' + rng() % 26) + std::string("<w<w<w<w<w<w<w>");
        plain.resize(65539);
        zip += deflate_entry("a.xml", plain);
    }
    return zip;
}

// A part named `name` holding `unit` repeated to `decoded` bytes, in a fixed block: `unit`,
// then copies of 258 bytes from `unit`'s length back. The archive is padded to `bytes`
// with a part that is not text, so that its size, and with it the budget, is that of a
// large archive.
std::string repeated_unit_part(const std::string& name, const std::string& unit, size_t decoded,
                               size_t bytes) {
    const size_t distance = unit.size();
    int symbol = 0;  // the distance symbol: its base is 1-4, then doubles every two symbols
    auto base = [](int sym) {
        return sym < 4 ? sym + 1 : (2 << (sym / 2 - 1)) + 1 + (sym & 1) * (1 << (sym / 2 - 1));
    };
    while (symbol < 29 && base(symbol + 1) <= static_cast<int>(distance)) ++symbol;
    const int extra = symbol < 4 ? 0 : symbol / 2 - 1;
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    for (const char c : unit) w.code(0x30u + static_cast<uint8_t>(c), 8);  // ASCII literals
    for (size_t done = unit.size(); done + 258 <= decoded; done += 258) {
        w.code(0xC5, 8);  // length 258
        w.code(static_cast<uint32_t>(symbol), 5);
        w.bits(static_cast<uint32_t>(distance - static_cast<size_t>(base(symbol))), extra);
    }
    w.code(0, 7);  // end of block
    return padded_to(stream_part(name, w.finish(), static_cast<uint32_t>(decoded)), bytes);
}

// Eight parts declaring 4 GiB, each a stream of `literal` with a one-bit code, filling `bytes`.
std::string one_bit_literal_parts(char literal, size_t bytes) {
    std::string zip;
    for (int part = 0; part < 8; ++part) {
        BitWriter w;
        testing::one_bit_literal_block(w, static_cast<uint8_t>(literal), (bytes / 8 - 100) * 8, true);
        zip += stream_part("a.xml", w.finish(), 0xFFFFFFFFu);
    }
    return zip;
}

const CraftedFile kCraftedStreams[] = {
    {"empty_blocks_48MiB.docx", [] { return empty_blocks_part(48 * kMiB, "x"); }, false},
    {"empty_blocks_then_100KB_48MiB.docx",
     [] { return empty_blocks_part(48 * kMiB, repeat_to("text words ", 100000)); }, false},
    {"full_tables_48MiB.docx",
     [] { return full_table_blocks_part(48 * kMiB, testing::nine_bit_tables(), false); }, false},
    {"full_tables_repeats_48MiB.docx",
     [] { return full_table_blocks_part(48 * kMiB, testing::nine_bit_tables(), true); }, false},
    // Codes of up to 10 bits, which fill two lookups of 1,024 entries in each block.
    {"ten_bit_tables_48MiB.docx",
     [] { return full_table_blocks_part(48 * kMiB, testing::ten_bit_tables(), false); }, false},
    {"ten_bit_tables_repeats_48MiB.docx",
     [] { return full_table_blocks_part(48 * kMiB, testing::ten_bit_tables(), true); }, false},
    {"parts_64KiB_plus_3_48MiB.docx", [] { return parts_over_64KiB(48 * kMiB); }, true},
    {"one_bit_lt_4GiB_48MiB.docx", [] { return one_bit_literal_parts('<', 48 * kMiB); }, false},
    {"one_bit_gt_4GiB_48MiB.docx", [] { return one_bit_literal_parts('>', 48 * kMiB); }, false},
    // Tags of one-letter names that the tables hold, decoded until the budget ends: in a
    // part of XML of no known format, whose table holds the names of every body format,
    // and in an OpenDocument body. Their text is white space only: no text.
    {"h_tags_any_xml_48MiB.docx", [] { return repeated_unit_part("x/y.xml", "<h>", 800 * kMiB, 48 * kMiB); },
     false},
    {"one_letter_tags_any_xml_48MiB.docx",
     [] { return repeated_unit_part("x/y.xml", "<p><c><f></f><s/><h>", 800 * kMiB, 48 * kMiB); }, false},
    {"s_tags_content_48MiB.odt",
     [] { return repeated_unit_part("content.xml", "<s>", 800 * kMiB, 48 * kMiB); }, false},
};

// Floods of tags of one name, decoded until the budget ends, in a part of XML of no known
// format, whose table holds the names of every body format: a one-letter name in no table,
// the yardstick of the others, and two-letter names in a table (br, to, mi), sharing size
// and last byte with one (zr, zo) or in none (qq). Each is to cost within 1.25x of the
// yardstick.
std::string tag_flood(const std::string& tag) {
    return repeated_unit_part("x/y.xml", tag, 800 * kMiB, 48 * kMiB);
}
const CraftedFile kTagFloodYardstick = {"q_tags_any_xml_48MiB.docx", [] { return tag_flood("<q>"); }, false};
const CraftedFile kTagFloods[] = {
    {"br_tags_any_xml_48MiB.docx", [] { return tag_flood("<br>"); }, false},
    {"to_tags_any_xml_48MiB.docx", [] { return tag_flood("<to>"); }, false},
    {"mi_tags_any_xml_48MiB.docx", [] { return tag_flood("<mi>"); }, false},
    {"zr_tags_any_xml_48MiB.docx", [] { return tag_flood("<zr>"); }, false},
    {"zo_tags_any_xml_48MiB.docx", [] { return tag_flood("<zo>"); }, false},
    {"qq_tags_any_xml_48MiB.docx", [] { return tag_flood("<qq>"); }, false},
};

std::string crafted_path(const CraftedFile& file) {
    return (std::filesystem::temp_directory_path() / ("tivra-extract-bench-" + std::string(file.name)))
        .string();
}

// Writes the file on first use and gives its path.
const std::string& crafted(const CraftedFile& file) {
    static std::map<const CraftedFile*, std::string> paths;
    std::string& path = paths[&file];
    if (path.empty()) {
        path = crafted_path(file);
        std::ofstream(path, std::ios::binary) << file.make();
    }
    return path;
}

void BM_Crafted_PlainReadYardstick(benchmark::State& state, const CraftedFile* file) {
    const std::string& path = crafted(*file);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string data;
        if (!read_regular_file(path, kLimit, data)) state.SkipWithError("unreadable");
        bytes = data.size();
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Crafted_ExtractText(benchmark::State& state, const CraftedFile* file) {
    const std::string& path = crafted(*file);
    for (auto _ : state) {
        ExtractResult r = extract_text(path, kLimit);
        if (r.ok != file->gives_text) state.SkipWithError(r.ok ? "text from a crafted file" : "no text");
        benchmark::DoNotOptimize(r.text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(path)));
}

// The extraction of a flood of tags that the others are measured against.
void BM_Crafted_TagFloodYardstick(benchmark::State& state, const CraftedFile* file) {
    BM_Crafted_ExtractText(state, file);
}

// zlib's inflate over every compressed part of an archive, each to its end, its output
// dropped: the yardstick for the decoder's work on the same bytes.
size_t zlib_inflate_parts(const std::string& zip) {
    Bytes out(64 << 10);
    size_t total = 0;
    for (size_t pos = 0; pos + 30 <= zip.size() && zip.compare(pos, 4, "PK\x03\x04") == 0;) {
        const auto* h = reinterpret_cast<const uint8_t*>(zip.data() + pos);
        const uint32_t method = h[8] | h[9] << 8;
        const size_t comp = h[18] | h[19] << 8 | h[20] << 16 | size_t(h[21]) << 24;
        const size_t data = pos + 30 + (h[26] | h[27] << 8) + (h[28] | h[29] << 8);
        if (method == 8) {
            z_stream z{};
            inflateInit2(&z, -15);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + data));
            z.avail_in = static_cast<uInt>(comp);
            int rc = Z_OK;
            while (rc == Z_OK) {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                rc = inflate(&z, Z_NO_FLUSH);
            }
            total += z.total_out;
            inflateEnd(&z);
        }
        pos = data + comp;
    }
    return total;
}

void BM_Crafted_ZlibYardstick(benchmark::State& state, const CraftedFile* file) {
    std::string data;
    if (!read_regular_file(crafted(*file), kLimit, data)) state.SkipWithError("unreadable");
    for (auto _ : state) benchmark::DoNotOptimize(zlib_inflate_parts(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Each file's extraction right after its yardstick, so that the reporter pairs them.
void register_crafted() {
    for (const CraftedFile& file : kCrafted) {
        benchmark::RegisterBenchmark(("BM_Crafted_PlainReadYardstick/" + std::string(file.name)).c_str(),
                                     BM_Crafted_PlainReadYardstick, &file)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_Crafted_ExtractText/" + std::string(file.name)).c_str(),
                                     BM_Crafted_ExtractText, &file)
            ->Unit(benchmark::kMillisecond);
    }
    for (const CraftedFile& file : kCraftedStreams) {
        benchmark::RegisterBenchmark(("BM_Crafted_ZlibYardstick/" + std::string(file.name)).c_str(),
                                     BM_Crafted_ZlibYardstick, &file)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_Crafted_ExtractText/" + std::string(file.name)).c_str(),
                                     BM_Crafted_ExtractText, &file)
            ->Unit(benchmark::kMillisecond);
    }
    for (const CraftedFile& file : kTagFloods) {
        benchmark::RegisterBenchmark(
            ("BM_Crafted_TagFloodYardstick/" + std::string(kTagFloodYardstick.name)).c_str(),
            BM_Crafted_TagFloodYardstick, &kTagFloodYardstick)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_Crafted_ExtractText/" + std::string(file.name)).c_str(),
                                     BM_Crafted_ExtractText, &file)
            ->Unit(benchmark::kMillisecond);
    }
}

// Prints each measurement as a ratio to the yardstick measured just before it, in wall
// time and in CPU time (the steadier figure on a busy machine).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const double ms = run.GetAdjustedRealTime();
            const double cpu_ms = run.GetAdjustedCPUTime();
            if (run.benchmark_name().find("Yardstick") != std::string::npos) {
                yardstick_ms_ = ms;
                yardstick_cpu_ms_ = cpu_ms;
                continue;
            }
            if (yardstick_ms_ > 0 && yardstick_cpu_ms_ > 0) {
                std::printf("  %s: %.1f ms, %.2fx the yardstick (CPU time %.2fx)\n",
                            run.benchmark_name().c_str(), ms, ms / yardstick_ms_, cpu_ms / yardstick_cpu_ms_);
            }
            if (run.benchmark_name().find("BM_Crafted_ExtractText/") == 0) {
                std::printf("  CPU time %.0f ms: %s the bound of 3 s\n", cpu_ms,
                            cpu_ms < 3000 ? "within" : "PAST");
            }
        }
    }

private:
    double yardstick_ms_ = 0;
    double yardstick_cpu_ms_ = 0;
};

}  // namespace
}  // namespace tivra

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tivra::register_crafted();
    tivra::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove(std::filesystem::temp_directory_path() / "tivra-extract-bench.docx", ec);
    for (const tivra::CraftedFile& file : tivra::kCrafted)
        std::filesystem::remove(tivra::crafted_path(file), ec);
    for (const tivra::CraftedFile& file : tivra::kCraftedStreams)
        std::filesystem::remove(tivra::crafted_path(file), ec);
    for (const tivra::CraftedFile& file : tivra::kTagFloods)
        std::filesystem::remove(tivra::crafted_path(file), ec);
    std::filesystem::remove(tivra::crafted_path(tivra::kTagFloodYardstick), ec);
    return 0;
}
