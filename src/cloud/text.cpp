/*
 * Scans text character by character for what keys and model names may not contain, and trims
 * addresses.
 */
#include "cloud/text.hpp"

#include "platform/text.hpp"

namespace talvoria::cloud {

namespace {

// The C0 controls, DEL and the C1 controls.
bool is_control(char32_t point) {
    return point <= 0x1F || (point >= 0x7F && point <= 0x9F);
}

}  // namespace

bool has_white_space_or_control(std::string_view text) {
    for (platform::Character character : platform::characters(text)) {
        if (platform::is_white_space(character.code_point) || is_control(character.code_point))
            return true;
    }
    return false;
}

std::string trailing_slashes_removed(std::string_view address) {
    while (address.ends_with('/'))
        address.remove_suffix(1);
    return std::string(address);
}

}  // namespace talvoria::cloud
