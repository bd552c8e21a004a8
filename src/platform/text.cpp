#include "platform/text.hpp"

#include <system_error>

#include <re2/re2.h>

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

namespace {

char lower_letter(char letter) {
    return letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    for (char& letter : lowered)
        letter = lower_letter(letter);
    return lowered;
}

bool equal_ignoring_ascii_case(std::string_view left, std::string_view right) {
    if (left.size() != right.size())
        return false;
    for (std::size_t index = 0; index < left.size(); ++index) {
        if (lower_letter(left[index]) != lower_letter(right[index]))
            return false;
    }
    return true;
}

namespace {

// Compiled once and shared by every thread: output is stripped often.
const RE2& control_sequence() {
    // Latin-1 makes the expression work on bytes, so output that is not valid UTF-8 passes
    // through untouched; the expression itself is pure ASCII.
    static const RE2 expression = [] {
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        return RE2("\\x1b\\[[0-9;?]*[ -/]*[@-~]", options);
    }();
    return expression;
}

}  // namespace

std::string strip_ansi(std::string_view text) {
    std::string stripped(text);
    RE2::GlobalReplace(&stripped, control_sequence(), "");
    return stripped;
}

std::string describe_errno(int error) {
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace talvoria::platform
