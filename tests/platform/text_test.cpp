#include "platform/text.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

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

TEST(Text, AWalkGivesEachCharacterAndTakesAnIllFormedSequenceAsOne) {
    // "a", "é", a lone continuation byte, "€", a cut-off "€" at the end.
    std::string_view text = "a\xC3\xA9\x80\xE2\x82\xAC\xE2\x82";
    std::vector<std::pair<char32_t, std::string_view>> walked;
    for (Character character : characters(text))
        walked.emplace_back(character.code_point, character.bytes);
    EXPECT_EQ(walked, (std::vector<std::pair<char32_t, std::string_view>>{
                          {U'a', "a"},
                          {U'\u00E9', "\xC3\xA9"},
                          {k_not_a_character, "\x80"},
                          {U'\u20AC', "\xE2\x82\xAC"},
                          {k_not_a_character, "\xE2\x82"},
                      }));
    EXPECT_EQ(count_characters(text), 5u);
    EXPECT_EQ(count_characters(""), 0u);

    // Walked from the end, the same text gives the same characters in reverse.
    std::vector<std::pair<char32_t, std::string_view>> backwards;
    for (std::size_t end = text.size(); end > 0;) {
        Character character = character_before(text, end);
        backwards.emplace_back(character.code_point, character.bytes);
        end -= character.bytes.size();
    }
    std::reverse(backwards.begin(), backwards.end());
    EXPECT_EQ(backwards, walked);
    // Continuation bytes past what a character can have are each ill-formed on their own.
    EXPECT_EQ(character_before("\xE2\x82\xAC\x80", 4).bytes, "\x80");
    EXPECT_EQ(character_before("\xF0\x9F\x98\x80", 4).code_point, U'\U0001F600');
}

TEST(Text, UnicodeWhiteSpaceIsTrimmedAndCollapsed) {
    struct Case {
        std::string_view text, trimmed, collapsed;
    };
    const Case cases[] = {
        {"  a  b ", "a  b", "a b"},
        {"\t\n\r\f\v", "", ""},
        // No-break space, ideographic space, line separator and next line are white space.
        {"\xC2\xA0x\xE3\x80\x80\xE2\x80\xA8y\xC2\x85", "x\xE3\x80\x80\xE2\x80\xA8y", "x y"},
        // A zero-width space and a byte-order mark are not.
        {"\xE2\x80\x8Bz\xEF\xBB\xBF", "\xE2\x80\x8Bz\xEF\xBB\xBF", "\xE2\x80\x8Bz\xEF\xBB\xBF"},
        // Bytes that are not UTF-8 are kept where they stand.
        {" \xFF  \xFE ", "\xFF  \xFE", "\xFF \xFE"},
        {"", "", ""},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(trim_white_space(test.text), test.trimmed) << test.text;
        EXPECT_EQ(collapse_white_space(test.text), test.collapsed) << test.text;
    }
    EXPECT_TRUE(is_white_space(U'\u3000'));
    EXPECT_FALSE(is_white_space(k_not_a_character));
}

TEST(Text, LowerCaseUsesUnicodesFullMapping) {
    struct Case {
        std::string_view text, lowered;
    };
    const Case cases[] = {
        {"Total: 12 USD", "total: 12 usd"},
        {"GR\xC3\x96\xC3\x9F"
         "E",
         "gr\xC3\xB6\xC3\x9F"
         "e"},                                                     // GRÖßE
        {"\xCE\xA3\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x82"},  // a final sigma at the end
        {"\xC4\xB0", "i\xCC\x87"},  // a capital I with a dot grows into two characters
        {"\xE2\x84\xAA", "k"},      // the Kelvin sign becomes an ASCII letter
        {"A\xFF"
         "B",
         "a\xFF"
         "b"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(lower_case(test.text), test.lowered) << test.text;
}

TEST(Text, CutsByCharactersAndFindsAnIncompleteTail) {
    EXPECT_EQ(first_characters("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(first_characters("h\xC3\xA9llo", 0), "");
    EXPECT_EQ(first_characters("h\xC3\xA9", 9), "h\xC3\xA9");
    // The latest bytes within a limit, never starting inside a character.
    EXPECT_EQ(last_whole_characters("ab\xE2\x82\xAC", 3), "\xE2\x82\xAC");
    EXPECT_EQ(last_whole_characters("ab\xE2\x82\xAC", 2), "");
    EXPECT_EQ(last_whole_characters("ab\xE2\x82\xAC", 4), "b\xE2\x82\xAC");
    EXPECT_EQ(last_whole_characters("abc", 9), "abc");
    // A text read from the middle of a character drops that character's remaining bytes only.
    EXPECT_EQ(without_cut_character("\x82\xAC\xE2\x82\xAC"), "\xE2\x82\xAC");
    EXPECT_EQ(without_cut_character("\xA9z"), "z");
    EXPECT_EQ(without_cut_character("h\xC3\xA9"), "h\xC3\xA9");
    EXPECT_EQ(without_cut_character("\x80\x80"), "");

    struct Case {
        std::string_view text;
        std::size_t tail;
    };
    const Case cases[] = {
        {"abc", 0},           {"a\xE2", 1},  // the lead byte of a three-byte character
        {"a\xE2\x82", 2},                    // two of its three bytes
        {"a\xE2\x82\xAC", 0},                // complete
        {"a\xF0\x9F\x98", 3},                // three of four bytes
        {"a\xE0\x80", 0},                    // an overlong form can never complete
        {"a\xED\xA0", 0},                    // nor can a surrogate
        {"a\x80", 0},                        // a stray continuation byte
        {"a\xC0", 0},                        // a byte that never starts a character
    };
    for (const auto& test : cases)
        EXPECT_EQ(incomplete_tail(test.text), test.tail) << test.text;
}

}  // namespace
}  // namespace talvoria::platform
