// Text extraction: turns a file on disk into plain UTF-8 text for indexing and for the
// library's extraction call. The extractor is chosen by the file's extension: PDF text
// objects, HWP (compound-document and ZIP forms), the ZIP-based office formats, Markdown
// or plain text.
//
// Extraction never throws and never says why it failed: anything unreadable gives empty
// text. Every extractor reads its whole bounded input in one read (at most `limit`
// bytes; 5 MiB for PDF, 2 MiB for compound-document HWP) and is reentrant; the only
// shared state is the DEFLATE decoder's fixed tables, built once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tivra {

struct ExtractResult {
    std::string text;    // the extracted UTF-8 text, empty when nothing could be read
    std::string format;  // "pdf", "hwp", "docx", "xlsx", "pptx", "jar", "odt", "md" or "text"
    std::string path;    // the path argument, unchanged
    bool ok = false;     // exactly when text is not empty
};

// --- Dispatch and plain formats ---

ExtractResult extract_text(const std::string& path, size_t limit);
// The first min(file size, max_bytes) bytes, unchanged; "" when the file cannot be read
// or holds more than 10 NUL bytes among its first 1024 bytes (taken as binary).
std::string read_text_file(const std::string& path, size_t max_bytes);
std::string markdown_to_text(const std::string& markdown);
// True for ".pdf", ".docx", ".xlsx", ".pptx", ".jar", ".odt" and ".hwp", in any case.
bool is_binary_document_ext(const std::string& extension);

// --- PDF: strings of the uncompressed text objects (BT ... ET) ---

inline constexpr size_t kPdfReadCap = 5242880;

std::string extract_pdf_text(const std::string& path, size_t limit);
// The same on bytes already read (the caller applies the read cap).
std::string extract_pdf_text_from_buffer(std::string_view data, size_t limit);
// Parses the literal "(...)" or hexadecimal "<...>" string at pos and leaves pos after
// it; at any other byte gives "" with pos unchanged.
std::string parse_pdf_string(std::string_view data, size_t& pos);

// --- ZIP-based office formats ---

struct ZipLocalEntry {
    uint16_t flags = 0;  // general purpose bits; bit 3: sizes in a trailing data descriptor
    uint16_t method = 0;
    uint32_t comp_size = 0;
    uint32_t uncomp_size = 0;
    std::string name;
    bool valid = false;  // the whole header and its name lie inside the data, signature matches
};

// One block per text entry in archive order: "--- " + name + " ---\n" + text + "\n".
// An XML entry's markup is stripped by the table of its format, told by its name
// (markup_stripper.h), so that the words the document keeps apart stay apart.
// Entries whose local header leaves their sizes to a data descriptor take them from the
// central directory.
//
// Each entry gives at most `limit` bytes of text: it is decoded, its markup stripped as
// it goes, until its text reaches the limit or its stream ends. The walk's work is
// bounded by one budget: 8 times the limit, or 16 times the archive's size when that is
// more. A byte copied out of the archive costs one unit, and so does each byte a
// compressed entry's decode produces (also past its declared size), and each block of it
// costs more: a fixed number (kInflateBlockCost), and for a block that brings its own
// code tables, a number in proportion to the code lengths it declares
// (inflate_table_cost) and to the entries of the lookups it fills (inflate_lookup_cost).
// An entry that meets the end of the budget gives the text of what
// was decoded of it and ends the walk; the walk ends as well once the text passes the
// limit.
std::string extract_zip_text(const std::string& path, size_t limit);
// The same on bytes already read. `bytes_processed`, when given, receives what the walk
// paid from its budget.
std::string extract_zip_text_from_buffer(std::string_view data, size_t limit,
                                         size_t* bytes_processed = nullptr);
ZipLocalEntry parse_zip_local_header(std::string_view data, size_t pos);
bool is_text_zip_entry(const std::string& name);
uint16_t read_le16(const uint8_t* bytes);
uint32_t read_le32(const uint8_t* bytes);

// --- HWP ---

inline constexpr size_t kHwpReadCap = 2097152;

std::string extract_hwp_text(const std::string& path, size_t limit);
// The compound-document form on bytes already read: its "PrvText" stream when the
// buffer is a well-formed compound file that has one, else a scan of all of the bytes as
// UTF-16LE. "" for anything else, including the ZIP form.
std::string extract_hwp_ole2_text(std::string_view data, size_t limit);
// The UTF-16LE scan: printable ASCII, Hangul and CJK units kept, runs of other units
// turned into line breaks, lines with fewer than 2 bytes above 0x20 dropped.
std::string scan_utf16_text(std::string_view data, size_t limit);

}  // namespace tivra
