#pragma once

// Whole files for tests: what a file holds, byte for byte, and a file written with given bytes.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace talvoria::testing {

// The bytes of `file`; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& file) {
    std::ifstream input(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

// Writes `contents` to `file`, replacing what was there, and creates the folders it needs.
inline void write_file(const std::filesystem::path& file, std::string_view contents) {
    if (file.has_parent_path())
        std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

}  // namespace talvoria::testing
