#pragma once

// Another program run through the shell as the floor of a benchmark, its output read and thrown
// away, so that its figure covers its start, its work and its writing.

#include <array>
#include <cstdio>
#include <optional>
#include <string>

namespace talvoria::bench {

// The bytes `command` wrote; nothing when it could not start or ended with a failure.
inline std::optional<std::size_t> output_size(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::array<char, 64 * 1024> buffer;
    std::size_t total = 0;
    std::size_t count;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        total += count;
    if (::pclose(pipe) != 0)
        return std::nullopt;
    return total;
}

}  // namespace talvoria::bench
