// The streaming markup stripper of the office formats' XML parts: markup in, text out,
// in pieces of any size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace tivra {

// Turns markup into text as it arrives, in pieces of any size, looking at each byte once
// (but for the bytes after an '&' that starts no entity, which are read again as text: 9
// at most). A tag runs from its '<' to the next '>' (a '<' inside it starts nothing) and
// is dropped; its name decides what it adds before itself (kSeparators), and a name cut
// off by the end of the markup adds nothing. A stray '>' is dropped. An '&' with a ';'
// among the 9 bytes after it is an entity: the five named ones and numeric character
// references become their characters, any other name gives '?'. Otherwise the '&' is
// copied and the bytes after it are read as text.
class MarkupStripper {
public:
    // Appends the text to `out`; the text starts at out's end as it is now.
    explicit MarkupStripper(std::string& out) : out_(out), start_(out.size()) {}

    void feed(std::string_view piece);
    // The markup has ended: an '&' still waiting for its ';' is copied.
    void finish() {
        while (state_ == State::kEntity) no_entity();
    }

private:
    // Room for the longest name of the separator table and one byte more.
    static constexpr size_t kHeldBytes = 16;

    enum class State { kText, kName, kTag, kEntity };

    const char* read_tag(const char* p, const char* end);
    const char* read_markup(const char* p, const char* end);
    // Keeps the bytes of a name or an entity that the end of a piece cut, up to the
    // size of held_, and gives all that is kept.
    std::string_view hold(const char* from, const char* to) {
        const size_t n = std::min(static_cast<size_t>(to - from), sizeof held_ - held_size_);
        std::memcpy(held_ + held_size_, from, n);
        held_size_ += n;
        return {held_, held_size_};
    }
    void separate(char separator);
    void add_entity(std::string_view name);
    void no_entity();

    std::string& out_;
    const size_t start_;
    State state_ = State::kText;
    // The start of a name or of the bytes after an '&', from the pieces before this one;
    // a name longer than kLongestName adds nothing, so no more of it is kept.
    char held_[kHeldBytes] = {};
    size_t held_size_ = 0;
};

}  // namespace tivra
