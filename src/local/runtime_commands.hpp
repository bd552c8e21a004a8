#pragma once

// The page's commands for local model servers: load a model into a server for its role, list the
// running servers and stop one.

#include <string>
#include <vector>

#include "local/models.hpp"
#include "local/runtime.hpp"
#include "platform/cancel.hpp"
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

// Installs the llama.cpp engine for the backend from the release assets unless it is installed,
// announcing the install with "runtime-progress" events.
platform::Task<Status> runtime_ensure(talvoria::runtime::Runtime& engines, shell::AppHandle& app,
                                      std::string backend, std::vector<std::string> assets);

// Relays one answer of the role's local model to `on_chunk`, until it ends or
// `local_chat_cancel` stops it. Answers an empty text then.
platform::Task<Result<std::string>> local_chat(talvoria::runtime::Runtime& engines,
                                               platform::ChatCancels& cancels,
                                               std::string request_id, std::string role,
                                               shell::Json body, shell::Channel on_chunk);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::runtime
