/*
 * Trims, compares, lower-cases, strips and walks text that may be ASCII, UTF-8 or partly neither.
 * The ASCII helpers look at single bytes, while the Unicode ones go through character_at, either
 * directly or by way of the characters() walk, and then ask ICU about each code point. The helpers
 * for text cut at a byte position need no decoding and judge lead and continuation bytes by their
 * values. Functions that answer a string_view answer a part of the caller's text, which must
 * outlive the result. The only state kept between calls is the compiled expression behind
 * strip_ansi.
 */
#include "platform/text.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include <re2/re2.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace talvoria::platform {

std::string_view trim_ascii_space(std::string_view text) {
    auto is_space = [](char letter) {
        return letter == ' ' || letter == '\t' || letter == '\n' || letter == '\r' ||
               letter == '\f' || letter == '\v';
    };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

namespace {

// Every byte of a multi-byte UTF-8 character lies outside A to Z, so this can run over UTF-8 text
// without damaging it.
char lower_letter(char letter) {
    return letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
}

}  // namespace

bool is_visible_ascii(std::string_view text) {
    // Bytes from 0x80 up fail whether char is signed or not: they are either negative, so below
    // the space, or above the tilde. An empty text passes.
    return std::all_of(text.begin(), text.end(),
                       [](char byte) { return byte == '\t' || (byte >= ' ' && byte <= '~'); });
}

std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    for (char& letter : lowered)
        letter = lower_letter(letter);
    return lowered;
}

bool equal_ignoring_ascii_case(std::string_view left, std::string_view right) {
    if (left.size() != right.size())
        return false;
    for (std::size_t index = 0; index < left.size(); ++index) {
        if (lower_letter(left[index]) != lower_letter(right[index]))
            return false;
    }
    return true;
}

namespace {

// Compiled once and shared by every thread: output is stripped often.
const RE2& control_sequence() {
    // Latin-1 makes the expression work on bytes, so output that is not valid UTF-8 passes
    // through untouched; the expression itself is pure ASCII.
    static const RE2 expression = [] {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        // "ESC[1;31mred" becomes "red": "1;31" are the parameters and "m" the final character. A
        // sequence that ends before its final character does not match and stays in the text.
        return RE2("\\x1b\\[[0-9;?]*[ -/]*[@-~]", options);
    }();
    return expression;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
    std::string stripped(text);
    RE2::GlobalReplace(&stripped, control_sequence(), "");
    return stripped;
}

std::string describe_errno(int error) {
    return std::error_code(error, std::generic_category()).message();
}

Character character_at(std::string_view text, std::size_t offset) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    auto next = static_cast<std::int32_t>(offset);
    UChar32 code_point;
    // U8_NEXT moves `next` past the bytes it consumed, at least one, so a walk always advances. It
    // sets a negative code point for an ill-formed sequence. It reads the first byte without
    // checking the length, hence the rule that the offset lies inside the text.
    U8_NEXT(bytes, next, length, code_point);
    return {code_point < 0 ? k_not_a_character : static_cast<char32_t>(code_point),
            text.substr(offset, static_cast<std::size_t>(next) - offset)};
}

namespace {

bool is_continuation_byte(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

Character character_before(std::string_view text, std::size_t end) {
    // A character has at most three continuation bytes after its first byte.
    std::size_t start = end - 1;
    // In "aé" (61 C3 A9) with end 3, the start moves from 2 back to 1, where the lead byte C3
    // decodes to two bytes that end exactly at 3.
    while (start > 0 && end - start < 4 && is_continuation_byte(text[start]))
        --start;
    Character character = character_at(text, start);
    // The bytes found may decode to something shorter. In C3 A9 80 with end 3, decoding from 0
    // gives two bytes, so the stray 80 is answered alone and the next step back finds the whole
    // "é".
    if (start + character.bytes.size() != end)
        return {k_not_a_character, text.substr(end - 1, 1)};
    return character;
}

bool is_ascii_letter_or_digit(char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9');
}

bool is_letter_or_digit(char32_t code_point) {
    if (code_point == k_not_a_character)
        return false;
    auto character = static_cast<UChar32>(code_point);
    if (u_hasBinaryProperty(character, UCHAR_ALPHABETIC))
        return true;
    // Digits are not Alphabetic, so numbers are recognised by category: "5" is a decimal digit and
    // "²" an other number.
    auto category = u_charType(character);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
           category == U_OTHER_NUMBER;
}

bool is_white_space(char32_t code_point) {
    return code_point != k_not_a_character &&
           u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE);
}

namespace {

// The white space characters of ASCII, each one byte in UTF-8 and never part of a longer sequence.
bool is_ascii_white_space(char byte) {
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

bool is_ascii(char byte) {
    return static_cast<unsigned char>(byte) < 0x80;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    // Most texts start and end with ASCII: those ends are trimmed byte by byte, and the characters
    // between them need no look.
    while (!text.empty() && is_ascii_white_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ascii_white_space(text.back()))
        text.remove_suffix(1);
    if (text.empty())
        return std::string_view();
    // The loops above stopped at both ends, so an ASCII byte there is known not to be white space.
    if (is_ascii(text.front()) && is_ascii(text.back()))
        return text;
    // These starting values mean nothing was found: if every character is white space, start stays
    // above end and the result is empty. For a no-break space, "a" and another no-break space (C2
    // A0 61 C2 A0), start becomes 2 and end 3, leaving "a".
    std::size_t start = text.size();
    std::size_t end = 0;
    // The iterator holds its own view of the text, so it may outlive the temporary that
    // characters() returns.
    for (auto walk = characters(text).begin(); walk != characters(text).end(); ++walk) {
        if (is_white_space(walk->code_point))
            continue;
        start = std::min(start, walk.offset());
        end = walk.offset() + walk->bytes.size();
    }
    return start < end ? text.substr(start, end - start) : std::string_view();
}

std::string collapse_white_space(std::string_view text) {
    std::string collapsed;
    collapsed.reserve(text.size());
    bool pending_space = false;
    for (Character character : characters(text)) {
        if (is_white_space(character.code_point)) {
            // A space is only remembered here and written before the next visible character.
            // Leading white space is dropped because nothing has been collected yet, and trailing
            // white space because no character follows it.
            pending_space = !collapsed.empty();
            continue;
        }
        if (pending_space) {
            collapsed.push_back(' ');
            pending_space = false;
        }
        collapsed.append(character.bytes);
    }
    return collapsed;
}

std::string lower_case(std::string_view text) {
    // Most texts are ASCII, whose mapping needs no tables.
    if (std::all_of(text.begin(), text.end(),
                    [](char byte) { return static_cast<unsigned char>(byte) < 0x80; }))
        return ascii_lower(text);
    std::string lowered;
    icu::StringByteSink<std::string> sink(&lowered, static_cast<std::int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    // The root locale: the same text lower-cases the same way whatever the user's language.
    icu::CaseMap::utf8ToLower("", 0,
                              icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                              sink, nullptr, status);
    // A failed mapping answers the text unchanged, so the caller gets no sign of the failure.
    if (U_FAILURE(status))
        return std::string(text);
    return lowered;
}

std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    for ([[maybe_unused]] Character character : characters(text))
        ++count;
    return count;
}

std::string_view first_characters(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (auto walk = characters(text).begin(); walk != characters(text).end(); ++walk) {
        // Testing before counting makes a limit of 0 answer an empty text. For "aéb" and a limit
        // of 2, the walk stops at "b", offset 3, and answers "aé".
        if (count == limit)
            return text.substr(0, walk.offset());
        ++count;
    }
    return text;
}

std::string_view last_whole_characters(std::string_view text, std::size_t byte_limit) {
    if (text.size() <= byte_limit)
        return text;
    // The cut may fall inside a character, so the result can be shorter than the limit: the last 2
    // bytes of "aéb" are A9 62, which leaves "b".
    return without_cut_character(text.substr(text.size() - byte_limit));
}

std::string_view without_cut_character(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size() && is_continuation_byte(text[start]))
        ++start;
    return text.substr(start);
}

std::size_t incomplete_tail(std::string_view text) {
    const std::size_t size = text.size();
    // An unfinished character has at most three bytes, since the longest complete one has four.
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(text[size - back]);
        if (is_continuation_byte(static_cast<char>(byte)))
            continue;  // a continuation byte: its lead byte is further back
        // Zero stands for ASCII and for bytes that can never lead a character, and so always meets
        // the test below.
        std::size_t length = 0;
        if (byte >= 0xC2 && byte <= 0xDF)
            length = 2;
        else if (byte >= 0xE0 && byte <= 0xEF)
            length = 3;
        else if (byte >= 0xF0 && byte <= 0xF4)
            length = 4;
        // For a text ending in E2 82, back is 2 and length 3, so the character is still open and
        // the answer is 2. Once AC arrives, back is 3 and the answer 0.
        if (length <= back)
            return 0;  // not a lead byte, or its character is complete (valid or not)
        // Only the second byte has special limits; the loop has already found any later ones to be
        // continuation bytes. ED A0 answers 0, because no further byte could make it valid.
        if (back >= 2) {
            // The second byte's range is narrower after some lead bytes (no overlong forms, no
            // surrogates, nothing past U+10FFFF).
            const auto second = static_cast<unsigned char>(text[size - back + 1]);
            unsigned char low = 0x80;
            unsigned char high = 0xBF;
            if (byte == 0xE0)
                low = 0xA0;
            else if (byte == 0xED)
                high = 0x9F;
            else if (byte == 0xF0)
                low = 0x90;
            else if (byte == 0xF4)
                high = 0x8F;
            if (second < low || second > high)
                return 0;
        }
        return back;
    }
    // Reached when the text is empty or the bytes looked at are all continuation bytes, so no lead
    // byte is waiting for more.
    return 0;
}

}  // namespace talvoria::platform
