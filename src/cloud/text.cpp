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

const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object())
        return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

const Json* text_member(const Json& value, std::string_view key) {
    const Json* found = member(value, key);
    return found != nullptr && found->is_string() ? found : nullptr;
}

Json parse_body(std::string_view body) {
    Json parsed = Json::parse(body, nullptr, false);
    return parsed.is_discarded() ? Json(nullptr) : parsed;
}

}  // namespace talvoria::cloud
