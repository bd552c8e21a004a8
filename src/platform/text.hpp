#pragma once

#include <string>
#include <string_view>

namespace talvoria::platform {

// `text` without ASCII white space (space, tab, line feed, carriage return, form feed, vertical
// tab) at either end.
std::string_view trim_ascii_space(std::string_view text);

// `text` with the ASCII capital letters made small; every other byte stays as it is.
std::string ascii_lower(std::string_view text);

// Whether two texts are equal when ASCII letters are compared without regard to their case.
bool equal_ignoring_ascii_case(std::string_view left, std::string_view right);

// `text` with its terminal control sequences removed: ESC "[", then any digits, ";" and "?",
// then any characters from space to "/", then one final character from "@" to "~". Colours,
// cursor moves and line erasing go; other escape sequences (such as ESC "]" window titles) and
// plain control characters stay.
std::string strip_ansi(std::string_view text);

// The system's sentence for an errno value ("No such file or directory").
std::string describe_errno(int error);

}  // namespace talvoria::platform
