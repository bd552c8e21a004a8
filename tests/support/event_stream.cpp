/*
 * Builds a message from the inside out: the headers are packed first, so that their size is known,
 * then lengths, headers and payload are joined with one CRC-32 after the lengths and another at
 * the end. converse_event and converse_exception only choose the headers.
 */
#include "support/event_stream.hpp"

namespace talvoria::testing {

namespace {

void put_u32(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value >> 24);
    out += static_cast<char>(value >> 16);
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value);
}

}  // namespace

std::uint32_t crc32_bitwise(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (char letter : bytes) {
        crc ^= static_cast<unsigned char>(letter);
        // Lowest bit first: 0u - (crc & 1u) is all ones when the outgoing bit is 1 and zero
        // otherwise, so the polynomial is applied without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string event_message(const std::vector<StreamHeader>& headers, std::string_view payload) {
    std::string area;
    for (const auto& header : headers) {
        // The length takes one byte, so a name can have at most 255.
        area += static_cast<char>(header.name.size());
        area += header.name;
        area += static_cast<char>(header.type);
        if (header.type == 6 || header.type == 7) {
            area += static_cast<char>(header.value.size() >> 8);
            area += static_cast<char>(header.value.size());
        }
        area += header.value;
    }
    std::string message;
    // 12 is the two lengths and their checksum, 4 the closing checksum: 10 bytes of headers and 20
    // of payload give 46.
    put_u32(message, static_cast<std::uint32_t>(12 + area.size() + payload.size() + 4));
    put_u32(message, static_cast<std::uint32_t>(area.size()));
    put_u32(message, crc32_bitwise(message));
    message += area;
    message += payload;
    put_u32(message, crc32_bitwise(message));
    return message;
}

std::string converse_event(std::string_view type, std::string_view payload) {
    return event_message({{":event-type", 7, std::string(type)},
                          {":content-type", 7, "application/json"},
                          {":message-type", 7, "event"}},
                         payload);
}

std::string converse_exception(std::string_view type, std::string_view payload) {
    return event_message({{":exception-type", 7, std::string(type)},
                          {":content-type", 7, "application/json"},
                          {":message-type", 7, "exception"}},
                         payload);
}

}  // namespace talvoria::testing
