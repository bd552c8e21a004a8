#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace talvoria::platform {
namespace {

TEST(Text, CaseFoldingTouchesOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lower("Content-TYPE: X"), "content-type: x");
    // Bytes of other characters (here "É" in UTF-8) are left as they are.
    EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");

    struct Case {
        std::string_view left, right;
        bool equal;
    };
    const Case cases[] = {
        {"HTTPS", "https", true}, {"", "", true},        {"mailto:", "MailTo:", true},
        {"https", "http", false}, {"a-z", "A_Z", false}, {"\xC3\x89", "\xC3\xA9", false},
    };
    for (const auto& test : cases)
        EXPECT_EQ(equal_ignoring_ascii_case(test.left, test.right), test.equal) << test.left;
}

TEST(Text, TrimmingRemovesAsciiSpaceAtBothEndsOnly) {
    EXPECT_EQ(trim_ascii_space(" \t\r\n value  x \f\v"), "value  x");
    EXPECT_EQ(trim_ascii_space(" \r\n"), "");
}

}  // namespace
}  // namespace talvoria::platform
