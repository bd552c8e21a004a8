#include "local/mlx_commands.hpp"

#include <string>

#include "commands/registry.hpp"

namespace talvoria::commands::mlx {

bool mlx_supported() {
    return talvoria::mlx::supported();
}

platform::Task<Status> mlx_ensure(talvoria::runtime::Runtime&, shell::AppHandle& app,
                                  talvoria::mlx::Kind) {
    // The MLX install (its Python, its packages and its launcher) is not built into this
    // edition: every system it runs on fails the support test, so the install ends here.
    const std::string sentence(talvoria::mlx::k_not_supported);
    app.emit("runtime-progress", Json{{"backend", "mlx"},
                                      {"phase", "failed"},
                                      {"receivedBytes", 0},
                                      {"totalBytes", nullptr},
                                      {"error", sentence}});
    co_return Error(sentence);
}

void register_commands(CommandTable& table) {
    table.add("mlx_supported", mlx_supported);
    table.add("mlx_ensure", mlx_ensure, state<talvoria::runtime::Runtime>(), app_handle(),
              arg<talvoria::mlx::Kind>("kind"));
}

}  // namespace talvoria::commands::mlx
