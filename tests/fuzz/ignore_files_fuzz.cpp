// Ignore files (".gitignore", ".ignore", git's exclude file) as a project brings them: the
// patterns read from the file's text and matched against a few paths. Paths to match may follow
// the patterns after a NUL byte, one a line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "projects/walker.hpp"

namespace {

void match_all(const talvoria::walker::Matcher& matcher, std::string_view path) {
    (void)matcher.matched(path, false);
    (void)matcher.matched(path, true);
}

}  // namespace

TALVORIA_FUZZ_TARGET(ignore_files) {
    using talvoria::walker::Matcher;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto cut = input.find('\0');
    Matcher matcher = Matcher::from_text(input.substr(0, cut));
    for (std::string_view path : {"build", "src/main.cpp", "a/b/c/d.txt", "node_modules/x/y.js",
                                  ".env", "docs/[draft] notes.md", "weird\\name *?"}) {
        match_all(matcher, path);
    }
    if (cut == std::string_view::npos)
        return 0;
    std::string_view paths = input.substr(cut + 1);
    while (!paths.empty()) {
        auto end = paths.find('\n');
        match_all(matcher, paths.substr(0, end));
        if (end == std::string_view::npos)
            break;
        paths.remove_prefix(end + 1);
    }
    return 0;
}
