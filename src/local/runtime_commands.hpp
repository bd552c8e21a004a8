#pragma once

// The page's commands for local model servers: load a model into a server for its role, list the
// running servers and stop one.

#include <string>
#include <vector>

#include "local/models.hpp"
#include "local/runtime.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::commands::runtime {

// Starts the model's server for the request's role and answers once it is ready, announcing the
// load's progress with "server-progress" events.
platform::Task<Result<talvoria::runtime::ServerInfo>> server_start(
    const talvoria::models::ModelDirs& dirs, talvoria::runtime::Runtime& engines,
    shell::AppHandle& app, talvoria::runtime::StartServer request, std::string file);

platform::Task<std::vector<talvoria::runtime::ServerInfo>> servers_list(
    talvoria::runtime::Runtime& engines);

// Stops the role's server; a role without one is already stopped.
platform::Task<void> server_stop(talvoria::runtime::Runtime& engines, std::string role);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::runtime
