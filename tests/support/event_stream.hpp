#pragma once

// Writes AWS event-stream messages the way Bedrock's ConverseStream sends them, for the decoder's
// tests and the stand-in Bedrock server. The checksums are computed here bit by bit, apart from the
// table-driven code the program uses.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvoria::testing {

// One header: a string (type 7), or any other type with its raw value bytes.
struct StreamHeader {
    std::string name;
    std::uint8_t type = 7;
    std::string value;
};

std::uint32_t crc32_bitwise(std::string_view bytes);

// A whole message with correct lengths and checksums.
std::string event_message(const std::vector<StreamHeader>& headers, std::string_view payload);

// An event of ConverseStream: ":message-type" "event", ":event-type" `type`,
// ":content-type" "application/json" and the payload.
std::string converse_event(std::string_view type, std::string_view payload);

// An exception message of the stream.
std::string converse_exception(std::string_view type, std::string_view payload);

}  // namespace talvoria::testing
