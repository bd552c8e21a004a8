#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace talvoria::platform {

// `text` without ASCII white space (space, tab, line feed, carriage return, form feed, vertical
// tab) at either end.
std::string_view trim_ascii_space(std::string_view text);

// `text` with the ASCII capital letters made small; every other byte stays as it is.
std::string ascii_lower(std::string_view text);

// Whether the byte is an ASCII letter or digit (a to z, A to Z, 0 to 9), whatever the locale.
bool is_ascii_letter_or_digit(char byte);

// Whether every byte is printable ASCII (space to tilde) or a tab, as HTTP header values that
// can be read as text are.
bool is_visible_ascii(std::string_view text);

// Whether two texts are equal when ASCII letters are compared without regard to their case.
bool equal_ignoring_ascii_case(std::string_view left, std::string_view right);

// `text` with its terminal control sequences removed: ESC "[", then any digits, ";" and "?",
// then any characters from space to "/", then one final character from "@" to "~". Colours,
// cursor moves and line erasing go; other escape sequences (such as ESC "]" window titles) and
// plain control characters stay.
std::string strip_ansi(std::string_view text);

// The system's sentence for an errno value ("No such file or directory").
std::string describe_errno(int error);

// ---- UTF-8 text, character by character ---------------------------------------------------
// A character is a Unicode scalar value. Text that should be UTF-8 but is not is still walked:
// each ill-formed sequence counts as one character whose code point is k_not_a_character, and its
// bytes are kept as they are.

inline constexpr char32_t k_not_a_character = 0xFFFFFFFF;

struct Character {
    char32_t code_point = k_not_a_character;
    std::string_view bytes;  // the character's bytes inside the walked text
};

// The character that starts at byte `offset` (< text.size()) of `text`.
Character character_at(std::string_view text, std::size_t offset);

// The character that ends at byte `end` (0 < end <= text.size()) of `text`, for a walk from the
// end. When the bytes before `end` do not end a character, the last of them is taken as one
// ill-formed character.
Character character_before(std::string_view text, std::size_t end);

// The characters of a text in order: `for (Character character : characters(text))`.
class Characters {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Character;
        using difference_type = std::ptrdiff_t;
        using pointer = const Character*;
        using reference = const Character&;

        iterator() = default;
        iterator(std::string_view text, std::size_t offset) : m_text(text), m_offset(offset) {
            if (m_offset < m_text.size())
                m_current = character_at(m_text, m_offset);
        }

        const Character& operator*() const { return m_current; }
        const Character* operator->() const { return &m_current; }
        iterator& operator++() {
            m_offset += m_current.bytes.size();
            m_current = m_offset < m_text.size() ? character_at(m_text, m_offset) : Character();
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        // The byte offset of the current character.
        std::size_t offset() const { return m_offset; }
        bool operator==(const iterator& other) const { return m_offset == other.m_offset; }

    private:
        std::string_view m_text;
        std::size_t m_offset = 0;
        Character m_current;
    };

    explicit Characters(std::string_view text) : m_text(text) {}
    iterator begin() const { return {m_text, 0}; }
    iterator end() const { return {m_text, m_text.size()}; }

private:
    std::string_view m_text;
};

inline Characters characters(std::string_view text) {
    return Characters(text);
}

// Whether the code point has Unicode's White_Space property (ASCII white space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t code_point);

// Whether the code point is a letter or a digit in Unicode's sense: the Alphabetic property, or a
// number of any kind (decimal digits, letter numbers such as Roman numerals, other numbers such as
// superscripts).
bool is_letter_or_digit(char32_t code_point);

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// `text` with every run of Unicode white space made one space and none at either end.
std::string collapse_white_space(std::string_view text);

// The number of characters in `text`.
std::size_t count_characters(std::string_view text);

// `text` with Unicode's full lower-case mapping, which may change a text's length ("İ" becomes
// "i" and a combining dot). Bytes that are not UTF-8 are kept as they are.
std::string lower_case(std::string_view text);

// The first `limit` characters of `text` (all of it when it has fewer).
std::string_view first_characters(std::string_view text, std::size_t limit);

// The longest end of `text` that is at most `byte_limit` bytes long and starts at the first byte
// of a character, for keeping the latest part of a growing text.
std::string_view last_whole_characters(std::string_view text, std::size_t byte_limit);

// `text` without the continuation bytes at its start: the rest of a character whose first bytes
// were cut off, as when a text is read from the middle of a file.
std::string_view without_cut_character(std::string_view text);

// The number of bytes at the end of `text` that begin a character whose remaining bytes have not
// arrived yet: a lead byte followed by fewer continuation bytes than it announces, each of them
// allowed in its place. Zero when the text does not end inside a character. Text that arrives in
// pieces keeps these bytes for the next piece instead of cutting the character in two.
std::size_t incomplete_tail(std::string_view text);

}  // namespace talvoria::platform
