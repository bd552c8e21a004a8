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

TEST(Text, StripAnsiRemovesControlSequencesAndKeepsEverythingElse) {
    struct Case {
        std::string_view text, stripped;
    };
    const Case cases[] = {
        {"\x1b[32mready \x1b[0m", "ready "},
        {"\x1b[1;31mError:\x1b[39;49m bad", "Error: bad"},
        {"\x1b[?25lhidden cursor\x1b[?25h", "hidden cursor"},
        {"progress\x1b[2K\x1b[1G50%", "progress50%"},
        {"\x1b[38;5;208morange", "orange"},
        {"\x1b[ q", ""},  // an intermediate byte before the final one
        {"no codes at all\r\n", "no codes at all\r\n"},
        // Left alone: a window title (ESC ] ... BEL), a character-set selection, a lone ESC,
        // parameters with "<", "=", ">" or ":", and other control characters.
        {"\x1b]0;my title\x07text", "\x1b]0;my title\x07text"},
        {"\x1b(Btext", "\x1b(Btext"},
        {"a\x1b", "a\x1b"},
        {"\x1b[>4;2m\x1b[=1c\x1b[38:5:1mx", "\x1b[>4;2m\x1b[=1c\x1b[38:5:1mx"},
        {"back\bspace\rreturn", "back\bspace\rreturn"},
        // Bytes that are not UTF-8 survive next to a removed sequence.
        {"\xff\x1b[0m\xfe", "\xff\xfe"},
        {"ok \xe2\x9c\x93\x1b[0m", "ok \xe2\x9c\x93"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(strip_ansi(test.text), test.stripped) << test.text;
    }
}

}  // namespace
}  // namespace talvoria::platform
