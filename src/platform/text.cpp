#include "platform/text.hpp"

#include <system_error>

namespace talvoria::platform {

std::string_view trim_ascii_space(std::string_view text) {
    auto is_space = [](char letter) {
        return letter == ' ' || letter == '\t' || letter == '\n' || letter == '\r' ||
               letter == '\f' || letter == '\v';
    };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string describe_errno(int error) {
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace talvoria::platform
