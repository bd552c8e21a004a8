#pragma once

// Helpers the cloud pieces share: characters of valid UTF-8 text (model names, keys and provider
// messages are checked, trimmed and cut by characters, never by bytes) and the members of a
// provider's JSON answer, read without trusting its shape.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvoria::cloud {

using Json = nlohmann::json;

// ---- characters ---------------------------------------------------------------------------------

// Whether valid UTF-8 text holds a white space or control character.
bool has_white_space_or_control(std::string_view text);

// The first `limit` characters of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit);

// Valid UTF-8 text without white space (Unicode's White_Space property) at either end.
std::string_view trim_white_space(std::string_view text);

// An address without the "/" characters at its end.
std::string trailing_slashes_removed(std::string_view address);

// ---- JSON answers -------------------------------------------------------------------------------

// The member `key` of an object; nothing for a missing member or a value that is no object.
const Json* member(const Json& value, std::string_view key);

// The member `key` when it is a text.
const Json* text_member(const Json& value, std::string_view key);

// A body parsed as JSON; null when it is not JSON.
Json parse_body(std::string_view body);

}  // namespace talvoria::cloud
