#include "core/result.h"

#include <ostream>

namespace tivra {

std::ostream& operator<<(std::ostream& out, ErrorCode code) {
    const char* name = "unnamed";
    switch (code) {
        case ErrorCode::Ok:
            name = "Ok";
            break;
        case ErrorCode::IoError:
            name = "IoError";
            break;
        case ErrorCode::Corrupted:
            name = "Corrupted";
            break;
        case ErrorCode::NotFound:
            name = "NotFound";
            break;
        case ErrorCode::AlreadyExists:
            name = "AlreadyExists";
            break;
        case ErrorCode::BufferTooSmall:
            name = "BufferTooSmall";
            break;
    }
    return out << name << " (" << static_cast<uint32_t>(code) << ")";
}

}  // namespace tivra
