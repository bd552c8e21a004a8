#pragma once

// A folder walk that honours ignore files the way git reads ".gitignore", and the matcher of one
// such file.
//
// The walk goes depth first and takes the entries of each folder in the byte order of their
// names. It never follows links. An entry that an ignore file excludes, or that the caller's
// filter refuses, is neither yielded nor entered. Entries that can't be read (a folder without
// permission, a file that vanished) are passed over without a word.
//
// Which ignore files count, nearest first: ".ignore" files (in every folder from the entry's up
// to the file-system root), then ".gitignore" files (from the entry's folder up to the top of the
// git repository that holds it, or to the file-system root outside any repository), then the
// repository's own exclude file (".git/info/exclude"). The user's global git excludes are never
// read. Within one file the last pattern that matches decides; "!" patterns let an entry back in.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace talvoria::walker {

namespace fs = std::filesystem;

// What one ignore file says about a path.
enum class Verdict { None, Ignore, Keep };

// The patterns of one ignore file, matched against paths relative to the folder that holds it.
class Matcher {
public:
    Matcher();
    ~Matcher();
    Matcher(Matcher&&) noexcept;
    Matcher& operator=(Matcher&&) noexcept;

    // The patterns of the file's text, one a line.
    static Matcher from_text(std::string_view text);
    // The patterns of a file; a file that can't be read has none.
    static Matcher from_file(const fs::path& file);

    bool empty() const;

    // `path` is relative to the ignore file's folder, with "/" between its names.
    Verdict matched(std::string_view path, bool folder) const;

private:
    struct Pattern;
    std::vector<Pattern> m_patterns;
};

enum class Kind { Folder, File, Link, Other };

struct Entry {
    fs::path path;
    std::size_t depth = 0;  // 1 for the entries directly inside the start
    Kind kind = Kind::Other;
};

enum class IgnoreFiles {
    Honour,  // ".ignore" and ".gitignore" files, also those of the start's parent folders
    Skip,    // only the exclude file of a repository found inside the walk
};

struct Settings {
    IgnoreFiles ignore_files = IgnoreFiles::Honour;
    // How deep the walk goes; entries at this depth are yielded but not entered.
    std::optional<std::size_t> max_depth;
    // False for an entry that must neither be yielded nor entered.
    std::function<bool(const Entry&)> filter;
    // Threads that read folders ahead of the walk, beside the caller's; the entries still come
    // in the walk's order. With any, the filter runs on them, several at once.
    unsigned threads = 0;
};

enum class Next { Go, Stop };

// Walks below `start` (a folder, or a file that is then the only entry, at depth 0) and hands
// each entry to `visit` until it answers Stop. The start itself is not handed over when it is a
// folder.
void walk(const fs::path& start, const Settings& settings,
          const std::function<Next(const Entry&)>& visit);

}  // namespace talvoria::walker
