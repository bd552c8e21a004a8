#pragma once

#include <string_view>

namespace talvoria::platform {

// `text` without ASCII white space (space, tab, line feed, carriage return, form feed, vertical
// tab) at either end.
std::string_view trim_ascii_space(std::string_view text);

}  // namespace talvoria::platform
