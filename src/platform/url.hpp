#pragma once

// URL parsing (RFC 3986), form encoding (application/x-www-form-urlencoded) and percent-encoding.
// The parser is Boost.URL; callers see plain structs and strings only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace talvoria::platform {

// `None` covers both a URL without an authority and one whose host is empty ("file:///tmp").
enum class HostKind { None, Name, Ipv4, Ipv6, IpFuture };

// An absolute URL taken apart. The parts that identify (scheme, user, password, host) are
// decoded; the path, query and fragment keep their percent-escapes, because decoding them would
// lose the difference between a "/" or "&" and its escaped form.
struct Url {
    std::string scheme;  // in lower case: "https"
    std::optional<std::string> user;
    std::optional<std::string> password;
    HostKind host_kind = HostKind::None;
    std::string host;  // names in lower case; IPv6 addresses without their brackets
    std::optional<std::uint16_t> port;
    std::string path;                     // "" when the URL has none: "https://example.com"
    std::optional<std::string> query;     // without its "?"
    std::optional<std::string> fragment;  // without its "#"
};

// Parses a URL with a scheme ("https://example.com:8443/a?b#c", "mailto:someone@example.com").
// Relative references, characters outside US-ASCII, bad escapes and ports past 65535 are
// errors.
Result<Url> parse_url(std::string_view text);

// Key-value pairs in their order; a key may repeat.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// One "key=value" piece of a query string or of form data, still encoded, with the byte offsets
// of its key and value in the whole text (for error messages).
struct QueryPiece {
    std::string_view key;
    std::string_view value;  // empty for a piece without "="
    std::size_t key_offset = 0;
    std::size_t value_offset = 0;
};

// Splits "a=1&&b=x+y&c" at "&" and each piece at its first "=", skipping empty pieces.
std::vector<QueryPiece> split_query(std::string_view text);

// "a=1&b=x+y%21": letters, digits and "*-._" stay, a space becomes "+", every other byte is
// escaped with upper-case hexadecimal digits.
std::string form_encode(const FormFields& fields);

// The reverse. Empty pieces ("a=1&&b=2") are skipped, a piece without "=" has an empty value,
// "+" is a space, and a "%" not followed by two hexadecimal digits is an error.
Result<FormFields> form_decode(std::string_view text);

// Escapes every byte except RFC 3986's unreserved characters (letters, digits, "-._~"), for a
// query value or a single path segment.
std::string percent_encode_component(std::string_view text);

// The same, keeping "/" as well, for a path of several segments.
std::string percent_encode_path(std::string_view text);

// Turns "%XX" escapes into their bytes; "+" stays "+". A "%" not followed by two hexadecimal
// digits is an error naming its position.
Result<std::string> percent_decode(std::string_view text);

// Decodes "%XX" escapes (hexadecimal digits in either case) into bytes and reads the result as
// UTF-8, replacing ill-formed sequences with U+FFFD. Anything else is kept as it is: a "%"
// without two hexadecimal digits after it, and "+", which stays "+". Never fails.
std::string percent_decode_lossy(std::string_view text);

}  // namespace talvoria::platform
