#pragma once

// Byte-to-text encodings: hexadecimal, base64 and base64url, UTF-8 from code points, repair of
// text that should be UTF-8 but may not be, and text in Windows-1252 or UTF-16 made UTF-8.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace talvoria::platform {

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hex_digit_value(char digit);

using Bytes = std::vector<std::uint8_t>;

// Views the characters of a text as bytes.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies bytes into a std::string (which may then hold any byte values).
inline std::string to_string(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Lower-case hexadecimal, two digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Accepts digits in either case; an odd length or a non-digit is an error naming the position.
Result<Bytes> hex_decode(std::string_view text);

// Whether the encoded text ends with "=" characters up to a multiple of four.
enum class Padding { With, Without };

// The standard alphabet (RFC 4648 section 4): "+" and "/".
std::string base64_encode(std::span<const std::uint8_t> bytes, Padding padding = Padding::With);
std::string base64_encode(std::string_view bytes, Padding padding = Padding::With);

// The URL and file name alphabet (RFC 4648 section 5): "-" and "_".
std::string base64url_encode(std::span<const std::uint8_t> bytes,
                             Padding padding = Padding::Without);
std::string base64url_encode(std::string_view bytes, Padding padding = Padding::Without);

// Decoding accepts text with or without its padding. Characters of the other alphabet, white
// space, padding in the middle, too much padding and an impossible length are errors.
Result<Bytes> base64_decode(std::string_view text);
Result<Bytes> base64url_decode(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 bytes of one code point. A surrogate or a value past U+10FFFF, which no
// UTF-8 text may hold, is appended as U+FFFD.
inline void append_utf8(std::string& text, char32_t code_point) {
    if ((code_point >= 0xD800 && code_point < 0xE000) || code_point > 0x10FFFF)
        code_point = 0xFFFD;
    if (code_point < 0x80) {
        text += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        text += static_cast<char>(0xC0 | (code_point >> 6));
        text += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        text += static_cast<char>(0xE0 | (code_point >> 12));
        text += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (code_point >> 18));
        text += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// Turns bytes into valid UTF-8: every ill-formed sequence becomes one U+FFFD replacement
// character, following the Unicode "maximal subpart" practice, and everything else is kept.
std::string utf8_lossy(std::string_view bytes);

// Appends bytes of Windows-1252 as UTF-8, one character per byte. The five bytes that the code
// page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the characters of the same number,
// so that no byte is lost.
void append_windows_1252(std::string& text, std::span<const std::uint8_t> bytes);

// Appends UTF-16 code units as UTF-8. A trailing odd byte is dropped and a surrogate without its
// partner becomes U+FFFD.
void append_utf16le(std::string& text, std::span<const std::uint8_t> bytes);
void append_utf16be(std::string& text, std::span<const std::uint8_t> bytes);

}  // namespace talvoria::platform
