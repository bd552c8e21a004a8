/*
 * Answers the page's "storage_usage" command by measuring the data folder away from the calling
 * thread.
 */
#include "local/disk_usage_commands.hpp"

#include <filesystem>

#include "commands/registry.hpp"
#include "local/disk_usage.hpp"
#include "platform/runtime.hpp"

namespace talvoria::commands::disk_usage {

platform::Task<Result<std::vector<std::pair<std::string, std::uint64_t>>>> storage_usage(
    shell::AppHandle& app) {
    std::filesystem::path folder = app.paths().app_data;
    auto* runtime = app.state().try_get<platform::Runtime>();
    if (runtime == nullptr)
        co_return fail("The application's data folder is not available.");
    // The lambda owns its copy of the path, since it runs on another thread. Walking a large
    // folder here would hold up the caller.
    auto measuring = runtime->blocking(
        [folder = std::move(folder)] { return talvoria::disk_usage::storage_entries(folder); });
    co_return co_await std::move(measuring);
}

void register_commands(CommandTable& table) {
    table.add("storage_usage", storage_usage, app_handle());
}

}  // namespace talvoria::commands::disk_usage
