#pragma once

// Reading a small file that anyone may have put in a folder (a downloaded project's ".git" and
// ignore files): only a regular file is read, and no more than a bound. A named pipe in its place
// would never end, a link to a device would never stop, and a file of gigabytes would take as
// much memory.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/fs.hpp"

namespace talvoria::platform {

// The bytes of `file` when it is a regular file of at most `most` bytes (a link is followed);
// nothing for anything else, or when it can't be read.
inline std::optional<std::string> read_regular_file(const std::filesystem::path& file,
                                                    std::uint64_t most) {
    // Opening a named pipe without waiting returns at once, and the kind is then judged on what
    // was opened, so nothing can be put in the file's place between the two.
    FileDescriptor input(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat entry {};
    if (!input.valid() || ::fstat(input.get(), &entry) != 0 || !S_ISREG(entry.st_mode) ||
        static_cast<std::uint64_t>(entry.st_size) > most)
        return std::nullopt;
    auto read = read_whole_file(input.get(), most);
    if (!read.ok())
        return std::nullopt;
    return std::move(read).value();
}

}  // namespace talvoria::platform
