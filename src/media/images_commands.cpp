#include "media/images_commands.hpp"

#include <utility>

#include "commands/registry.hpp"

namespace talvoria::commands::images {

platform::Task<Status> image_engine_ensure(imagegen::ImageEngine& engine, shell::AppHandle& app,
                                           std::string backend) {
    auto progress = [&app](const imagegen::EngineProgress& installing) {
        app.emit("image-engine-progress", Json(installing));
    };
    auto ensuring = engine.ensure(std::move(backend), progress);
    auto installed = co_await std::move(ensuring);
    CO_TRY(std::move(installed));
    co_return ok();
}

platform::Task<Status> image_server_start(const talvoria::models::ModelDirs& dirs,
                                          imagegen::ImageEngine& engine,
                                          imagegen::StartImageServer request) {
    auto starting = engine.start(dirs, std::move(request));
    co_return co_await std::move(starting);
}

platform::Task<void> image_server_stop(imagegen::ImageEngine& engine) {
    co_await engine.stop();
}

platform::Task<std::optional<std::string>> image_server_running(imagegen::ImageEngine& engine) {
    co_return co_await engine.running();
}

void register_commands(CommandTable& table) {
    table.add("image_engine_ensure", image_engine_ensure, state<imagegen::ImageEngine>(),
              app_handle(), arg<std::string>("backend"));
    table.add("image_server_start", image_server_start, state<talvoria::models::ModelDirs>(),
              state<imagegen::ImageEngine>(), arg<imagegen::StartImageServer>("request"));
    table.add("image_server_stop", image_server_stop, state<imagegen::ImageEngine>());
    table.add("image_server_running", image_server_running, state<imagegen::ImageEngine>());
}

}  // namespace talvoria::commands::images
