#include "commands/documents.hpp"

#include <gtest/gtest.h>

namespace talvoria::commands::documents {
namespace {

TEST(PercentDecode, DecodesEscapesAndKeepsEverythingElse) {
    struct Case {
        std::string_view text, decoded;
    };
    const Case cases[] = {
        // Three escaped bytes that together form one character.
        {"Q3%20report%E2%9C%93.docx", "Q3 report\xe2\x9c\x93.docx"},
        {"%7e%7E", "~~"},
        {"100%", "100%"},
        {"50%zz", "50%zz"},
        {"%4", "%4"},
        {"a%2", "a%2"},
        {"a+b", "a+b"},
        {"%FF", "\xef\xbf\xbd"},
        {"%E2%9C", "\xef\xbf\xbd"},                    // a cut-off character is one replacement
        {"%\xc3\xa9t\xc3\xa9", "%\xc3\xa9t\xc3\xa9"},  // "%" before a non-ASCII character
        {"%%41", "%A"},
        {"", ""},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(percent_decode(test.text), test.decoded) << test.text;
    }
}

}  // namespace
}  // namespace talvoria::commands::documents
