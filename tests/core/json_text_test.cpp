#include "core/json_text.h"

#include <gtest/gtest.h>

namespace tivra {
namespace {

TEST(JsonText, EscapesOrDropsControlBytesAndKeepsTheRest) {
    struct Case {
        std::string in;
        std::string escaped;
        std::string dropped;
    } cases[] = {
        {"plain", "plain", "plain"},
        {"a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c"},
        {"\t\n\r", "\\t\\n\\r", "\\t\\n\\r"},
        {std::string("x\0y", 3), "x\\u0000y", "xy"},
        {"\x01\x1f\x7f", "\\u0001\\u001f\x7f", "\x7f"},
        {"한글 \xff", "한글 \xff", "한글 \xff"},  // bytes from 0x80 pass unchanged
    };
    for (const auto& c : cases) {
        // Starting both strings with "[" shows the function appends rather than replaces.
        std::string escaped = "[", dropped = "[";
        append_json_escaped(escaped, c.in);
        append_json_escaped(dropped, c.in, JsonControlBytes::Drop);
        EXPECT_EQ(escaped, "[" + c.escaped) << testing::PrintToString(c.in);
        EXPECT_EQ(dropped, "[" + c.dropped) << testing::PrintToString(c.in);
    }
}

}  // namespace
}  // namespace tivra
