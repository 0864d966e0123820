// The state of an input-method composition: whether one is in progress, where the caret
// stood when it began, and the composition text. The finished characters reach the document
// through ordinary text input, not through this state.
#pragma once

#include <string>
#include <utility>

#include "document/model.h"

namespace tivra {

class ImeComposition {
public:
    // Starts (or restarts) a composition with an empty text.
    void begin() {
        active_ = true;
        text_.clear();
    }
    void set_start(const Position& start) { start_ = start; }
    void set_text(const std::string& text) { text_ = text; }
    // Ends the composition and hands out its text, leaving the text empty.
    std::string end() {
        active_ = false;
        std::string out = std::move(text_);
        text_.clear();
        return out;
    }
    void cancel() {
        active_ = false;
        text_.clear();
    }
    bool is_active() const { return active_; }
    const std::string& text() const { return text_; }
    // The caret when the composition began; kept until the next set_start.
    const Position& start() const { return start_; }

private:
    bool active_ = false;
    std::string text_;
    Position start_;
};

}  // namespace tivra
