#pragma once

// The page's command for the disk space the application's data takes.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "platform/task.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::commands::disk_usage {

// The data folder's entries with their sizes, measured on the blocking pool.
platform::Task<Result<std::vector<std::pair<std::string, std::uint64_t>>>> storage_usage(
    shell::AppHandle& app);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::disk_usage
