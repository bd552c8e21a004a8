#pragma once

#include <string>
#include <string_view>

namespace talvoria::platform {

// `text` without ASCII white space (space, tab, line feed, carriage return, form feed, vertical
// tab) at either end.
std::string_view trim_ascii_space(std::string_view text);

// The system's sentence for an errno value ("No such file or directory").
std::string describe_errno(int error);

}  // namespace talvoria::platform
