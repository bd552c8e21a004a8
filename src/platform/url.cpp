/*
 * Takes URLs apart and converts text to and from percent-encoding. parse_url leaves the grammar to
 * Boost.URL and copies the parts into a Url, so the result does not depend on the input's
 * lifetime. Form data is first cut by split_query and decoded afterwards, piece by piece. The
 * strict decoders share decode_escapes, which stops at a bad escape, while percent_decode_lossy
 * keeps such an escape as text.
 */
#include "platform/url.hpp"

#include "platform/encoding.hpp"
#include "platform/text.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url_view.hpp>

namespace talvoria::platform {

namespace urls = boost::urls;

namespace {

// "~" is missing here although it is an unreserved character, so form data writes it as "%7E"
// while the other encoders keep it.
constexpr urls::grammar::lut_chars k_form_safe =
    urls::grammar::lut_chars("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._");
constexpr urls::grammar::lut_chars k_path_safe = urls::unreserved_chars + '/';

enum class Plus { Keep, AsSpace };

// `what` and `offset` serve the error message: `offset` is where `text` starts in the caller's
// whole input, and positions count from 1. In "a=1&b=%zz" the value of b starts at offset 6, so
// its bad escape is reported at position 7.
Result<std::string> decode_escapes(std::string_view text, Plus plus, std::string_view what,
                                   std::size_t offset) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        char character = text[index];
        if (character == '%') {
            // Both digits must lie inside the text, so "%4" at the end is refused without reading
            // past it. The low digit is looked at only when the high one is valid; "%2F" gives 2
            // << 4 | 15, which is "/".
            int high = index + 2 < text.size() ? hex_digit_value(text[index + 1]) : -1;
            int low = high >= 0 ? hex_digit_value(text[index + 2]) : -1;
            if (low < 0) {
                return fail("{} has a bad percent escape at position {}.", what,
                            offset + index + 1);
            }
            decoded += static_cast<char>(high << 4 | low);
            index += 2;
        } else if (character == '+' && plus == Plus::AsSpace) {
            decoded += ' ';
        } else {
            decoded += character;
        }
    }
    return decoded;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed)
        return fail("\"{}\" is not a valid absolute URL.", text);
    const urls::url_view& view = *parsed;

    Url url;
    url.scheme = ascii_lower(view.scheme());
    if (view.has_userinfo())
        url.user = view.user();
    if (view.has_password())
        url.password = view.password();

    switch (view.host_type()) {
        case urls::host_type::none:
            url.host_kind = HostKind::None;
            break;
        case urls::host_type::name:
            // "file:///tmp" has an authority whose host is empty: that is no host at all.
            url.host_kind = view.encoded_host().empty() ? HostKind::None : HostKind::Name;
            break;
        case urls::host_type::ipv4:
            url.host_kind = HostKind::Ipv4;
            break;
        case urls::host_type::ipv6:
            url.host_kind = HostKind::Ipv6;
            break;
        case urls::host_type::ipvfuture:
            url.host_kind = HostKind::IpFuture;
            break;
    }
    // host_address gives the host decoded and without IPv6 brackets. Lower-casing waits for
    // host_kind, since it applies to names alone.
    url.host = view.host_address();
    if (url.host_kind == HostKind::Name)
        url.host = ascii_lower(url.host);

    // An empty port ("http://host:/") is allowed by RFC 3986 and means the scheme's default.
    if (view.has_port() && !view.port().empty()) {
        std::string_view digits = view.port();
        unsigned long number = 0;
        for (char digit : digits) {
            number = number * 10 + static_cast<unsigned long>(digit - '0');
            // Checking after each digit keeps `number` small however long the port is, so it
            // cannot overflow. Leading zeros do no harm: "00080" is 80.
            if (number > 65535) {
                return fail("\"{}\" is not a valid absolute URL: the port {} is out of range.",
                            text, digits);
            }
        }
        url.port = static_cast<std::uint16_t>(number);
    }

    // The encoded_ accessors leave the escapes in place. An optional query or fragment that is set
    // but empty records a bare "?" or "#".
    url.path = view.encoded_path();
    if (view.has_query())
        url.query = std::string(view.encoded_query());
    if (view.has_fragment())
        url.fragment = std::string(view.encoded_fragment());
    return url;
}

std::string form_encode(const FormFields& fields) {
    urls::encoding_opts options;
    // A literal "+" is outside k_form_safe and becomes "%2B", so it stays distinct from a space.
    options.space_as_plus = true;
    std::string text;
    for (const auto& [key, value] : fields) {
        // After the first field the text holds at least its "=", so this test puts "&" between
        // fields even when keys and values are empty.
        if (!text.empty())
            text += '&';
        text += urls::encode(key, k_form_safe, options);
        text += '=';
        text += urls::encode(value, k_form_safe, options);
    }
    return text;
}

// The pieces are views into `text`, which must outlive them. In "a=1&&b=x+y&c" the value of b has
// offset 7; c has no "=", so its key and value offsets are both 11.
std::vector<QueryPiece> split_query(std::string_view text) {
    std::vector<QueryPiece> pieces;
    std::size_t start = 0;
    // `start` may equal the size, after a trailing "&" or for an empty text; the piece is then
    // empty and skipped, and the next `start` ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view piece = text.substr(start, end - start);
        if (!piece.empty()) {
            std::size_t equals = piece.find('=');
            if (equals == std::string_view::npos) {
                pieces.push_back({piece, std::string_view(), start, start});
            } else {
                pieces.push_back(
                    {piece.substr(0, equals), piece.substr(equals + 1), start, start + equals + 1});
            }
        }
        start = end + 1;
    }
    return pieces;
}

Result<FormFields> form_decode(std::string_view text) {
    FormFields fields;
    // Splitting comes before decoding, so an escaped "%26" or "%3D" ends up inside a key or value
    // and does not cut it.
    for (const QueryPiece& piece : split_query(text)) {
        fields.emplace_back(
            TRY(decode_escapes(piece.key, Plus::AsSpace, "The form data", piece.key_offset)),
            TRY(decode_escapes(piece.value, Plus::AsSpace, "The form data", piece.value_offset)));
    }
    return fields;
}

std::string percent_encode_component(std::string_view text) {
    return urls::encode(text, urls::unreserved_chars);
}

std::string percent_encode_path(std::string_view text) {
    return urls::encode(text, k_path_safe);
}

Result<std::string> percent_decode(std::string_view text) {
    return decode_escapes(text, Plus::Keep, "The text", 0);
}

std::string percent_decode_lossy(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        // When the digits are missing or bad, only the "%" is copied here and the characters after
        // it go through the loop themselves. Decoding is a single pass: "%2541" becomes "%41", not
        // "A".
        if (text[index] == '%' && index + 2 < text.size()) {
            int high = hex_digit_value(text[index + 1]);
            int low = hex_digit_value(text[index + 2]);
            if (high >= 0 && low >= 0) {
                bytes += static_cast<char>(high << 4 | low);
                index += 2;
                continue;
            }
        }
        bytes += text[index];
    }
    // The UTF-8 reading waits for the whole byte string, because one character can be spread over
    // several escapes, as in "%C3%A9".
    return utf8_lossy(bytes);
}

}  // namespace talvoria::platform
