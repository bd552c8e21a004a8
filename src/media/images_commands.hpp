#pragma once

// The page's commands for the image engine: install it for a backend, start it for a model, stop
// it, and ask which model it serves.

#include <optional>
#include <string>

#include "local/models.hpp"
#include "media/imagegen.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::commands::images {

// Installs the engine for the backend unless it is installed, announcing the install with
// "image-engine-progress" events.
platform::Task<Status> image_engine_ensure(imagegen::ImageEngine& engine, shell::AppHandle& app,
                                           std::string backend);

// Starts the engine for the request's model and answers once it is ready.
platform::Task<Status> image_server_start(const talvoria::models::ModelDirs& dirs,
                                          imagegen::ImageEngine& engine,
                                          imagegen::StartImageServer request);

platform::Task<void> image_server_stop(imagegen::ImageEngine& engine);

// The model the running engine serves, or nothing.
platform::Task<std::optional<std::string>> image_server_running(imagegen::ImageEngine& engine);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::images
