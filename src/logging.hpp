#pragma once

// The application log: standard output and "talvoria.log" in the log folder, every level, one
// file of at most 1,000,000 bytes that is deleted and begun again when it reaches that size.

#include <cstddef>
#include <filesystem>

#include "platform/result.hpp"

namespace talvoria::logging {

inline constexpr std::size_t k_log_size_limit = 1'000'000;
inline constexpr const char* k_log_file_name = "talvoria.log";

// The logger name of start-up records; other modules log under their own module path.
inline constexpr const char* k_startup_target = "talvoria_lib";

Status start(const std::filesystem::path& log_folder, std::size_t size_limit = k_log_size_limit);

}  // namespace talvoria::logging
