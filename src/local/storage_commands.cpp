/*
 * Registers the storage_usage command, which has the runtime measure the application data folder
 * off this coroutine and returns the resulting name and number pairs. Without a Runtime in the
 * application state it fails before measuring anything.
 */
#include "local/storage_commands.hpp"

#include <filesystem>

#include "commands/registry.hpp"
#include "local/storage.hpp"
#include "platform/runtime.hpp"

namespace talvoria::commands::storage {

platform::Task<Result<std::vector<std::pair<std::string, std::uint64_t>>>> storage_usage(
    shell::AppHandle& app) {
    std::filesystem::path folder = app.paths().app_data;
    auto* runtime = app.state().try_get<platform::Runtime>();
    if (runtime == nullptr)
        co_return fail("The application's data folder is not available.");
    // The lambda owns the path, so it needs nothing from this coroutine's frame.
    auto measuring = runtime->blocking(
        [folder = std::move(folder)] { return talvoria::storage::storage_entries(folder); });
    co_return co_await std::move(measuring);
}

void register_commands(CommandTable& table) {
    table.add("storage_usage", storage_usage, app_handle());
}

}  // namespace talvoria::commands::storage
