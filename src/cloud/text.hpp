#pragma once

// Helpers the cloud pieces share: a check of the characters of valid UTF-8 text (model names and
// keys may hold neither white space nor control characters) and the members of a provider's JSON
// answer, read without trusting its shape. Trimming and cutting by characters come from the
// platform's text toolkit.

#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace talvoria::cloud {

using Json = nlohmann::json;

// ---- characters ---------------------------------------------------------------------------------

// Whether valid UTF-8 text holds a white space (Unicode's White_Space property) or control
// character.
bool has_white_space_or_control(std::string_view text);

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
