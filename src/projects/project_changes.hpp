#pragma once

// The file primitives that a project's change sets stand on: the version tag of a file, the
// resolution of a path that is about to be written, and the state of one project path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace talvoria::project_changes {

namespace fs = std::filesystem;

// The version tag of a file: the SHA-256 of its bytes as 64 lower-case hexadecimal characters.
std::string hash_bytes(std::span<const std::uint8_t> bytes);
std::string hash_bytes(std::string_view bytes);

// Where a project-relative path is written: the canonical path when something is there already,
// otherwise the canonical folder that exists nearest to it joined with the names below that
// folder. The project folder itself and git's own files are never targets.
Result<fs::path> resolve_target(const fs::path& root, std::string_view path);

// The version of what is at the path: "folder" for a folder (links followed), the `hash_bytes`
// of a file's content, or nothing when nothing is there or the file can't be read.
std::optional<std::string> current(const fs::path& path);

// The whole content of a file; an error is the system's sentence alone ("Permission denied").
Result<std::string> read_bytes(const fs::path& path);

// The `hash_bytes` of the file's content.
Result<std::string> hash_file(const fs::path& path);

// What is at one project path.
struct Stat {
    bool dir = false;
    std::uint64_t size = 0;
    // Only for a regular file of at most 2 MiB.
    std::optional<std::string> hash;
};
void to_json(platform::Json& out, const Stat& stat);

inline constexpr std::uint64_t k_stat_hash_limit = 2 * 1024 * 1024;

// The state of the path, or nothing when nothing is there.
Result<std::optional<Stat>> stat(const fs::path& root, std::string_view path);

}  // namespace talvoria::project_changes
