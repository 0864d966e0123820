// Text from Qt widgets into the program's UTF-8, through the project's converter so that a
// lone surrogate becomes U+FFFD.
#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "core/text.h"

namespace tivra {

inline std::u16string_view utf16_of(const QString& text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size())};
}

inline std::string utf8_of(const QString& text) {
    return wide_to_utf8(utf16_of(text));
}

}  // namespace tivra
