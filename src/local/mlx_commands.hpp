#pragma once

// The page's commands for the MLX engine: whether this computer can run MLX models, and the
// engine's install.

#include "local/mlx.hpp"
#include "local/runtime.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::commands::mlx {

bool mlx_supported();

// Installs what MLX models of `kind` need, announcing the outcome with a "runtime-progress"
// event. This edition runs on no system that MLX supports, so it answers that at once.
platform::Task<Status> mlx_ensure(talvoria::runtime::Runtime& engines, shell::AppHandle& app,
                                  talvoria::mlx::Kind kind);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::mlx
