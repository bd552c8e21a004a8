#include "cloud/text.hpp"

#include <utility>

namespace talvoria::cloud {

namespace {

// The code point starting at `at` in valid UTF-8 text, and its length in bytes.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t point = lead & (0x7F >> length);
    for (std::size_t index = 1; index < length; ++index)
        point = point << 6 | (static_cast<unsigned char>(text[at + index]) & 0x3F);
    return {point, length};
}

// Unicode's White_Space property.
bool is_white_space(char32_t point) {
    return (point >= 0x09 && point <= 0x0D) || point == 0x20 || point == 0x85 || point == 0xA0 ||
           point == 0x1680 || (point >= 0x2000 && point <= 0x200A) || point == 0x2028 ||
           point == 0x2029 || point == 0x202F || point == 0x205F || point == 0x3000;
}

bool is_control(char32_t point) {
    return point <= 0x1F || (point >= 0x7F && point <= 0x9F);
}

}  // namespace

bool has_white_space_or_control(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto [point, length] = decode_at(text, at);
        if (is_white_space(point) || is_control(point))
            return true;
        at += length;
    }
    return false;
}

std::string first_characters(std::string_view text, std::size_t limit) {
    std::size_t at = 0;
    for (std::size_t count = 0; count < limit && at < text.size(); ++count)
        at += decode_at(text, at).second;
    return std::string(text.substr(0, at));
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        auto [point, length] = decode_at(text, 0);
        if (!is_white_space(point))
            break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        if (!is_white_space(decode_at(text, start).first))
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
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
