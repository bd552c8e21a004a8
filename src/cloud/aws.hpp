#pragma once

// AWS for Bedrock: Signature Version 4 request signing with a long-term access key, and the
// decoder of AWS's binary event stream, in which Bedrock's ConverseStream answers. The decoder
// re-encodes each event as one server-sent-event line, the form in which every other provider
// streams, so the page reads all providers' streams the same way.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/encoding.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"

namespace talvoria::aws {

// HMAC-SHA256 of `message` under `key` (32 bytes).
platform::Bytes mac(std::span<const std::uint8_t> key, std::string_view message);

// A header to add to a signed request.
using HeaderPair = std::pair<std::string, std::string>;

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
};

// What one signature covers.
struct SigningInput {
    std::string_view method;
    const platform::Url& address;
    std::string_view body;
    std::string_view region;
    std::string_view service;
    // Whole seconds since 1970-01-01 UTC; earlier times sign as the first second of 1970.
    std::int64_t time_seconds = 0;
};

// The headers to add, in this order: "x-amz-date", "x-amz-content-sha256", "authorization". The
// signature covers the host name (without port), the body's hash and the request time.
std::vector<HeaderPair> sign(const SigningInput& input, const Credentials& credentials);

// The steps of the signature, for tests that check them against AWS's published examples.
std::string request_time(std::int64_t time_seconds);  // "20260102T030405Z"
std::string canonical_path(std::string_view path);
std::string canonical_query(std::string_view query);
std::string canonical_request(const SigningInput& input);
std::string string_to_sign(std::string_view request_time, std::string_view scope,
                           std::string_view canonical_request);
platform::Bytes signing_key(std::string_view secret_access_key, std::string_view date_stamp,
                            std::string_view region, std::string_view service);

// The sentence for an event stream that cannot be decoded.
inline constexpr std::string_view k_unreadable_stream = "Bedrock sent a stream the app can't read.";

// Decodes AWS's event-stream messages as their bytes arrive and writes each as "data: {json}"
// followed by a blank line: an event as its payload with "type" set to the event's name, an
// exception or error as {"type": "exception", "name", "message"}. Only the unfinished tail of the
// stream is held; a message larger than 16 MiB is refused rather than buffered.
class EventStream {
public:
    // The text of every message these bytes complete (empty when none is complete), or the
    // unreadable-stream sentence for a message whose lengths or checksums are wrong.
    Result<std::string> push(std::string_view bytes);

    // Whether the bytes so far end between two messages.
    bool at_boundary() const { return m_buffer.empty(); }

private:
    std::string m_buffer;
};

}  // namespace talvoria::aws
