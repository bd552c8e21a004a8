#pragma once

// Helpers for the programs that projects run (development servers and the like).

#include <string>
#include <string_view>

namespace talvoria::project_apps {

// `text` with its terminal control sequences removed: ESC "[", then any digits, ";" and "?",
// then any characters from space to "/", then one final character from "@" to "~". Colours,
// cursor moves and line erasing go; other escape sequences (such as ESC "]" window titles) and
// plain control characters stay.
std::string strip_ansi(std::string_view text);

}  // namespace talvoria::project_apps
