/*
 * Prints an error code as its name and its number in parentheses, such as "Corrupted (2)", by
 * looking the name up in a fixed table.
 */
#include "core/result.h"

#include <ostream>

namespace tivra {

std::ostream& operator<<(std::ostream& out, ErrorCode code) {
    struct Named {
        ErrorCode code;
        const char* name;
    };
    static constexpr Named kNames[] = {
        {ErrorCode::Ok, "Ok"},
        {ErrorCode::IoError, "IoError"},
        {ErrorCode::Corrupted, "Corrupted"},
        {ErrorCode::NotFound, "NotFound"},
        {ErrorCode::AlreadyExists, "AlreadyExists"},
        {ErrorCode::BufferTooSmall, "BufferTooSmall"},
    };
    // A code with no table entry still prints, as "unnamed" with its number.
    const char* name = "unnamed";
    for (const Named& n : kNames) {
        if (n.code == code) name = n.name;
    }
    return out << name << " (" << static_cast<uint32_t>(code) << ")";
}

}  // namespace tivra
