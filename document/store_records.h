// The records a ".vrld" document keeps in its database's five trees, byte by byte,
// with the key builders, encoders and decoders.
//
// These layouts are a file format: files written by one build are read by another, so
// every width, order and byte order below is fixed. Keys hold big-endian numbers (and
// fixed-width upper-case hexadecimal in style keys) so that the B+Tree's bytewise key
// order is the order in which the loader wants the records.
//
//   tree 0 content    "__META__"             -> metadata: str title, str author, str language,
//                                               u64 aux1, u64 aux2 (at most 512 bytes)
//                     BE32 s, BE32 0, BE32 0 -> section: BE32 page style id
//                     BE32 s, BE32 p, BE32 0 -> paragraph: u32h style, u8 type, u8 level,
//                                               str tag, u64 aux, f32 importance
//                     BE32 s, BE32 p, BE32 k+1 -> run k: u32h style id, text to the end
//   tree 1 style      "C:%08X" "G:%08X" "P:%08X" -> character / page / paragraph style
//   tree 2 structure  u8 type, BE32 s, BE32 p -> u8 level, str tag, f32 importance,
//                                               str preview (first 200 bytes of the text)
//   tree 3 embedding  BE64 id                -> n x f32 (no count)
//   tree 4 event      BE64 clock ns          -> u8 type, BE32 a, BE32 b, BE32 c, str text
//
// Field forms: u64 and f32 little-endian; "str" is a u16 little-endian length and the
// bytes; "u32h" (u32 halves) is the high u16 then the low u16, each little-endian; a
// character style's size is a float stored as u32 halves, every other float raw.
//
// Encoders refuse what does not fit (BufferTooSmall "Buffer too small"), including strings
// over 65535 bytes; they never store a cut length. Decoders never fail and never read
// past the value: a field whose bytes are missing keeps the model's default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "document/model.h"

namespace tivra {

// Address of a section (paragraph 0, run 0), a paragraph (run 0) or run k (run k + 1).
struct ContentKey {
    uint32_t section = 0;
    uint32_t paragraph = 0;
    uint32_t run = 0;
};

// One record of the event tree. The numbers carry whatever meaning the caller gives them.
struct DocumentEvent {
    uint8_t type = 0;
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
    std::string text;
};

inline constexpr size_t kContentKeySize = 12;
inline constexpr size_t kStyleKeySize = 10;
inline constexpr size_t kIdKeySize = 8;
inline constexpr size_t kStructureKeySize = 9;
inline constexpr size_t kPreviewBytes = 200;
// The smallest event value that carries type, a, b and c.
inline constexpr size_t kEventMinSize = 13;

// --- keys ---
std::vector<uint8_t> make_meta_key();
std::vector<uint8_t> make_style_key(char type_letter, uint32_t id);
std::vector<uint8_t> encode_content_key(const ContentKey& key);
ContentKey decode_content_key(const uint8_t* twelve_bytes);
std::vector<uint8_t> make_section_key(uint32_t section);
std::vector<uint8_t> make_paragraph_key(uint32_t section, uint32_t paragraph);
// `run` is the run's index + 1.
std::vector<uint8_t> make_run_key(uint32_t section, uint32_t paragraph, uint32_t run);
std::vector<uint8_t> make_structure_key(uint8_t type, uint32_t section, uint32_t paragraph);
// Keys of the embedding and event trees.
std::vector<uint8_t> make_id_key(uint64_t id);
// The big-endian number formed by the first min(8, size) bytes of a key.
uint64_t decode_id_key(const uint8_t* data, size_t size);

// --- key forms: a key of another form cannot belong to the tree (it is damage, not a record
// to pass over: a tree whose root another tree's page replaced holds only such keys) ---
// The content tree: 12 bytes, or the metadata key.
bool is_content_key(ByteSpan key);
// The style tree: 'C', 'G' or 'P', ':' and the id as eight upper-case hexadecimal digits.
bool is_style_key(ByteSpan key);
// The embedding and event trees: 8 bytes.
bool is_id_key(ByteSpan key);

// --- size-limited records ---
Result<std::vector<uint8_t>> encode_document_meta(const DocumentMeta& meta);
DocumentMeta decode_document_meta(const uint8_t* data, size_t size);
Result<std::vector<uint8_t>> encode_char_style(const CharStyle& style);
CharStyle decode_char_style(const uint8_t* data, size_t size);
Result<std::vector<uint8_t>> encode_para_style(const ParaStyle& style);
ParaStyle decode_para_style(const uint8_t* data, size_t size);
Result<std::vector<uint8_t>> encode_page_style(const PageStyle& style);
PageStyle decode_page_style(const uint8_t* data, size_t size);

// --- content records ---
std::vector<uint8_t> encode_run(const Run& run);
// The record of a run of style `style_id` holding `text` (a piece of a longer run's text).
std::vector<uint8_t> encode_run(uint32_t style_id, std::string_view text);
Run decode_run(const uint8_t* data, size_t size);
std::vector<uint8_t> encode_section(uint32_t page_style_id);
// The page style id of a section record; empty when the value holds fewer than 4 bytes.
std::optional<uint32_t> decode_section(const uint8_t* data, size_t size);
// Fails only for a semantic tag over 65535 bytes.
Result<std::vector<uint8_t>> encode_paragraph(const Paragraph& paragraph);
// Fills every field but the ids, which come from the key. A missing type reads as 0,
// a missing importance as 0.
void decode_paragraph(const uint8_t* data, size_t size, Paragraph& paragraph);

// --- structure index, embeddings, events ---
// The preview is the first 200 bytes of the paragraph's text, cut by bytes even inside
// a character (the index is written for other readers and never read back here).
Result<std::vector<uint8_t>> encode_structure_entry(const Paragraph& paragraph);
std::vector<uint8_t> encode_embedding(const std::vector<float>& vector);
// floor(size / 4) floats; trailing bytes of an incomplete float are ignored.
std::vector<float> decode_embedding(const uint8_t* data, size_t size);
Result<std::vector<uint8_t>> encode_event(const DocumentEvent& event);
// Empty for values shorter than 13 bytes. The text is read only when its whole length
// lies inside the value; otherwise it stays empty.
std::optional<DocumentEvent> decode_event(const uint8_t* data, size_t size);

}  // namespace tivra
