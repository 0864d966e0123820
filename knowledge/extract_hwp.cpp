// HWP files: the older compound-document (OLE2) form and the newer ZIP form, told
// apart by their first bytes. The ZIP form goes to the office extractor. In the
// compound-document form the body sections are compressed, so the text found is the
// UTF-16 text the file stores uncompressed: the "PrvText" preview stream when the
// compound file is well formed, else whatever a scan of all of the bytes finds.
#include <algorithm>
#include <limits>
#include <vector>

#include "core/bytes.h"
#include "core/text.h"
#include "knowledge/extract.h"
#include "platform/file_read.h"

namespace tivra {
namespace {

constexpr uint8_t kOle2Signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;

bool kept_unit(char16_t u) {
    return (u >= 0x0020 && u <= 0x007E) || (u >= 0xAC00 && u <= 0xD7A3) || (u >= 0x3131 && u <= 0x318E) ||
           (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3000 && u <= 0x303F) || (u >= 0xFF01 && u <= 0xFF5E) ||
           u == 0x0009 || u == 0x000A || u == 0x000D;
}

// A read-only view of a compound file held in memory. Every sector id, chain and size
// is checked against the buffer; any inconsistency makes the lookup fail.
class CompoundFile {
public:
    explicit CompoundFile(std::string_view data) : d_(data) {}

    // The bytes of the stream named `name` in the root storage, when the file is well
    // formed and has one.
    bool read_root_stream(std::u16string_view name, std::string& out) {
        if (!read_header() || !read_fat()) return false;
        std::string dir;
        if (!read_chain(first_dir_, dir)) return false;
        const uint8_t* root = nullptr;
        const uint8_t* found = nullptr;
        for (size_t off = 0; off + 128 <= dir.size(); off += 128) {
            const uint8_t* e = reinterpret_cast<const uint8_t*>(dir.data()) + off;
            const uint8_t type = e[0x42];
            if (off == 0) {
                if (type != 5) return false;
                root = e;
                continue;
            }
            if (type == 2 && entry_name(e) == name) {
                found = e;
                break;
            }
        }
        if (root == nullptr || found == nullptr) return false;
        const uint32_t start = u32(found + 0x74);
        const uint64_t size = u32(found + 0x78);
        if (size < mini_cutoff_) {
            std::string mini_stream;
            std::vector<uint32_t> minifat;
            if (!read_chain(u32(root + 0x74), mini_stream) || !read_minifat(minifat)) return false;
            return follow(
                start, minifat, mini_stream.size() / 64, size,
                [&](uint32_t id, std::string& to) {
                    const uint64_t at = uint64_t(id) * 64;
                    if (at + 64 > mini_stream.size()) return false;
                    to.append(mini_stream, at, 64);
                    return true;
                },
                out);
        }
        return read_chain(start, out, size);
    }

private:
    static uint16_t u16(const uint8_t* p) { return load_u16(p); }
    static uint32_t u32(const uint8_t* p) { return load_u32(p); }
    const uint8_t* at(size_t off) const { return reinterpret_cast<const uint8_t*>(d_.data()) + off; }

    static std::u16string entry_name(const uint8_t* e) {
        const size_t bytes = std::min<size_t>(u16(e + 0x40), 64);
        std::u16string name;
        for (size_t i = 0; i + 1 < bytes; i += 2) {
            const char16_t c = static_cast<char16_t>(e[i] | e[i + 1] << 8);
            if (c == 0) break;
            name += c;
        }
        return name;
    }

    bool read_header() {
        if (d_.size() < 512 || !std::equal(kOle2Signature, kOle2Signature + 8, at(0))) return false;
        if (u16(at(0x1C)) != 0xFFFE) return false;
        const uint16_t shift = u16(at(0x1E));
        if ((shift != 9 && shift != 12) || u16(at(0x20)) != 6) return false;
        sector_size_ = size_t(1) << shift;
        if (d_.size() < sector_size_) return false;
        sectors_ = (d_.size() - sector_size_) / sector_size_;  // sector 0 starts after the header sector
        num_fat_ = u32(at(0x2C));
        first_dir_ = u32(at(0x30));
        mini_cutoff_ = u32(at(0x38));
        first_minifat_ = u32(at(0x3C));
        first_difat_ = u32(at(0x44));
        num_difat_ = u32(at(0x48));
        return num_fat_ <= sectors_;
    }

    bool sector(uint32_t id, std::string& to) const {
        if (id >= sectors_) return false;
        to.append(d_.substr((size_t(id) + 1) * sector_size_, sector_size_));
        return true;
    }

    bool read_fat() {
        std::vector<uint32_t> fat_ids;
        for (size_t i = 0; i < 109 && fat_ids.size() < num_fat_; ++i)
            fat_ids.push_back(u32(at(0x4C + 4 * i)));
        uint32_t next = first_difat_;
        const size_t per_sector = sector_size_ / 4 - 1;
        for (uint32_t k = 0; k < num_difat_ && fat_ids.size() < num_fat_; ++k) {
            std::string s;
            if (!sector(next, s)) return false;
            const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
            for (size_t i = 0; i < per_sector && fat_ids.size() < num_fat_; ++i)
                fat_ids.push_back(u32(p + 4 * i));
            next = u32(p + 4 * per_sector);
        }
        if (fat_ids.size() != num_fat_) return false;
        for (uint32_t id : fat_ids) {
            std::string s;
            if (!sector(id, s)) return false;
            for (size_t i = 0; i + 4 <= s.size(); i += 4) {
                fat_.push_back(u32(reinterpret_cast<const uint8_t*>(s.data()) + i));
            }
        }
        return true;
    }

    bool read_minifat(std::vector<uint32_t>& minifat) const {
        std::string bytes;
        if (first_minifat_ == kEndOfChain) return true;
        if (!read_chain(first_minifat_, bytes)) return false;
        for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            minifat.push_back(u32(reinterpret_cast<const uint8_t*>(bytes.data()) + i));
        }
        return true;
    }

    // Follows a chain through `table` from `start`, appending each link's bytes, and
    // cuts the result to `size`. A sound chain visits each of the `links` sectors that
    // exist at most once, so a longer one (a loop) fails, as do an id outside the table
    // and a chain that ends before `size` bytes. The bound keeps a looping chain from
    // growing the output far past the file's own size.
    template <typename Fetch>
    static bool follow(uint32_t start, const std::vector<uint32_t>& table, size_t links, uint64_t size,
                       Fetch fetch, std::string& out) {
        out.clear();
        uint32_t id = start;
        for (size_t steps = 0; id != kEndOfChain && out.size() < size; ++steps) {
            if (steps >= links || id > kMaxRegularSector || id >= table.size()) return false;
            if (!fetch(id, out)) return false;
            id = table[id];
        }
        if (out.size() < size) return false;
        out.resize(static_cast<size_t>(size));
        return true;
    }

    // The whole chain of regular sectors from `start`, or its first `size` bytes.
    bool read_chain(uint32_t start, std::string& out,
                    uint64_t size = std::numeric_limits<uint64_t>::max()) const {
        const auto fetch = [&](uint32_t id, std::string& to) { return sector(id, to); };
        if (size != std::numeric_limits<uint64_t>::max())
            return follow(start, fat_, sectors_, size, fetch, out);
        out.clear();
        uint32_t id = start;
        for (size_t steps = 0; id != kEndOfChain; ++steps) {
            if (steps >= sectors_ || id >= fat_.size() || !sector(id, out)) return false;
            id = fat_[id];
        }
        return true;
    }

    std::string_view d_;
    size_t sector_size_ = 512;
    size_t sectors_ = 0;
    uint32_t num_fat_ = 0, first_dir_ = 0, mini_cutoff_ = 4096, first_minifat_ = 0, first_difat_ = 0,
             num_difat_ = 0;
    std::vector<uint32_t> fat_;
};

}  // namespace

std::string scan_utf16_text(std::string_view data, size_t limit) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(data.data());
    const size_t n = data.size();
    const size_t max_units = limit / 2;
    std::u16string units;
    for (size_t pos = 0; pos + 1 < n; pos += 2) {
        const char16_t u = static_cast<char16_t>(b[pos] | b[pos + 1] << 8);
        if (kept_unit(u)) {
            units += u;
        } else if (u != 0 && !units.empty()) {
            // A short fragment before the first real text is noise; later, each
            // rejected unit ends a line (the empty lines are dropped below).
            if (units.size() >= 4) {
                units += u'\n';
            } else {
                units.clear();
            }
        }
        if (units.size() > max_units) break;
    }

    const std::string text = wide_to_utf8(units);
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        size_t visible = 0;
        for (size_t i = start; i < end && visible < 2; ++i) visible += static_cast<uint8_t>(text[i]) > 0x20;
        if (visible >= 2) {
            out.append(text, start, end - start);
            out += '\n';
        }
        start = end + 1;
    }
    return out;
}

std::string extract_hwp_ole2_text(std::string_view data, size_t limit) {
    if (data.size() < 8 || !std::equal(kOle2Signature, kOle2Signature + 4, data.begin(),
                                       [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
        return "";
    }
    std::string preview;
    if (CompoundFile(data).read_root_stream(u"PrvText", preview)) return scan_utf16_text(preview, limit);
    return scan_utf16_text(data, limit);
}

std::string extract_hwp_text(const std::string& path, size_t limit) {
    std::string data;
    if (!read_regular_file(path, std::min(limit, kHwpReadCap), data) || data.size() < 8) return "";
    if (static_cast<uint8_t>(data[0]) == 0xD0) return extract_hwp_ole2_text(data, limit);
    if (data[0] == 'P' && data[1] == 'K') return extract_zip_text(path, limit);
    return "";
}

}  // namespace tivra
