// The editor's selection anchor and caret. The caret is where typing, Backspace, Enter,
// Copy, Cut, Paste and the input method act and where the caret is drawn; the anchor is
// the other end of a selection, which nothing reads yet. Either may name a run or offset
// past what exists: edits clamp them.
#pragma once

#include "document/model.h"

namespace tivra {

class Cursor {
public:
    // Collapses the selection: both ends at `pos`.
    void set(const Position& pos) {
        anchor_ = pos;
        caret_ = pos;
    }
    // Moves the caret only.
    void extend(const Position& pos) { caret_ = pos; }

    Position caret() const { return caret_; }
    Position anchor() const { return anchor_; }

private:
    Position anchor_;
    Position caret_;
};

}  // namespace tivra
