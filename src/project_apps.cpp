#include "project_apps.hpp"

#include <re2/re2.h>

namespace talvoria::project_apps {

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

}  // namespace talvoria::project_apps
