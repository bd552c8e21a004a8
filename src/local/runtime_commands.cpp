#include "local/runtime_commands.hpp"

#include <utility>

#include "commands/registry.hpp"

namespace talvoria::commands::runtime {

// g++ 12 reports Asio's coroutine frames as freed by a mismatched operator delete when a
// coroutine may finish before its first suspension; the frames' own new and delete match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

platform::Task<Result<talvoria::runtime::ServerInfo>> server_start(
    const talvoria::models::ModelDirs& dirs, talvoria::runtime::Runtime& engines,
    shell::AppHandle& app, talvoria::runtime::StartServer request, std::string file) {
    auto progress = [&app](const talvoria::runtime::LoadProgress& loaded) {
        app.emit("server-progress", Json(loaded));
    };
    auto starting = talvoria::runtime::start_server(engines, dirs, std::move(request),
                                                    std::move(file), progress);
    co_return co_await std::move(starting);
}

platform::Task<std::vector<talvoria::runtime::ServerInfo>> servers_list(
    talvoria::runtime::Runtime& engines) {
    co_return co_await engines.list();
}

platform::Task<void> server_stop(talvoria::runtime::Runtime& engines, std::string role) {
    co_await engines.stop(std::move(role));
}

void register_commands(CommandTable& table) {
    table.add("server_start", server_start, state<talvoria::models::ModelDirs>(),
              state<talvoria::runtime::Runtime>(), app_handle(),
              arg<talvoria::runtime::StartServer>("request"), arg<std::string>("file"));
    table.add("servers_list", servers_list, state<talvoria::runtime::Runtime>());
    table.add("server_stop", server_stop, state<talvoria::runtime::Runtime>(),
              arg<std::string>("role"));
}

#pragma GCC diagnostic pop

}  // namespace talvoria::commands::runtime
