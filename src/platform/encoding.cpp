#include "platform/encoding.hpp"

#include <cstring>

#include <array>

namespace talvoria::platform {

namespace {

constexpr std::string_view k_hex_digits = "0123456789abcdef";
constexpr std::string_view k_base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view k_base64url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Shows a character in an error sentence; bytes that would not print are shown by value.
std::string describe_character(char character) {
    auto byte = static_cast<unsigned char>(character);
    if (byte >= 0x21 && byte < 0x7f)
        return fmt::format("\"{}\"", character);
    return fmt::format("byte 0x{:02x}", byte);
}

std::string encode_base64(std::span<const std::uint8_t> bytes, std::string_view alphabet,
                          Padding padding) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t index = 0;
    for (; index + 3 <= bytes.size(); index += 3) {
        std::uint32_t group = (bytes[index] << 16) | (bytes[index + 1] << 8) | bytes[index + 2];
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += alphabet[(group >> 6) & 63];
        text += alphabet[group & 63];
    }
    std::size_t remaining = bytes.size() - index;
    if (remaining == 0)
        return text;
    std::uint32_t group = bytes[index] << 16;
    if (remaining == 2)
        group |= bytes[index + 1] << 8;
    text += alphabet[(group >> 18) & 63];
    text += alphabet[(group >> 12) & 63];
    if (remaining == 2)
        text += alphabet[(group >> 6) & 63];
    if (padding == Padding::With)
        text.append(3 - remaining, '=');
    return text;
}

Result<Bytes> decode_base64(std::string_view text, std::string_view alphabet,
                            std::string_view name) {
    std::array<int, 256> values;
    values.fill(-1);
    for (std::size_t index = 0; index < alphabet.size(); ++index) {
        values[static_cast<unsigned char>(alphabet[index])] = static_cast<int>(index);
    }

    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    std::string_view body = text.substr(0, text.size() - padding);

    for (std::size_t index = 0; index < body.size(); ++index) {
        if (body[index] == '=')
            return fail("The {} text has padding in the middle.", name);
        if (values[static_cast<unsigned char>(body[index])] < 0) {
            return fail("The {} text has an invalid character ({}) at position {}.", name,
                        describe_character(body[index]), index + 1);
        }
    }
    if (body.size() % 4 == 1) {
        return fail("The {} text has an impossible length ({} characters).", name, body.size());
    }
    if (padding > 0) {
        std::size_t expected = (4 - body.size() % 4) % 4;
        if (padding > expected)
            return fail("The {} text has too much padding.", name);
        if (padding < expected)
            return fail("The {} text has incomplete padding.", name);
    }

    Bytes bytes;
    bytes.reserve(body.size() * 3 / 4);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (char character : body) {
        accumulator = (accumulator << 6) | values[static_cast<unsigned char>(character)];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xff));
        }
    }
    // Leftover bits of the last character are not checked for zero: encoders that leave junk
    // there exist, and the bytes they meant are unambiguous.
    return bytes;
}

// The length of the well-formed UTF-8 sequence starting at `index`, or the length of its
// maximal ill-formed prefix (at least 1) negated.
int utf8_sequence_length(std::string_view text, std::size_t index) {
    auto lead = static_cast<unsigned char>(text[index]);
    if (lead < 0x80)
        return 1;
    int length = 0;
    unsigned char low = 0x80, high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;  // overlong
        if (lead == 0xed)
            high = 0x9f;  // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;  // overlong
        if (lead == 0xf4)
            high = 0x8f;  // past U+10FFFF
    } else {
        return -1;
    }
    for (int offset = 1; offset < length; ++offset) {
        if (index + offset >= text.size())
            return -offset;
        auto byte = static_cast<unsigned char>(text[index + offset]);
        if (byte < low || byte > high)
            return -offset;
        low = 0x80;
        high = 0xbf;
    }
    return length;
}

// Most text is ASCII: the index past the whole eight-byte words of ASCII from `index` on.
std::size_t past_ascii_words(std::string_view text, std::size_t index) {
    std::uint64_t word = 0;
    while (index + sizeof word <= text.size()) {
        std::memcpy(&word, text.data() + index, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0)
            break;
        index += sizeof word;
    }
    return index;
}

}  // namespace

int hex_digit_value(char digit) {
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    return -1;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text += k_hex_digits[byte >> 4];
        text += k_hex_digits[byte & 15];
    }
    return text;
}

std::string hex_encode(std::string_view bytes) {
    return hex_encode(as_bytes(bytes));
}

Result<Bytes> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0)
        return fail("The hexadecimal text has an odd number of digits.");
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t index = 0; index < text.size(); index += 2) {
        int high = hex_digit_value(text[index]);
        int low = hex_digit_value(text[index + 1]);
        if (high < 0 || low < 0) {
            std::size_t bad = high < 0 ? index : index + 1;
            return fail("The hexadecimal text has a non-digit ({}) at position {}.",
                        describe_character(text[bad]), bad + 1);
        }
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Padding padding) {
    return encode_base64(bytes, k_base64_alphabet, padding);
}

std::string base64_encode(std::string_view bytes, Padding padding) {
    return encode_base64(as_bytes(bytes), k_base64_alphabet, padding);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes, Padding padding) {
    return encode_base64(bytes, k_base64url_alphabet, padding);
}

std::string base64url_encode(std::string_view bytes, Padding padding) {
    return encode_base64(as_bytes(bytes), k_base64url_alphabet, padding);
}

Result<Bytes> base64_decode(std::string_view text) {
    return decode_base64(text, k_base64_alphabet, "base64");
}

Result<Bytes> base64url_decode(std::string_view text) {
    return decode_base64(text, k_base64url_alphabet, "base64url");
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t index = 0; index < text.size();) {
        index = past_ascii_words(text, index);
        if (index >= text.size())
            break;
        int length = utf8_sequence_length(text, index);
        if (length < 0)
            return false;
        index += length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    // Runs of well-formed bytes are copied whole; only an ill-formed sequence breaks a run.
    std::size_t run_start = 0;
    std::size_t index = 0;
    while (index < bytes.size()) {
        index = past_ascii_words(bytes, index);
        if (index >= bytes.size())
            break;
        if (static_cast<unsigned char>(bytes[index]) < 0x80) {
            ++index;
            continue;
        }
        int length = utf8_sequence_length(bytes, index);
        if (length > 0) {
            index += length;
            continue;
        }
        text.append(bytes.substr(run_start, index - run_start));
        text += "\xEF\xBF\xBD";
        index += -length;
        run_start = index;
    }
    text.append(bytes.substr(run_start));
    return text;
}

namespace {

// Windows-1252 from 0x80 to 0x9F; the five bytes the code page leaves undefined keep their value.
constexpr char16_t k_windows_1252_high[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

enum class ByteOrder { Little, Big };

void append_utf16(std::string& text, std::span<const std::uint8_t> bytes, ByteOrder order) {
    std::size_t high = order == ByteOrder::Little ? 1 : 0;
    auto unit_at = [&](std::size_t index) -> char32_t {
        return static_cast<char32_t>((bytes[2 * index + high] << 8) | bytes[2 * index + 1 - high]);
    };
    std::size_t units = bytes.size() / 2;
    text.reserve(text.size() + units);
    for (std::size_t index = 0; index < units; ++index) {
        char32_t unit = unit_at(index);
        if (unit >= 0xD800 && unit < 0xDC00 && index + 1 < units) {
            char32_t low = unit_at(index + 1);
            if (low >= 0xDC00 && low < 0xE000) {
                append_utf8(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++index;
                continue;
            }
        }
        append_utf8(text, unit);  // a lone surrogate becomes U+FFFD
    }
}

}  // namespace

void append_windows_1252(std::string& text, std::span<const std::uint8_t> bytes) {
    text.reserve(text.size() + bytes.size());
    for (auto byte : bytes) {
        char32_t code_point = byte >= 0x80 && byte < 0xA0 ? k_windows_1252_high[byte - 0x80] : byte;
        append_utf8(text, code_point);
    }
}

void append_utf16le(std::string& text, std::span<const std::uint8_t> bytes) {
    append_utf16(text, bytes, ByteOrder::Little);
}

void append_utf16be(std::string& text, std::span<const std::uint8_t> bytes) {
    append_utf16(text, bytes, ByteOrder::Big);
}

}  // namespace talvoria::platform
