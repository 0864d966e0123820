/*
 * Converts the document model to and from the byte records and keys of a key-value store. Keys
 * have fixed layouts: an 8-byte meta key, style keys of a letter, a colon and eight uppercase hex
 * digits, 12-byte content keys of big-endian section, paragraph and run ids, type-prefixed
 * structure keys and 8-byte id keys. Most records are written through FieldWriter into a fixed
 * capacity and fail whole with BufferTooSmall when they do not fit. Decoders read the same field
 * order through FieldReader and keep defaults for fields cut off at the end.
 */
#include "document/store_records.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/bytes.h"
#include "core/text.h"

namespace tivra {

namespace {

// Record limits of the size-limited records.
constexpr size_t kMetaLimit = 512;
constexpr size_t kCharStyleLimit = 256;
constexpr size_t kParaStyleLimit = 256;
constexpr size_t kPageStyleLimit = 128;

// Writes fields into a buffer of fixed capacity. The first field that does not fit
// turns the whole record into a BufferTooSmall failure, so nothing partial is ever returned.
class FieldWriter {
public:
    // writer_ writes into buffer_'s storage, which works because buffer_ is declared before
    // writer_ and so is built first; the whole capacity is allocated and zero-filled up front.
    explicit FieldWriter(size_t capacity) : buffer_(capacity), writer_(buffer_.data(), capacity) {}

    void u8(uint8_t v) { raw(&v, 1); }
    // Once ok_ is false, the && skips every later write, so the first failure stops the record and
    // finish reports it.
    void u16(uint16_t v) { ok_ = ok_ && writer_.write_u16(v); }
    void u64(uint64_t v) { ok_ = ok_ && writer_.write_u64(v); }
    void be32(uint32_t v) {
        uint8_t b[4];
        store_be32(b, v);
        raw(b, 4);
    }
    // Writes the high 16 bits first, then the low 16 bits, each through write_u16;
    // FieldReader::halves joins them back in that order.
    void halves(uint32_t v) {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v & 0xFFFF));
    }
    void f32_raw(float f) {
        uint8_t b[4];
        store_u32(b, std::bit_cast<uint32_t>(f));
        raw(b, 4);
    }
    void f32_halves(float f) { halves(std::bit_cast<uint32_t>(f)); }
    // Stores 0xRRGGBB as red, green and blue bytes, so 0x336699 gives 0x33, 0x66, 0x99; any bits
    // above 24 are dropped.
    void rgb(uint32_t colour) {
        const uint8_t b[3] = {static_cast<uint8_t>(colour >> 16), static_cast<uint8_t>(colour >> 8),
                              static_cast<uint8_t>(colour)};
        raw(b, 3);
    }
    // ByteWriter refuses strings over 65535 bytes instead of storing a cut length.
    void str(const std::string& s) { ok_ = ok_ && writer_.write_string(s); }
    void raw(const void* data, size_t n) { ok_ = ok_ && writer_.write_raw(data, n); }

    Result<std::vector<uint8_t>> finish() {
        if (!ok_) return Failure(Error{ErrorCode::BufferTooSmall, "Buffer too small"});
        // Cuts the buffer down from its full capacity to the bytes actually written.
        buffer_.resize(writer_.position());
        return std::move(buffer_);
    }

private:
    std::vector<uint8_t> buffer_;
    ByteWriter writer_;
    bool ok_ = true;
};

// Reads fields in order; a field whose bytes are missing leaves its target unchanged
// (the model's default) and reading goes on with the next field.
class FieldReader {
public:
    FieldReader(const uint8_t* data, size_t size) : reader_(data, size) {}

    bool u8(uint8_t& out) {
        // peek comes before skip, so a short buffer consumes nothing and the target stays
        // unchanged.
        const uint8_t* p = reader_.peek(1);
        if (!p) return false;
        out = *p;
        reader_.skip(1);
        return true;
    }
    bool u64(uint64_t& out) { return reader_.read_u64(out); }
    bool halves(uint32_t& out) {
        const uint8_t* p = reader_.peek(4);
        if (!p) return false;
        // The first 16-bit value becomes the high half: values 1 then 2 give 0x00010002.
        out = uint32_t(load_u16(p)) << 16 | load_u16(p + 2);
        reader_.skip(4);
        return true;
    }
    bool f32_raw(float& out) {
        const uint8_t* p = reader_.peek(4);
        if (!p) return false;
        out = std::bit_cast<float>(load_u32(p));
        reader_.skip(4);
        return true;
    }
    bool f32_halves(float& out) {
        uint32_t bits = 0;
        if (!halves(bits)) return false;
        out = std::bit_cast<float>(bits);
        return true;
    }
    bool rgb(uint32_t& out) {
        const uint8_t* p = reader_.peek(3);
        if (!p) return false;
        out = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        reader_.skip(3);
        return true;
    }
    bool str(std::string& out) { return reader_.read_string(out); }

private:
    ByteReader reader_;
};

size_t string_field_size(const std::string& s) {
    // A 2-byte length prefix plus the bytes; the writers below use it to size their capacity
    // exactly.
    return 2 + s.size();
}

}  // namespace

// --- keys ---

std::vector<uint8_t> make_meta_key() {
    return {'_', '_', 'M', 'E', 'T', 'A', '_', '_'};
}

std::vector<uint8_t> make_style_key(char type_letter, uint32_t id) {
    std::vector<uint8_t> key(kStyleKeySize);
    key[0] = static_cast<uint8_t>(type_letter);
    key[1] = ':';
    // Nibbles are taken highest first, shifting by 28, 24, ... 0, so the id reads in hex with
    // leading zeros; 26 writes the nibbles 0, 0, 0, 0, 0, 0, 1, 10 in that order.
    for (int i = 0; i < 8; ++i) key[2 + i] = static_cast<uint8_t>(kHexUpper[(id >> (28 - 4 * i)) & 0xF]);
    return key;
}

std::vector<uint8_t> encode_content_key(const ContentKey& key) {
    std::vector<uint8_t> out(kContentKeySize);
    // Big-endian, so comparing two keys byte by byte orders them by section, then paragraph, then
    // run, as numbers.
    store_be32(out.data(), key.section);
    store_be32(out.data() + 4, key.paragraph);
    store_be32(out.data() + 8, key.run);
    return out;
}

ContentKey decode_content_key(const uint8_t* twelve_bytes) {
    return ContentKey{load_be32(twelve_bytes), load_be32(twelve_bytes + 4), load_be32(twelve_bytes + 8)};
}

std::vector<uint8_t> make_section_key(uint32_t section) {
    // A section key is a content key whose paragraph and run are both 0.
    return encode_content_key({section, 0, 0});
}

std::vector<uint8_t> make_paragraph_key(uint32_t section, uint32_t paragraph) {
    return encode_content_key({section, paragraph, 0});
}

std::vector<uint8_t> make_run_key(uint32_t section, uint32_t paragraph, uint32_t run) {
    return encode_content_key({section, paragraph, run});
}

std::vector<uint8_t> make_structure_key(uint8_t type, uint32_t section, uint32_t paragraph) {
    std::vector<uint8_t> key(kStructureKeySize);
    // The type byte comes first, so comparing keys byte by byte groups them by type before section
    // and paragraph.
    key[0] = type;
    store_be32(key.data() + 1, section);
    store_be32(key.data() + 5, paragraph);
    return key;
}

std::vector<uint8_t> make_id_key(uint64_t id) {
    std::vector<uint8_t> key(kIdKeySize);
    store_be64(key.data(), id);
    return key;
}

uint64_t decode_id_key(const uint8_t* data, size_t size) {
    uint64_t id = 0;
    // Big-endian over at most the first 8 bytes: the bytes 0x01, 0x02 give 0x0102, and an empty
    // input gives 0.
    for (size_t i = 0; i < size && i < 8; ++i) id = id << 8 | data[i];
    return id;
}

bool is_content_key(ByteSpan key) {
    if (key.size == kContentKeySize) return true;
    const std::vector<uint8_t> meta = make_meta_key();
    // The four-iterator std::equal also compares lengths, so only the exact meta key passes here.
    return std::equal(key.begin(), key.end(), meta.begin(), meta.end());
}

bool is_style_key(ByteSpan key) {
    if (key.size != kStyleKeySize || key.data[1] != ':') return false;
    if (key.data[0] != 'C' && key.data[0] != 'G' && key.data[0] != 'P') return false;
    // Only the digits and A to F pass; lowercase hex is rejected.
    return std::all_of(key.begin() + 2, key.end(),
                       [](uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

bool is_id_key(ByteSpan key) {
    // Only the length is checked, so any key of that size passes.
    return key.size == kIdKeySize;
}

// --- size-limited records ---

Result<std::vector<uint8_t>> encode_document_meta(const DocumentMeta& meta) {
    // Three strings of 2 bytes plus their length, plus 16 bytes of aux, must fit in 512 bytes; a
    // 500-byte title alone makes the record fail.
    FieldWriter w(kMetaLimit);
    w.str(meta.title);
    w.str(meta.author);
    w.str(meta.language);
    w.u64(meta.aux1);
    w.u64(meta.aux2);
    return w.finish();
}

DocumentMeta decode_document_meta(const uint8_t* data, size_t size) {
    DocumentMeta meta;
    FieldReader r(data, size);
    r.str(meta.title);
    r.str(meta.author);
    r.str(meta.language);
    r.u64(meta.aux1);
    r.u64(meta.aux2);
    return meta;
}

Result<std::vector<uint8_t>> encode_char_style(const CharStyle& style) {
    FieldWriter w(kCharStyleLimit);
    w.str(style.name);
    w.str(style.font_family);
    w.f32_halves(style.size_pt);
    // Bit 0 is bold, bit 1 italic, bit 2 underline and bit 3 strike.
    w.u8(static_cast<uint8_t>((style.bold ? 1 : 0) | (style.italic ? 2 : 0) | (style.underline ? 4 : 0) |
                              (style.strike ? 8 : 0)));
    w.rgb(style.color);
    w.rgb(style.background);
    w.u8(style.parent_id ? 1 : 0);
    // The presence byte always comes first, but the parent id follows only when it is set, so the
    // record length varies by 4 bytes.
    if (style.parent_id) w.halves(*style.parent_id);
    return w.finish();
}

CharStyle decode_char_style(const uint8_t* data, size_t size) {
    CharStyle style;
    FieldReader r(data, size);
    r.str(style.name);
    r.str(style.font_family);
    r.f32_halves(style.size_pt);
    uint8_t flags = 0;
    // A missing flags byte leaves flags at 0, so all four attributes come out false.
    r.u8(flags);
    style.bold = flags & 1;
    style.italic = flags & 2;
    style.underline = flags & 4;
    style.strike = flags & 8;
    r.rgb(style.color);
    r.rgb(style.background);
    uint8_t has_parent = 0;
    r.u8(has_parent);
    uint32_t parent = 0;
    // parent_id is set only when the presence byte is nonzero and all four id bytes are there.
    if (has_parent && r.halves(parent)) style.parent_id = parent;
    return style;
}

Result<std::vector<uint8_t>> encode_para_style(const ParaStyle& style) {
    FieldWriter w(kParaStyleLimit);
    w.str(style.name);
    w.u8(style.align);
    for (int i = 0; i < 6; ++i) w.f32_raw(style.metrics[i]);
    // Bit 0 marks ref1 and bit 1 marks ref2; only the ids that are present follow, in that order.
    w.u8(static_cast<uint8_t>((style.ref1 ? 1 : 0) | (style.ref2 ? 2 : 0)));
    if (style.ref1) w.halves(*style.ref1);
    if (style.ref2) w.halves(*style.ref2);
    return w.finish();
}

ParaStyle decode_para_style(const uint8_t* data, size_t size) {
    ParaStyle style;
    FieldReader r(data, size);
    r.str(style.name);
    r.u8(style.align);
    for (int i = 0; i < 6; ++i) r.f32_raw(style.metrics[i]);
    uint8_t flags = 0;
    r.u8(flags);
    uint32_t ref = 0;
    // The order must match the writer's: with only bit 1 set, the next four bytes belong to ref2,
    // and the ref1 line reads nothing.
    if ((flags & 1) && r.halves(ref)) style.ref1 = ref;
    if ((flags & 2) && r.halves(ref)) style.ref2 = ref;
    return style;
}

Result<std::vector<uint8_t>> encode_page_style(const PageStyle& style) {
    FieldWriter w(kPageStyleLimit);
    w.str(style.name);
    // The six lengths go in fixed order as raw floats, so the name plus its prefix and these 26
    // bytes must fit in 128 bytes.
    for (float f : {style.width, style.height, style.margin_top, style.margin_bottom, style.margin_left,
                    style.margin_right})
        w.f32_raw(f);
    w.u8(style.aux);
    w.u8(style.landscape ? 1 : 0);
    return w.finish();
}

PageStyle decode_page_style(const uint8_t* data, size_t size) {
    PageStyle style;
    FieldReader r(data, size);
    r.str(style.name);
    for (float* f : {&style.width, &style.height, &style.margin_top, &style.margin_bottom, &style.margin_left,
                     &style.margin_right})
        r.f32_raw(*f);
    r.u8(style.aux);
    uint8_t landscape = 0;
    r.u8(landscape);
    // Any nonzero byte counts as landscape.
    style.landscape = landscape != 0;
    return style;
}

// --- content records ---

std::vector<uint8_t> encode_run(const Run& run) {
    return encode_run(run.style_id, run.text);
}

// Has no size limit and cannot fail: a 4-byte style id split into two 16-bit halves, then the text
// bytes with no length prefix, so the text ends where the record ends.
std::vector<uint8_t> encode_run(uint32_t style_id, std::string_view text) {
    std::vector<uint8_t> out(4 + text.size());
    store_u16(out.data(), static_cast<uint16_t>(style_id >> 16));
    store_u16(out.data() + 2, static_cast<uint16_t>(style_id & 0xFFFF));
    if (!text.empty()) std::memcpy(out.data() + 4, text.data(), text.size());
    return out;
}

Run decode_run(const uint8_t* data, size_t size) {
    Run run;
    FieldReader r(data, size);
    // With fewer than 4 bytes the run stays at style 0 with empty text; otherwise everything after
    // the first 4 bytes is the text.
    if (r.halves(run.style_id)) run.text.assign(reinterpret_cast<const char*>(data) + 4, size - 4);
    return run;
}

std::vector<uint8_t> encode_section(uint32_t page_style_id) {
    std::vector<uint8_t> out(4);
    store_be32(out.data(), page_style_id);
    return out;
}

std::optional<uint32_t> decode_section(const uint8_t* data, size_t size) {
    // Records shorter than 4 bytes give nullopt; bytes past the first four are ignored.
    if (size < 4) return std::nullopt;
    return load_be32(data);
}

Result<std::vector<uint8_t>> encode_paragraph(const Paragraph& paragraph) {
    // The capacity is exactly the record's size, so only a tag that str refuses makes this fail.
    FieldWriter w(4 + 1 + 1 + string_field_size(paragraph.semantic_tag) + 8 + 4);
    w.halves(paragraph.para_style_id);
    w.u8(static_cast<uint8_t>(paragraph.type));
    w.u8(paragraph.outline_level);
    w.str(paragraph.semantic_tag);
    w.u64(paragraph.aux);
    w.f32_raw(paragraph.importance);
    return w.finish();
}

void decode_paragraph(const uint8_t* data, size_t size, Paragraph& paragraph) {
    // Fills an existing paragraph, so section_id, id and runs stay as the caller set them.
    FieldReader r(data, size);
    r.halves(paragraph.para_style_id);
    uint8_t type = 0;
    r.u8(type);
    // Unlike the other fields, a missing type byte sets type 0, Document, and a missing importance
    // below sets 0.0, because both go through locals that start at zero.
    paragraph.type = static_cast<StructureType>(type);
    r.u8(paragraph.outline_level);
    r.str(paragraph.semantic_tag);
    r.u64(paragraph.aux);
    float importance = 0.0f;
    r.f32_raw(importance);
    paragraph.importance = importance;
}

// --- structure index, embeddings, events ---

Result<std::vector<uint8_t>> encode_structure_entry(const Paragraph& paragraph) {
    std::string preview = paragraph.plain_text();
    // The preview is the first kPreviewBytes bytes of the joined text, cut by byte count.
    if (preview.size() > kPreviewBytes) preview.resize(kPreviewBytes);
    FieldWriter w(1 + string_field_size(paragraph.semantic_tag) + 4 + string_field_size(preview));
    w.u8(paragraph.outline_level);
    w.str(paragraph.semantic_tag);
    w.f32_raw(paragraph.importance);
    w.str(preview);
    return w.finish();
}

std::vector<uint8_t> encode_embedding(const std::vector<float>& vector) {
    // Four bytes per float, holding its bit pattern through store_u32; an empty vector gives an
    // empty record.
    std::vector<uint8_t> out(4 * vector.size());
    for (size_t i = 0; i < vector.size(); ++i)
        store_u32(out.data() + 4 * i, std::bit_cast<uint32_t>(vector[i]));
    return out;
}

std::vector<float> decode_embedding(const uint8_t* data, size_t size) {
    // Bytes past a multiple of 4 are ignored: a 10-byte record gives two floats.
    std::vector<float> out(size / 4);
    for (size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<float>(load_u32(data + 4 * i));
    return out;
}

Result<std::vector<uint8_t>> encode_event(const DocumentEvent& event) {
    // One type byte, three 4-byte values, a 2-byte length and the text, 15 bytes plus the text,
    // exactly the capacity.
    FieldWriter w(15 + event.text.size());
    w.u8(event.type);
    w.be32(event.a);
    w.be32(event.b);
    w.be32(event.c);
    w.str(event.text);
    return w.finish();
}

std::optional<DocumentEvent> decode_event(const uint8_t* data, size_t size) {
    if (size < kEventMinSize) return std::nullopt;
    DocumentEvent event;
    event.type = data[0];
    event.a = load_be32(data + 1);
    event.b = load_be32(data + 5);
    event.c = load_be32(data + 9);
    // The text length sits at offset 13, and the text is taken only when all its bytes are
    // present, otherwise it stays empty; exactly 15 bytes means no text.
    if (size > 15) {
        const size_t length = load_u16(data + 13);
        if (15 + length <= size) event.text.assign(reinterpret_cast<const char*>(data) + 15, length);
    }
    return event;
}

}  // namespace tivra
