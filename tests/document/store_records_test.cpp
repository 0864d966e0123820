/*
 * Checks the store's key builders and record codecs: keys must have fixed bytes and sort in the
 * order the loader reads them, each record must encode to exact bytes, and size-limited records
 * must refuse input that does not fit with BufferTooSmall. It also checks that decoders return
 * what was encoded, that every truncated value decodes without reading past its end, and that the
 * structure preview is cut at 200 bytes. The helpers build byte vectors from ints, strings and
 * concatenations, and exact_copy gives each prefix its own heap block so that AddressSanitizer
 * flags any overread.
 */
#include "document/store_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace tivra {
namespace {

using Bytes = std::vector<uint8_t>;

// Each int is converted to uint8_t by the vector's range constructor, so a value above 255 would
// wrap modulo 256.
Bytes bytes(std::initializer_list<int> v) {
    return {v.begin(), v.end()};
}

Bytes ascii(const std::string& s) {
    return {s.begin(), s.end()};
}

// Appends the parts in the order given; an empty list gives an empty vector.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// On an encoding failure this records a nonfatal failure with the error message and returns an
// empty vector, so the comparison that follows fails visibly instead of aborting on value().
Bytes value_of(Result<Bytes> r) {
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::move(r).value() : Bytes{};
}

// A heap copy of exactly `n` bytes, so that AddressSanitizer reports any read past it.
std::unique_ptr<uint8_t[]> exact_copy(const Bytes& b, size_t n) {
    // The empty prefix still gets a one-byte block so there is a real pointer, and memcpy is
    // skipped when there is nothing to copy.
    auto p = std::make_unique<uint8_t[]>(n == 0 ? 1 : n);
    if (n) std::memcpy(p.get(), b.data(), n);
    return p;
}

// Every other field keeps the model's default; the expected bytes below depend on those defaults,
// such as the font family name carried by every style built from this.
CharStyle normal_style() {
    CharStyle s;
    s.name = "Normal";
    return s;
}

TEST(StoreKeys, HaveTheirFixedBytes) {
    EXPECT_EQ(make_meta_key(), ascii("__META__"));
    // A style key is the kind letter, a colon and eight uppercase hex digits of the id,
    // zero-padded; this line spells 'C', ':' and "00000001" as raw bytes.
    EXPECT_EQ(make_style_key('C', 1), bytes({0x43, 0x3A, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31}));
    EXPECT_EQ(make_style_key('P', 0xAB), ascii("P:000000AB"));
    EXPECT_EQ(make_style_key('G', 0xFFFFFFFF), ascii("G:FFFFFFFF"));
    // A content key is three 32-bit big-endian fields, section then paragraph then run; the
    // section key zeroes the last two fields and the paragraph key zeroes the run.
    EXPECT_EQ(encode_content_key({1, 2, 3}), bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}));
    EXPECT_EQ(make_section_key(1), bytes({0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(make_paragraph_key(0x01020304, 5), bytes({1, 2, 3, 4, 0, 0, 0, 5, 0, 0, 0, 0}));
    EXPECT_EQ(make_run_key(1, 2, 0x100), bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 1, 0}));
    // A structure key is one byte followed by two 32-bit big-endian fields, so 20 becomes the
    // single byte 0x14.
    EXPECT_EQ(make_structure_key(20, 1, 1), bytes({0x14, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(make_id_key(0x0102030405060708ull), bytes({1, 2, 3, 4, 5, 6, 7, 8}));

    // High-bit values check that decoding keeps all 32 bits without sign extension.
    const Bytes key = encode_content_key({0xFFFFFFFF, 0x80000000, 7});
    const ContentKey back = decode_content_key(key.data());
    EXPECT_EQ(back.section, 0xFFFFFFFFu);
    EXPECT_EQ(back.paragraph, 0x80000000u);
    EXPECT_EQ(back.run, 7u);

    // decode_id_key reads at most eight bytes of the nine given; two bytes read as the whole
    // big-endian value 0x0102, and zero bytes give 0.
    const Bytes id = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(decode_id_key(id.data(), 9), 0x0102030405060708ull);
    EXPECT_EQ(decode_id_key(id.data(), 2), 0x0102ull);
    EXPECT_EQ(decode_id_key(id.data(), 0), 0ull);
}

// The loader relies on key order: a section record, then each paragraph record followed by
// its runs, then the next paragraph; and all character styles, then page, then paragraph styles.
TEST(StoreKeys, SortInTheOrderTheLoaderReadsThem) {
    const std::vector<Bytes> content = {make_section_key(1),          make_paragraph_key(1, 1),
                                        make_run_key(1, 1, 1),        make_run_key(1, 1, 0x100),
                                        make_paragraph_key(1, 2),     make_run_key(1, 2, 1),
                                        make_paragraph_key(1, 0x100), make_section_key(2)};
    // std::vector's operator< compares bytes lexicographically, and fixed-width big-endian fields
    // make that numeric: run 1 ends 0,0,0,1 and run 0x100 ends 0,0,1,0, so the latter sorts after.
    // The zero fields in a section key put it before every paragraph of that section.
    for (size_t i = 1; i < content.size(); ++i) EXPECT_LT(content[i - 1], content[i]) << i;

    const std::vector<Bytes> styles = {make_style_key('C', 2), make_style_key('C', 0x10),
                                       make_style_key('G', 1), make_style_key('P', 1)};
    // In ASCII 'C' < 'G' < 'P', so character styles sort first, then page, then paragraph styles;
    // within a kind the zero-padded hex keeps "00000002" before "00000010".
    for (size_t i = 1; i < styles.size(); ++i) EXPECT_LT(styles[i - 1], styles[i]) << i;
    // The eight-byte keys differ first at the seventh byte, 0x00 against 0x01.
    EXPECT_LT(make_id_key(0xFF), make_id_key(0x100));
}

TEST(StoreRecords, EncodeToTheirExactBytes) {
    CharStyle bold = normal_style();
    bold.name = "Bold";
    bold.bold = true;
    CharStyle child = normal_style();
    child.size_pt = 12.0f;
    child.italic = child.underline = child.strike = true;
    child.color = 0x123456;
    child.background = 0xABCDEF;
    child.parent_id = 5;

    ParaStyle body;
    body.name = "Body";
    ParaStyle refs = body;
    refs.align = 2;
    refs.ref1 = 0x00010002;
    refs.ref2 = 3;

    PageStyle a4;
    a4.name = "A4";

    DocumentMeta meta;
    meta.title = "Untitled";

    Paragraph paragraph;
    paragraph.para_style_id = 1;
    paragraph.semantic_tag = "body";
    paragraph.importance = 0.5f;
    paragraph.aux = 0x0102030405060708ull;

    DocumentEvent event{7, 1, 2, 0x01020304, "x"};

    // Two-byte little-endian length 13, then the name: the default font family that every style
    // built from normal_style carries.
    const Bytes font = concat({bytes({13, 0}), ascii("Malgun Gothic")});
    // Each case holds the encoder's output, the expected bytes and a label that is printed on a
    // mismatch.
    struct Case {
        const char* what;
        Bytes actual;
        Bytes expected;
    } cases[] = {
        {"normal char style", value_of(encode_char_style(normal_style())),
         concat({bytes({6, 0}), ascii("Normal"), font,
                 bytes({0x20, 0x41, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0})})},
        {"bold char style", value_of(encode_char_style(bold)),
         concat({bytes({4, 0}), ascii("Bold"), font,
                 bytes({0x20, 0x41, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0})})},
        {"char style with parent", value_of(encode_char_style(child)),
         concat({bytes({6, 0}), ascii("Normal"), font,
                 bytes({0x40, 0x41, 0, 0, 0x0E, 0x12, 0x34, 0x56, 0xAB, 0xCD, 0xEF, 1, 0, 0, 5, 0})})},
        {"para style", value_of(encode_para_style(body)),
         concat({bytes({4, 0}), ascii("Body"), Bytes(17, 0), bytes({0, 0, 0, 0x40, 0, 0, 0xC0, 0x3F, 0})})},
        {"para style with refs", value_of(encode_para_style(refs)),
         concat({bytes({4, 0}), ascii("Body"), bytes({2}), Bytes(16, 0),
                 bytes({0, 0, 0, 0x40, 0, 0, 0xC0, 0x3F, 3, 1, 0, 2, 0, 0, 0, 3, 0})})},
        {"page style", value_of(encode_page_style(a4)),
         bytes({2,    0, 'A', '4',  0,    0, 0x52, 0x43, 0,    0x80, 0x94, 0x43, 0,    0, 0xC8,
                0x41, 0, 0,   0xC8, 0x41, 0, 0,    0xA0, 0x41, 0,    0,    0xA0, 0x41, 1, 0})},
        {"metadata", value_of(encode_document_meta(meta)),
         concat({bytes({8, 0}), ascii("Untitled"), bytes({0, 0, 5, 0}), ascii("ko-KR"), Bytes(16, 0)})},
        {"paragraph", value_of(encode_paragraph(paragraph)),
         concat({bytes({0, 0, 1, 0, 0x14, 0, 4, 0}), ascii("body"), bytes({8, 7, 6, 5, 4, 3, 2, 1}),
                 bytes({0, 0, 0, 0x3F})})},
        {"run", encode_run(tivra::Run{0x00010002, "ab"}), bytes({1, 0, 2, 0, 'a', 'b'})},
        {"section", encode_section(0x01020304), bytes({1, 2, 3, 4})},
        {"event", value_of(encode_event(event)), bytes({7, 0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 3, 4, 1, 0, 'x'})},
        {"embedding", encode_embedding({1.0f, -2.0f}), bytes({0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0})},
    };
    // Compares whole vectors, so an extra or missing byte fails as surely as a wrong one.
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

TEST(StoreRecords, SizeLimitedRecordsRefuseWhatDoesNotFit) {
    // Builds a character style from name and font lengths filled with filler letters, optionally
    // with a parent id, and returns the raw Result.
    auto char_style = [](size_t name, size_t font, bool parent) {
        CharStyle s;
        s.name.assign(name, 'n');
        s.font_family.assign(font, 'f');
        if (parent) s.parent_id = 1;
        return encode_char_style(s);
    };
    // refs is 0, 1 or 2 and sets ref1, then also ref2.
    auto para_style = [](size_t name, int refs) {
        ParaStyle s;
        s.name.assign(name, 'n');
        if (refs > 0) s.ref1 = 1;
        if (refs > 1) s.ref2 = 2;
        return encode_para_style(s);
    };
    auto page_style = [](size_t name) {
        PageStyle s;
        s.name.assign(name, 'n');
        return encode_page_style(s);
    };
    // Each field's length is given separately, so one byte of author can be the one that breaks
    // the limit.
    auto meta = [](size_t title, size_t author, size_t language) {
        DocumentMeta m;
        m.title.assign(title, 't');
        m.author.assign(author, 'a');
        m.language.assign(language, 'l');
        return encode_document_meta(m);
    };
    // Each pair sits at the largest input that encodes and one byte more. A fitting record fills
    // its limit exactly: 256 for character and paragraph styles, 128 for page styles and 512 for
    // metadata. A parent id or each paragraph ref takes the room of four name bytes, e.g. a
    // 240-byte name and font fit without a parent, but with one only 236 fit.
    struct Case {
        const char* what;
        Result<Bytes> result;
        size_t size;  // 0: refused
    } cases[] = {
        {"char 240", char_style(200, 40, false), 256},
        {"char 241", char_style(201, 40, false), 0},
        {"char 236 + parent", char_style(236, 0, true), 256},
        {"char 237 + parent", char_style(237, 0, true), 0},
        {"para 228", para_style(228, 0), 256},
        {"para 229", para_style(229, 0), 0},
        {"para 224 + ref", para_style(224, 1), 256},
        {"para 225 + ref", para_style(225, 1), 0},
        {"para 220 + refs", para_style(220, 2), 256},
        {"para 221 + refs", para_style(221, 2), 0},
        {"page 100", page_style(100), 128},
        {"page 101", page_style(101), 0},
        {"meta 490", meta(400, 50, 40), 512},
        {"meta 491", meta(400, 51, 40), 0},
        // Over 65535 bytes a length modulo 65536 would fit the limit; it must not.
        {"meta title 65537", meta(65537, 0, 0), 0},
        {"char name 65536", char_style(65536, 0, false), 0},
    };
    // A refused record must carry both the BufferTooSmall code and that exact message.
    for (Case& c : cases) {
        if (c.size == 0) {
            ASSERT_FALSE(c.result) << c.what;
            EXPECT_EQ(c.result.error().code, ErrorCode::BufferTooSmall) << c.what;
            EXPECT_EQ(c.result.error().message, "Buffer too small") << c.what;
        } else {
            ASSERT_TRUE(c.result) << c.what;
            EXPECT_EQ(c.result->size(), c.size) << c.what;
        }
    }
}

// Records without a size limit can still not hold a string over 65535 bytes in their
// u16 length: they fail instead of storing a shorter string.
TEST(StoreRecords, UnlimitedRecordsRefuseStringsOverTheLengthField) {
    // A tag of 65536 bytes and event text of 65546 bytes are over the u16 maximum of 65535; the
    // structure entry encodes the same paragraph and must refuse it as well.
    Paragraph paragraph;
    paragraph.semantic_tag.assign(65536, 't');
    DocumentEvent event;
    event.text.assign(65546, 'x');
    for (const auto& result :
         {encode_paragraph(paragraph), encode_structure_entry(paragraph), encode_event(event)}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, ErrorCode::BufferTooSmall);
    }
    // 65535 is the largest length the field holds, so these must succeed.
    paragraph.semantic_tag.assign(65535, 't');
    event.text.assign(65535, 'x');
    EXPECT_TRUE(encode_paragraph(paragraph));
    EXPECT_TRUE(encode_event(event));
}

TEST(StoreRecords, DecodeWhatTheyEncode) {
    CharStyle c;
    c.id = 9;
    // A non-ASCII UTF-8 name checks that string lengths are counted in bytes.
    c.name = "제목";
    c.font_family = "Noto";
    c.size_pt = 13.5f;
    c.bold = c.strike = true;
    c.color = 0xFF0000;
    c.background = 0x00FF00;
    // The largest id still comes back as a present parent, so no id value stands for "no parent".
    c.parent_id = 0xFFFFFFFF;
    const CharStyle c2 = [&] {
        const Bytes b = value_of(encode_char_style(c));
        return decode_char_style(b.data(), b.size());
    }();
    EXPECT_EQ(c2.id, 0u);  // ids come from the loader
    EXPECT_EQ(c2.name, c.name);
    EXPECT_EQ(c2.font_family, c.font_family);
    EXPECT_EQ(c2.size_pt, c.size_pt);
    EXPECT_TRUE(c2.bold && c2.strike && !c2.italic && !c2.underline);
    EXPECT_EQ(c2.color, c.color);
    EXPECT_EQ(c2.background, c.background);
    EXPECT_EQ(c2.parent_id, c.parent_id);

    ParaStyle p;
    p.name = "List";
    p.align = 3;
    p.metrics = {1.5f, -2.0f, 3.25f, 0.0f, 8.0f, 1.0f};
    // With only ref2 set, decoding must leave ref1 empty rather than reading ref2 into it.
    p.ref2 = 77;
    const Bytes pb = value_of(encode_para_style(p));
    const ParaStyle p2 = decode_para_style(pb.data(), pb.size());
    EXPECT_EQ(p2.name, p.name);
    EXPECT_EQ(p2.align, 3);
    EXPECT_EQ(p2.metrics, p.metrics);
    EXPECT_FALSE(p2.ref1);
    EXPECT_EQ(p2.ref2, 77u);

    PageStyle g;
    g.name = "Letter";
    g.width = 215.9f;
    g.height = 279.4f;
    g.margin_left = 0.5f;
    g.aux = 200;
    g.landscape = true;
    const Bytes gb = value_of(encode_page_style(g));
    const PageStyle g2 = decode_page_style(gb.data(), gb.size());
    EXPECT_EQ(g2.name, g.name);
    EXPECT_EQ(g2.width, g.width);
    EXPECT_EQ(g2.height, g.height);
    EXPECT_EQ(g2.margin_left, g.margin_left);
    EXPECT_EQ(g2.aux, 200);
    EXPECT_TRUE(g2.landscape);

    DocumentMeta m;
    m.title = "보고서 😀";
    m.author = "A";
    m.language = "en";
    m.aux1 = 1;
    m.aux2 = ~0ull;
    const Bytes mb = value_of(encode_document_meta(m));
    const DocumentMeta m2 = decode_document_meta(mb.data(), mb.size());
    EXPECT_EQ(m2.title, m.title);
    EXPECT_EQ(m2.author, m.author);
    EXPECT_EQ(m2.language, m.language);
    EXPECT_EQ(m2.aux1, 1u);
    EXPECT_EQ(m2.aux2, ~0ull);

    Paragraph para;
    para.para_style_id = 0x00020001;
    // 99 is no named StructureType; it is stored and returned as its plain number.
    para.type = static_cast<StructureType>(99);
    para.outline_level = 4;
    para.semantic_tag = "heading";
    para.aux = 42;
    para.importance = 0.7f;
    const Bytes rb = value_of(encode_paragraph(para));
    Paragraph para2;
    // decode_paragraph fills an existing Paragraph instead of returning one.
    decode_paragraph(rb.data(), rb.size(), para2);
    EXPECT_EQ(para2.para_style_id, para.para_style_id);
    EXPECT_EQ(static_cast<int>(para2.type), 99);
    EXPECT_EQ(para2.outline_level, 4);
    EXPECT_EQ(para2.semantic_tag, "heading");
    EXPECT_EQ(para2.aux, 42u);
    EXPECT_EQ(para2.importance, 0.7f);

    const Bytes section = encode_section(0x01020304);
    EXPECT_EQ(decode_section(section.data(), 4), 0x01020304u);
    // A section value needs all four bytes; three give an empty result.
    EXPECT_FALSE(decode_section(section.data(), 3));

    // The explicit length keeps the NUL inside the string, and the run stores it with the CR and
    // LF because its text has an explicit length.
    const Bytes run = encode_run(tivra::Run{7, std::string("a\0b\r\n", 5)});
    const tivra::Run run2 = decode_run(run.data(), run.size());
    EXPECT_EQ(run2.style_id, 7u);
    EXPECT_EQ(run2.text, std::string("a\0b\r\n", 5));
}

// Every prefix of every record decodes without reading past it; the fields that are
// wholly present come back and the others keep the model's defaults.
TEST(StoreRecords, ShortValuesDecodeWithoutOverreading) {
    // Optional and tail fields are set so that each record has late fields a cut can remove.
    CharStyle c = normal_style();
    c.parent_id = 4;
    c.bold = true;
    ParaStyle p;
    p.name = "P";
    p.ref1 = 1;
    p.ref2 = 2;
    PageStyle g;
    g.name = "G";
    g.landscape = true;
    DocumentMeta m;
    m.title = "T";
    m.author = "A";
    m.language = "en";
    m.aux1 = m.aux2 = 5;
    Paragraph para;
    para.semantic_tag = "tag";
    para.importance = 0.5f;
    para.type = StructureType::Heading1;
    const Bytes records[] = {value_of(encode_char_style(c)),
                             value_of(encode_para_style(p)),
                             value_of(encode_page_style(g)),
                             value_of(encode_document_meta(m)),
                             value_of(encode_paragraph(para)),
                             encode_run(tivra::Run{1, "xyz"}),
                             value_of(encode_event({1, 2, 3, 4, "text"})),
                             encode_embedding({1, 2, 3})};
    // Every prefix, from zero bytes to the whole record, goes to every decoder, not only its own,
    // so each must tolerate any bytes; results are ignored and only an AddressSanitizer report
    // fails here.
    for (const Bytes& record : records) {
        for (size_t n = 0; n <= record.size(); ++n) {
            auto copy = exact_copy(record, n);
            const uint8_t* d = copy.get();
            decode_char_style(d, n);
            decode_para_style(d, n);
            decode_page_style(d, n);
            decode_document_meta(d, n);
            Paragraph out;
            decode_paragraph(d, n, out);
            decode_run(d, n);
            decode_event(d, n);
            decode_embedding(d, n);
        }
    }

    // Metadata that ends after the author keeps the default language.
    const Bytes& meta = records[3];
    // 2 + 1 + 2 + 1 covers the title's length field and "T", then the author's length field and
    // "A"; the language length is missing, so "ko-KR" and aux1 = 0 stay.
    const DocumentMeta cut = decode_document_meta(meta.data(), 2 + 1 + 2 + 1);
    EXPECT_EQ(cut.title, "T");
    EXPECT_EQ(cut.author, "A");
    EXPECT_EQ(cut.language, "ko-KR");
    EXPECT_EQ(cut.aux1, 0u);

    // A character style cut inside its parent id has no parent; cut before the flags, no flags.
    const Bytes& style = records[0];
    // Dropping the last byte cuts the parent id, which must then read as absent instead of partly
    // read.
    EXPECT_FALSE(decode_char_style(style.data(), style.size() - 1).parent_id);
    // This length ends after the name, the font and four more bytes, before the flags: bold stays
    // false and the background keeps 0xFFFFFF.
    const CharStyle no_flags = decode_char_style(style.data(), 6 + 2 + 13 + 2 + 4);
    EXPECT_FALSE(no_flags.bold);
    EXPECT_EQ(no_flags.background, 0xFFFFFFu);

    // A paragraph value cut before its type reads type 0; an empty one keeps importance 0.
    Paragraph empty_type;
    // Four bytes end before the type, so it reads 0, and importance keeps 0.0 although the full
    // record holds 0.5.
    decode_paragraph(records[4].data(), 4, empty_type);
    EXPECT_EQ(static_cast<int>(empty_type.type), 0);
    EXPECT_EQ(empty_type.importance, 0.0f);

    // Four bytes carry the style id but no text; three do not even hold that, and the text is
    // still empty.
    const tivra::Run bare = decode_run(records[5].data(), 4);
    EXPECT_EQ(bare.style_id, 1u);
    EXPECT_EQ(bare.text, "");
    EXPECT_EQ(decode_run(records[5].data(), 3).text, "");
}

TEST(StoreRecords, EmbeddingAndEventValuesFollowTheirLoadRules) {
    const Bytes ten = encode_embedding({1.5f, 2.5f, 3.5f});
    // Only whole four-byte floats are kept: ten bytes give two values and the last two bytes are
    // dropped.
    EXPECT_EQ(decode_embedding(ten.data(), 10), (std::vector<float>{1.5f, 2.5f}));
    EXPECT_TRUE(decode_embedding(ten.data(), 0).empty());

    const Bytes event = value_of(encode_event({9, 0xA0B0C0D0, 2, 3, "hello"}));
    // Twelve bytes are refused, and 13 is the shortest event accepted; a missing or partial text
    // length still decodes, with empty text.
    EXPECT_FALSE(decode_event(event.data(), 12));
    for (size_t n : {13, 14, 15}) {
        const auto e = decode_event(event.data(), n);
        ASSERT_TRUE(e) << n;
        EXPECT_EQ(e->type, 9);
        EXPECT_EQ(e->a, 0xA0B0C0D0u);
        EXPECT_EQ(e->c, 3u);
        EXPECT_EQ(e->text, "") << n;
    }
    // The length claims five bytes but only four follow.
    const auto cut = decode_event(event.data(), event.size() - 1);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->b, 2u);
    EXPECT_EQ(cut->text, "");
    EXPECT_EQ(decode_event(event.data(), event.size())->text, "hello");
}

// The structure entry's size is a fixed part, the tag and a preview of the runs' joined text of at
// most 200 bytes.
TEST(StoreRecords, StructurePreviewIsCutAtTwoHundredBytes) {
    struct Case {
        std::string text;
        size_t preview;
    } cases[] = {{std::string(300, 'a'), 200}, {std::string(150, 'a'), 150}, {"", 0}};
    for (const Case& c : cases) {
        Paragraph p;
        p.outline_level = 2;
        p.semantic_tag = "heading";
        p.importance = 0.9f;
        // The text is split over two runs, so the preview must join them before cutting.
        p.runs = {tivra::Run{1, c.text.substr(0, c.text.size() / 2)},
                  tivra::Run{2, c.text.substr(c.text.size() / 2)}};
        const Bytes v = value_of(encode_structure_entry(p));
        // 9 fixed bytes plus the 7-byte tag "heading", plus the preview: 300 characters give 200,
        // 150 give 150, empty gives 0.
        ASSERT_EQ(v.size(), 9 + 7 + c.preview);
        EXPECT_EQ(v[0], 2);
        // With the 7-byte tag the preview length sits at bytes 14 and 15, little-endian; << binds
        // tighter than |, so this is v[14] | (v[15] << 8).
        EXPECT_EQ(v[12 + 2] | v[13 + 2] << 8, static_cast<int>(c.preview));
    }
    // Hangul syllables take three bytes; the cut at byte 200 falls inside one and is kept.
    std::string hangul;
    // 100 syllables make 300 bytes; 200 bytes hold 66 whole syllables (198 bytes) and two bytes of
    // the 67th, which the plain byte cut keeps.
    for (int i = 0; i < 100; ++i) hangul += "가";
    Paragraph p;
    p.runs = {tivra::Run{0, hangul}};
    const Bytes v = value_of(encode_structure_entry(p));
    ASSERT_EQ(v.size(), 9u + 200u);
    EXPECT_EQ(Bytes(v.end() - 200, v.end()), Bytes(hangul.begin(), hangul.begin() + 200));
}

}  // namespace
}  // namespace tivra
