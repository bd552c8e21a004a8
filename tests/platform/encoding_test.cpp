/*
 * Feeds fixed input to the hex, base64, base64url and Unicode conversions and compares the output
 * and the error messages literally, so a change of wording in a message fails here too. Most tests
 * are a table of cases and one loop, with the failing case named in the output. Decoders answer a
 * result: its value is read directly where success is expected, and its error only after an
 * assertion that it failed. The conversions that append are given a string that already holds a
 * character, which shows that they extend the text and do not replace it. The tests share no state
 * and can run in any order.
 */
#include "platform/encoding.hpp"

#include <gtest/gtest.h>

namespace talvoria::platform {
namespace {

TEST(Encoding, HexRoundTripsAndAcceptsEitherCase) {
    EXPECT_EQ(hex_encode(std::string_view("foobar")), "666f6f626172");
    EXPECT_EQ(hex_encode(Bytes{0x00, 0xff, 0x10}), "00ff10");
    EXPECT_EQ(hex_encode(std::string_view()), "");
    EXPECT_EQ(to_string(hex_decode("666F6F626172").value()), "foobar");
    // The case may change even inside one pair of digits: "fF" is the single byte 0xff.
    EXPECT_EQ(hex_decode("00fF10").value(), (Bytes{0x00, 0xff, 0x10}));
    EXPECT_TRUE(hex_decode("").value().empty());
}

TEST(Encoding, HexRefusesBadTextWithItsPosition) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // Positions count from one and include every character, so the space in "00 1" is at 3. That
    // text has four characters, an even number, so the complaint is about the space and not the
    // length. A visible character is quoted in the message, while a space is given as its byte
    // value.
    const Case cases[] = {
        {"abc", "The hexadecimal text has an odd number of digits."},
        {"0g", "The hexadecimal text has a non-digit (\"g\") at position 2."},
        {"00 1", "The hexadecimal text has a non-digit (byte 0x20) at position 3."},
    };
    for (const auto& test : cases) {
        auto decoded = hex_decode(test.text);
        // Stops the test here if the text was accepted, since there would be no error to read
        // below.
        ASSERT_FALSE(decoded.ok()) << test.text;
        EXPECT_EQ(decoded.error().message, test.message);
    }
}

TEST(Encoding, Base64MatchesPublishedVectors) {
    // RFC 4648 section 10.
    struct Case {
        std::string_view plain, padded, unpadded;
    };
    // The lengths cover each remainder by three. One byte left over gives two characters and "==",
    // two give three characters and "=". For "f", 0x66 is 01100110: the first six bits are 25,
    // "Z", and the last two, filled up with zeros, are 32, "g".
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(base64_encode(test.plain), test.padded);
        EXPECT_EQ(base64_encode(test.plain, Padding::Without), test.unpadded);
        EXPECT_EQ(to_string(base64_decode(test.padded).value()), test.plain);
        // Padding is optional when decoding: the same decoder takes both forms.
        EXPECT_EQ(to_string(base64_decode(test.unpadded).value()), test.plain);
        // The url alphabet can share the expected column because none of these vectors contains
        // "+" or "/".
        EXPECT_EQ(base64url_encode(test.plain, Padding::With), test.padded);
        EXPECT_EQ(to_string(base64url_decode(test.unpadded).value()), test.plain);
    }
}

TEST(Encoding, TheTwoAlphabetsDifferOnlyInTwoCharacters) {
    // The 24 bits split into 111110, 111111, 111110, 111111, which is 62, 63, 62, 63: just the two
    // values whose characters differ. Three bytes also need no padding, so the encoders' different
    // handling of it cannot show here.
    const Bytes bytes{0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64_encode(bytes), "+/+/");
    EXPECT_EQ(base64url_encode(bytes), "-_-_");
    EXPECT_EQ(base64url_decode("-_-_").value(), bytes);
    EXPECT_EQ(base64_decode("+/+/").value(), bytes);

    // Neither alphabet is taken for the other; the reverse direction, "-" in plain base64, is
    // among the malformed cases below.
    auto wrong_alphabet = base64url_decode("+/+/");
    ASSERT_FALSE(wrong_alphabet.ok());
    EXPECT_EQ(wrong_alphabet.error().message,
              "The base64url text has an invalid character (\"+\") at position 1.");
}

TEST(Encoding, Base64RefusesMalformedText) {
    struct Case {
        std::string_view text, message;
    };
    // Line breaks are refused, not skipped. "Zm9vY" leaves one character over, and its six bits
    // cannot fill a byte. Padding, once present, must be exact: "Zm9v" needs none, and "Zg" needs
    // two, so one is incomplete and three are too much. "====" has no data to pad at all.
    const Case cases[] = {
        {"Zm9v\nYmFy", "The base64 text has an invalid character (byte 0x0a) at position 5."},
        {"Zm9v-A==", "The base64 text has an invalid character (\"-\") at position 5."},
        {"Zg==Zg==", "The base64 text has padding in the middle."},
        {"Zm9vY", "The base64 text has an impossible length (5 characters)."},
        {"Zm9v=", "The base64 text has too much padding."},
        {"Zg===", "The base64 text has too much padding."},
        {"Zg=", "The base64 text has incomplete padding."},
        {"====", "The base64 text has too much padding."},
    };
    for (const auto& test : cases) {
        auto decoded = base64_decode(test.text);
        ASSERT_FALSE(decoded.ok()) << test.text;
        EXPECT_EQ(decoded.error().message, test.message) << test.text;
    }
}

TEST(Encoding, Base64RoundTripsEveryByteValue) {
    Bytes all(256);
    for (int value = 0; value < 256; ++value)
        all[value] = static_cast<std::uint8_t>(value);
    // As 37 leaves 1 when divided by three, the lengths 0, 37 and 74 leave 0, 1 and 2, so every
    // padding form is met. Length 0 checks the empty span.
    for (std::size_t length = 0; length <= all.size(); length += 37) {
        std::span<const std::uint8_t> part(all.data(), length);
        EXPECT_EQ(base64_decode(base64_encode(part)).value(), Bytes(part.begin(), part.end()));
        EXPECT_EQ(base64url_decode(base64url_encode(part)).value(),
                  Bytes(part.begin(), part.end()));
    }
}

TEST(Encoding, Utf8OfACodePointTakesOneToFourBytes) {
    struct Case {
        char32_t code_point;
        std::string_view bytes;
    };
    // The values stand on both sides of each change of length: 0x7F and 0x80, 0x7FF and 0x800,
    // 0xFFFF and 0x10000. For 0x80 the upper five bits are 00010 and the lower six are zero,
    // giving 0xC0 + 2 and 0x80 + 0. The last two cases expect the encoding of U+FFFD.
    const Case cases[] = {
        {U'A', "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, "\xEF\xBF\xBD"},    // a surrogate is no character
        {0x110000, "\xEF\xBF\xBD"},  // nor is anything past U+10FFFF
    };
    for (const auto& test : cases) {
        std::string text = "x";
        append_utf8(text, test.code_point);
        EXPECT_EQ(text, "x" + std::string(test.bytes))
            << static_cast<std::uint32_t>(test.code_point);
    }
}

TEST(Encoding, Utf8LossyReplacesEachMaximalIllFormedPart) {
    struct Case {
        std::string_view bytes, text;
    };
    // A sequence that began well and broke off gives one replacement; a byte that cannot continue
    // what precedes it starts a new one. After 0xED only 0x80 to 0x9F may follow, so ED A0 80
    // gives three. The literals before "b" are split because "b" would otherwise be read as part
    // of the hexadecimal escape.
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},
        {"\xFF", "\xEF\xBF\xBD"},
        {"a\xE2\x9C", "a\xEF\xBF\xBD"},  // truncated: one replacement
        {"\xE2\x9C"
         "b",
         "\xEF\xBF\xBD"
         "b"},                                                     // the next byte survives
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
    };
    for (const auto& test : cases) {
        EXPECT_EQ(utf8_lossy(test.bytes), test.text) << hex_encode(test.bytes);
        // Text is valid exactly when the lossy conversion leaves it unchanged, so the table needs
        // no column for validity.
        EXPECT_EQ(is_valid_utf8(test.bytes), test.bytes == test.text) << hex_encode(test.bytes);
    }
}

TEST(Encoding, LegacyAndWideTextBecomesUtf8) {
    enum class From { Windows1252, Utf16Le, Utf16Be };
    struct Case {
        From from;
        // Owned strings, because the s literals below are temporaries that a view would outlive.
        // Their suffix keeps the zero bytes, at which a plain literal would be cut off.
        std::string bytes;
        std::string text;
    };
    using namespace std::string_literals;
    // For the surrogate pair D83D DE00, the low ten bits of each half are 0x3D and 0x200, and
    // 0x10000 + 0x3D * 0x400 + 0x200 is 0x1F600.
    const Case cases[] = {
        // The euro sign, é, and the five bytes the code page leaves undefined kept as they are.
        {From::Windows1252, "\x80 caf\xE9", "\u20AC café"},
        {From::Windows1252, "\x81\x8D\x8F\x90\x9D", "\u0081\u008D\u008F\u0090\u009D"},
        {From::Windows1252, "\x9F\xA0\xFF", "\u0178\u00A0\u00FF"},
        {From::Utf16Le, "a\0\xE9\0"s, "aé"},
        {From::Utf16Be, "\0a\0\xE9"s, "aé"},
        // A pair of surrogates is one character; a lone one, or one cut off, is U+FFFD.
        {From::Utf16Le, "\x3D\xD8\x00\xDE"s, "\U0001F600"},
        {From::Utf16Be, "\xD8\x3D\xDE\x00"s, "\U0001F600"},
        {From::Utf16Le, "\x00\xDEx\0"s, "\uFFFDx"},
        {From::Utf16Le, "x\0\x3D\xD8"s, "x\uFFFD"},
        // A trailing odd byte is dropped.
        {From::Utf16Le, "a\0b"s, "a"},
        {From::Utf16Be, "\0a\0"s, "a"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(hex_encode(test.bytes));
        std::string text = "<";
        auto bytes = as_bytes(test.bytes);
        switch (test.from) {
            case From::Windows1252:
                append_windows_1252(text, bytes);
                break;
            case From::Utf16Le:
                append_utf16le(text, bytes);
                break;
            case From::Utf16Be:
                append_utf16be(text, bytes);
                break;
        }
        EXPECT_EQ(text, "<" + test.text);
    }
}

}  // namespace
}  // namespace talvoria::platform
