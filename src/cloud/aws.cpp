/*
 * Signs HTTP requests with AWS Signature Version 4 and turns the binary AWS event stream of a
 * response into text "data:" events. For signing, the request is first reduced to one canonical
 * text, whose hash goes with the time and scope into a second text, and a key derived from the
 * secret signs that. For reading, received bytes gather in a buffer until a whole message is
 * there; its checksums are compared before its headers and JSON payload become one event. The
 * signing functions keep no state, while the stream carries its buffer from one push to the next,
 * so bytes must be pushed in the order received.
 */
#include "cloud/aws.hpp"

#include "platform/json.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <boost/crc.hpp>

#include "platform/crypto.hpp"

namespace talvoria::aws {

namespace {

using platform::Bytes;
using Json = platform::Json;

// Decodes one form-encoded name or value the way browsers read a query: "+" is a space, "%XX" is
// a byte, and a "%" without two hexadecimal digits stays as it is. Bytes that are not UTF-8 text
// become U+FFFD.
std::string form_decode_lenient(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        char letter = text[index];
        if (letter == '+') {
            bytes += ' ';
        } else if (letter == '%' && index + 2 < text.size() &&
                   platform::hex_digit_value(text[index + 1]) >= 0 &&
                   platform::hex_digit_value(text[index + 2]) >= 0) {
            // Two digits make one byte: "%2B" gives 2 * 16 + 11 = 43, a literal "+" that is not
            // turned into a space, since decoded bytes are not looked at again.
            bytes += static_cast<char>(platform::hex_digit_value(text[index + 1]) * 16 +
                                       platform::hex_digit_value(text[index + 2]));
            // With the loop's own step this passes all three characters of the escape.
            index += 2;
        } else {
            bytes += letter;
        }
    }
    // The UTF-8 repair waits until the end because one character may be spread over several
    // escapes, as in "%C3%A9".
    return platform::utf8_lossy(bytes);
}

constexpr std::string_view k_algorithm = "AWS4-HMAC-SHA256";
// These names must match the header lines written by canonical_request, in the same alphabetical
// order; a header added in one place has to be added in the other and be sent with the request.
constexpr std::string_view k_signed_headers = "host;x-amz-content-sha256;x-amz-date";

}  // namespace

// ---- signing ------------------------------------------------------------------------------------

Bytes mac(std::span<const std::uint8_t> key, std::string_view message) {
    return platform::hmac_sha256(key, platform::as_bytes(message));
}

// Formats UTC time as "YYYYMMDDTHHMMSSZ". Negative times are raised to 0, which gives
// "19700101T000000Z". The fixed widths matter because sign() cuts the date from the first eight
// characters.
std::string request_time(std::int64_t time_seconds) {
    const std::time_t seconds = static_cast<std::time_t>(std::max<std::int64_t>(0, time_seconds));
    std::tm calendar{};
    gmtime_r(&seconds, &calendar);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", calendar.tm_year + 1900,
                       calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour, calendar.tm_min,
                       calendar.tm_sec);
}

// Encodes each segment on its own so that the slashes between them survive. Empty segments are
// kept, so "/a//b" stays "/a//b", and an empty path becomes "/".
std::string canonical_path(std::string_view path) {
    if (path.empty())
        return "/";
    std::string canonical;
    for (std::size_t start = 0;;) {
        std::size_t slash = path.find('/', start);
        // When no slash is left, the length is a huge number that substr cuts to the end of the
        // path, so the last segment needs no special case.
        canonical += platform::percent_encode_component(path.substr(start, slash - start));
        if (slash == std::string_view::npos)
            break;
        canonical += '/';
        start = slash + 1;
    }
    return canonical;
}

// Decodes and then encodes again, so that different spellings of a query end up the same:
// "b=2&a=x+y" becomes "a=x%20y&b=2".
std::string canonical_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const platform::QueryPiece& piece : platform::split_query(query)) {
        pairs.emplace_back(platform::percent_encode_component(form_decode_lenient(piece.key)),
                           platform::percent_encode_component(form_decode_lenient(piece.value)));
    }
    // The order is that of the encoded text, by name and then by value, so sorting must come after
    // encoding. Repeated names are all kept.
    std::sort(pairs.begin(), pairs.end());
    std::string canonical;
    for (const auto& [name, value] : pairs) {
        if (!canonical.empty())
            canonical += '&';
        canonical += name;
        canonical += '=';
        canonical += value;
    }
    return canonical;
}

// The empty line after the date ends the header block, and the body's hash appears twice: as a
// header value and as the last line. Any change of spacing or order here changes the signature.
std::string canonical_request(const SigningInput& input) {
    const std::string body_hash = platform::sha256_hex(input.body);
    return fmt::format("{}\n{}\n{}\nhost:{}\nx-amz-content-sha256:{}\nx-amz-date:{}\n\n{}\n{}",
                       input.method, canonical_path(input.address.path),
                       canonical_query(input.address.query.value_or("")),
                       platform::trim_ascii_space(input.address.host), body_hash,
                       request_time(input.time_seconds), k_signed_headers, body_hash);
}

std::string string_to_sign(std::string_view request_time, std::string_view scope,
                           std::string_view canonical_request) {
    return fmt::format("{}\n{}\n{}\n{}", k_algorithm, request_time, scope,
                       platform::sha256_hex(canonical_request));
}

// Each step's result is the key of the next, so the order of date, region, service and the closing
// word is fixed. The key holds only for that one date, region and service.
Bytes signing_key(std::string_view secret_access_key, std::string_view date_stamp,
                  std::string_view region, std::string_view service) {
    const std::string first = fmt::format("AWS4{}", secret_access_key);
    Bytes key = mac(platform::as_bytes(first), date_stamp);
    key = mac(key, region);
    key = mac(key, service);
    return mac(key, "aws4_request");
}

// One time value feeds the date header, the scope and the canonical request, so they cannot
// disagree. The host is signed but not among the returned headers: the request must go out with
// the same host, method, path, query and body as in `input`.
std::vector<HeaderPair> sign(const SigningInput& input, const Credentials& credentials) {
    const std::string time = request_time(input.time_seconds);
    const std::string date_stamp = time.substr(0, 8);
    const std::string scope =
        fmt::format("{}/{}/{}/aws4_request", date_stamp, input.region, input.service);
    const std::string to_sign = string_to_sign(time, scope, canonical_request(input));
    const Bytes key =
        signing_key(credentials.secret_access_key, date_stamp, input.region, input.service);
    const std::string signature = platform::hex_encode(mac(key, to_sign));
    return {
        {"x-amz-date", time},
        {"x-amz-content-sha256", platform::sha256_hex(input.body)},
        {"authorization",
         fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", k_algorithm,
                     credentials.access_key_id, scope, k_signed_headers, signature)},
    };
}

// ---- the event stream ---------------------------------------------------------------------------

namespace {

// The largest message accepted, in bytes.
constexpr std::uint64_t k_message_limit = 16 * 1024 * 1024;
// Total length, headers length and prelude checksum; the message checksum ends the message.
constexpr std::size_t k_prelude_size = 12;
// Size of the CRC-32 that closes a message; the smallest message is thus 12 + 4 = 16 bytes.
constexpr std::size_t k_checksum_size = 4;

// Reads four bytes, highest first, whatever the machine's byte order. The caller makes sure that
// they exist. The unsigned type keeps bytes above 127 from being sign-extended.
std::uint32_t read_u32(std::string_view bytes, std::size_t offset) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
    return static_cast<std::uint32_t>(data[0]) << 24 | static_cast<std::uint32_t>(data[1]) << 16 |
           static_cast<std::uint32_t>(data[2]) << 8 | static_cast<std::uint32_t>(data[3]);
}

// Highest byte first, as above: the bytes 1 and 2 give 258.
std::uint16_t read_u16(std::string_view bytes, std::size_t offset) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
    return static_cast<std::uint16_t>(data[0] << 8 | data[1]);
}

std::uint32_t crc32(std::string_view bytes) {
    boost::crc_32_type crc;
    crc.process_bytes(bytes.data(), bytes.size());
    return crc.checksum();
}

// The string headers of a message's headers area, by name. Reading stops, keeping what was read,
// at a header that does not fit or whose value type is unknown.
std::vector<std::pair<std::string, std::string>> string_headers(std::string_view area) {
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t at = 0;
    while (at < area.size()) {
        const std::size_t name_length = static_cast<unsigned char>(area[at]);
        // Asks for the length byte, the name and the type byte together, so the read of the type
        // below stays inside the area.
        if (area.size() - at < 1 + name_length + 1)
            break;
        std::string name = platform::utf8_lossy(area.substr(at + 1, name_length));
        at += 1 + name_length;
        const int type = static_cast<unsigned char>(area[at]);
        at += 1;
        // Size of a value whose type alone fixes it. Such values are skipped, but their size must
        // be known to find the next header.
        std::size_t fixed = 0;
        switch (type) {
            case 0:
            case 1:
                fixed = 0;
                break;
            case 2:
                fixed = 1;
                break;
            case 3:
                fixed = 2;
                break;
            case 4:
                fixed = 4;
                break;
            case 5:
            case 8:
                fixed = 8;
                break;
            case 9:
                fixed = 16;
                break;
            case 6:
            case 7: {
                if (area.size() - at < 2)
                    return headers;
                const std::size_t length = read_u16(area, at);
                if (area.size() - at - 2 < length)
                    return headers;
                // Types 6 and 7 both carry a two-byte length; only type 7 is text and kept, while
                // type 6 is stepped over.
                if (type == 7)
                    headers.emplace_back(std::move(name),
                                         platform::utf8_lossy(area.substr(at + 2, length)));
                at += 2 + length;
                // Goes on with the outer loop, past the fixed-size skip below, because `at` has
                // already moved.
                continue;
            }
            default:
                return headers;
        }
        if (area.size() - at < fixed)
            break;
        at += fixed;
    }
    return headers;
}

// Gives the first header with exactly this name, or null. The pointer refers into `headers` and is
// valid only as long as that vector is unchanged.
const std::string* find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                               std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key == name)
            return &value;
    }
    return nullptr;
}

// One whole message as its "data:" line.
std::string event_line(std::string_view message, std::size_t headers_length) {
    const auto headers = string_headers(message.substr(k_prelude_size, headers_length));
    const std::string_view payload_bytes =
        message.substr(k_prelude_size + headers_length,
                       message.size() - k_prelude_size - headers_length - k_checksum_size);
    // A payload that cannot be parsed becomes JSON null, which both branches below accept as "not
    // an object".
    Json payload = platform::parse_lenient(payload_bytes).value_or(nullptr);

    Json output;
    const std::string* message_type = find_header(headers, ":message-type");
    if (message_type != nullptr && *message_type == "event") {
        output = payload.is_object() ? std::move(payload) : Json::object();
        const std::string* event_type = find_header(headers, ":event-type");
        // Set after the payload is taken over, so the header's event type replaces a "type" member
        // of the payload itself.
        output["type"] = event_type != nullptr ? *event_type : "unknown";
    } else {
        // Everything not marked as an event lands here, including a message without a type header,
        // and is reported as an exception. The name comes from the exception type, else from the
        // error code.
        std::string name = "error";
        if (const auto* exception = find_header(headers, ":exception-type"))
            name = *exception;
        else if (const auto* code = find_header(headers, ":error-code"))
            name = *code;

        std::string text = "the request failed";
        auto string_member = [&](const char* key) -> const std::string* {
            if (!payload.is_object())
                return nullptr;
            auto found = payload.find(key);
            if (found == payload.end() || !found->is_string())
                return nullptr;
            return &found->get_ref<const std::string&>();
        };
        // The payload's own message wins over the header, and the fixed text remains when none is
        // found.
        if (const auto* lower = string_member("message"))
            text = *lower;
        else if (const auto* upper = string_member("Message"))
            text = *upper;
        else if (const auto* header = find_header(headers, ":error-message"))
            text = *header;
        output = Json{{"type", "exception"}, {"name", name}, {"message", text}};
    }
    return "data: " + output.dump() + "\n\n";
}

}  // namespace

// Accepts pieces cut at any point and returns the events completed by this one, which may be empty
// text. On a checksum or length error, the error is returned instead of text, and the unreadable
// message stays at the front of the buffer.
Result<std::string> EventStream::push(std::string_view bytes) {
    m_buffer.append(bytes);
    std::string text;
    // Finished messages are only counted here and erased once on leaving, because `rest` and
    // `message` are views into the buffer and must not outlive a change to it.
    std::size_t consumed = 0;
    while (m_buffer.size() - consumed >= k_prelude_size) {
        const std::string_view rest = std::string_view(m_buffer).substr(consumed);
        // 64-bit sums: a headers length near 2^32 must not wrap around and pass the check.
        const std::uint64_t total = read_u32(rest, 0);
        const std::uint64_t headers_length = read_u32(rest, 4);
        // The prelude is judged before waiting for the rest, so a damaged length does not leave
        // the stream waiting for bytes that never come. Its checksum covers the first eight bytes,
        // the two lengths. The lower bound also keeps the subtraction in event_line from going
        // below zero.
        if (total > k_message_limit || total < headers_length + k_prelude_size + k_checksum_size ||
            crc32(rest.substr(0, 8)) != read_u32(rest, 8)) {
            m_buffer.erase(0, consumed);
            return Error(std::string(k_unreadable_stream));
        }
        if (rest.size() < total)
            break;
        const std::string_view message = rest.substr(0, total);
        // The closing checksum covers everything before it, the prelude and its own checksum
        // included.
        if (crc32(message.substr(0, total - k_checksum_size)) !=
            read_u32(message, total - k_checksum_size)) {
            m_buffer.erase(0, consumed);
            return Error(std::string(k_unreadable_stream));
        }
        text += event_line(message, headers_length);
        consumed += total;
    }
    // What remains is the start of an unfinished message, kept for the next push.
    m_buffer.erase(0, consumed);
    return text;
}

}  // namespace talvoria::aws
