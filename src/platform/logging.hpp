#pragma once

// The application log: standard output and "talvoria.log" in the log folder, every level, one
// file of at most 1,000,000 bytes that is deleted and begun again when it reaches that size.
//
// Each record carries a target: start-up writes under "talvoria_lib" (the default logger), and a
// module that wants its records told apart writes through `logger` with its own module path.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/result.hpp"

namespace spdlog {
class logger;
}

namespace talvoria::logging {

inline constexpr std::size_t k_log_size_limit = 1'000'000;
inline constexpr const char* k_log_file_name = "talvoria.log";

// The target of start-up records; other modules log under their own module path.
inline constexpr const char* k_startup_target = "talvoria_lib";

// Keeps the records written before `start` (on standard output as usual, and in memory), so that
// the log file receives them too once it is opened. Called once, at the top of `run`.
void hold_early_records();

// Opens the log file in `log_folder` and makes standard output and that file the outputs of every
// logger from now on.
Status start(const std::filesystem::path& log_folder, std::size_t size_limit = k_log_size_limit);

// The logger of one target, writing to the same outputs as the default logger.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace talvoria::logging
