#pragma once

// Helpers the cloud pieces share: a check of the characters of valid UTF-8 text (model names and
// keys may hold neither white space nor control characters). Trimming and cutting by characters
// come from the platform's text toolkit, the lookups into a provider's JSON answer from the
// platform's JSON.

#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace talvoria::cloud {

using Json = platform::Json;

// ---- characters ---------------------------------------------------------------------------------

// Whether valid UTF-8 text holds a white space (Unicode's White_Space property) or control
// character.
bool has_white_space_or_control(std::string_view text);

// An address without the "/" characters at its end.
std::string trailing_slashes_removed(std::string_view address);

}  // namespace talvoria::cloud
