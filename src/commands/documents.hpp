#pragma once

// Document commands.

#include <string>
#include <string_view>

namespace talvoria::commands::documents {

// Decodes "%XX" escapes (hexadecimal digits in either case) into bytes and reads the result as
// UTF-8, replacing ill-formed sequences with U+FFFD. Anything else is kept as it is: a "%"
// without two hexadecimal digits after it, and "+", which stays "+". Never fails.
std::string percent_decode(std::string_view text);

}  // namespace talvoria::commands::documents
