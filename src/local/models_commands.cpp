/*
 * Connects the page's calls to the model folders. Listing and saving go straight to ModelDirs,
 * while deletion is a coroutine that works in stages, because servers and a download may still be
 * using the folder it is about to remove. It shares the Downloads table with the download tasks
 * and learns of a download's end by the entry disappearing.
 */
#include "local/models_commands.hpp"

#include <utility>

#include "commands/registry.hpp"

namespace talvoria::commands::models {

std::vector<talvoria::models::ModelOnDisk> models_scan(const talvoria::models::ModelDirs& dirs) {
    return dirs.scan();
}

Status model_save_info(const talvoria::models::ModelDirs& dirs, std::string model_id,
                       platform::Json info) {
    return dirs.save_info(model_id, info);
}

platform::Task<Status> model_delete(const talvoria::models::ModelDirs& dirs,
                                    talvoria::runtime::Runtime& engines,
                                    talvoria::models::Downloads& downloads, std::string model_id) {
    auto servers = co_await engines.list();
    for (const auto& server : servers) {
        if (server.model_id == model_id)
            co_await engines.stop(server.role);
    }
    // Only an id that passes the naming rule becomes part of a log name. Any other id still runs
    // through the steps below, until dirs.remove refuses it with an error.
    if (talvoria::models::valid_id(model_id))
        engines.forget_logs("chat-" + model_id);

    // The download task deletes what it wrote once it sees the cancel; the folder is removed here
    // as well, after a bounded wait, so that a download that hangs cannot keep the model.
    downloads.signal(model_id, talvoria::models::DownloadSignal::Cancel);
    // Waits about five seconds at most; with no download running, the first test already ends the
    // loop.
    for (int look = 0; look < k_download_end_looks && downloads.is_running(model_id); ++look)
        co_await engines.clock().sleep_for(k_download_end_interval);

    // The lambda borrows model_id from this coroutine's frame, which lives on while the result is
    // awaited.
    auto removing = engines.tasks().blocking([&dirs, &model_id] { return dirs.remove(model_id); });
    co_return co_await std::move(removing);
}

void register_commands(CommandTable& table) {
    table.add("models_scan", models_scan, state<talvoria::models::ModelDirs>());
    table.add("model_save_info", model_save_info, state<talvoria::models::ModelDirs>(),
              arg<std::string>("modelId"), arg<Json>("info"));
    table.add("model_delete", model_delete, state<talvoria::models::ModelDirs>(),
              state<talvoria::runtime::Runtime>(), state<talvoria::models::Downloads>(),
              arg<std::string>("modelId"));
}

}  // namespace talvoria::commands::models
