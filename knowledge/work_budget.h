// Units of work that one task may spend, shared by every step that does work for it: an
// archive walk pays from it for each byte it copies out of the archive, and each decode
// it runs pays for every byte and block it decodes.
#pragma once

#include <cstddef>

namespace tivra {

class WorkBudget {
public:
    explicit WorkBudget(size_t units) : left_(units) {}
    // Takes up to `units`, as many as are left; returns how many were taken.
    size_t take(size_t units) {
        const size_t taken = units < left_ ? units : left_;
        left_ -= taken;
        spent_ += taken;
        return taken;
    }
    // Takes `units` when that many are left; otherwise takes what is left and gives false.
    bool pay(size_t units) { return take(units) == units; }
    size_t left() const { return left_; }
    size_t spent() const { return spent_; }

private:
    size_t left_;
    size_t spent_ = 0;
};

}  // namespace tivra
