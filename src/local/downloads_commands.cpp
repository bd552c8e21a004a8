/*
 * Connects the page's model commands to the download code. Starting, pausing and cancelling go
 * through the shared `Downloads`, keyed by model id, and return without waiting for a transfer,
 * while the header fetch is a task whose answer comes once its thread has finished.
 */
#include "local/downloads_commands.hpp"

#include <utility>

#include "commands/registry.hpp"
#include "local/gguf_header.hpp"
#include "platform/own_thread.hpp"

namespace talvoria::commands::downloads {

using talvoria::models::DownloadSignal;

Status model_download(const talvoria::models::ModelDirs& dirs,
                      talvoria::models::Downloads& downloads, shell::AppHandle& app,
                      talvoria::models::DownloadRequest request) {
    return talvoria::models::start_download(app, dirs, downloads, std::move(request));
}

void model_pause(talvoria::models::Downloads& downloads, std::string model_id) {
    downloads.signal(model_id, DownloadSignal::Pause);
}

Status model_cancel(const talvoria::models::ModelDirs& dirs, talvoria::models::Downloads& downloads,
                    std::string model_id) {
    // A running task may still be writing into the folder, so it gets a signal instead of having
    // the folder removed under it. Success then means only that the signal was sent.
    if (downloads.is_running(model_id)) {
        downloads.signal(model_id, DownloadSignal::Cancel);
        return ok();
    }
    return dirs.remove(model_id);
}

platform::Task<Result<shell::Bytes>> hf_gguf_header(std::string repo, std::string path) {
    // The fetch blocks, so it gets a thread of its own. The closure owns both strings because
    // `fetch_gguf_header` takes only views of them.
    auto fetching = platform::on_own_thread([repo = std::move(repo), path = std::move(path)] {
        return talvoria::models::fetch_gguf_header(repo, path);
    });
    co_return co_await std::move(fetching);
}

void register_commands(CommandTable& table) {
    // The bindings stand in the order of the handler's parameters.
    table.add("model_download", model_download, state<talvoria::models::ModelDirs>(),
              state<talvoria::models::Downloads>(), app_handle(),
              arg<talvoria::models::DownloadRequest>("request"));
    table.add("model_pause", model_pause, state<talvoria::models::Downloads>(),
              arg<std::string>("modelId"));
    table.add("model_cancel", model_cancel, state<talvoria::models::ModelDirs>(),
              state<talvoria::models::Downloads>(), arg<std::string>("modelId"));
    table.add("hf_gguf_header", hf_gguf_header, arg<std::string>("repo"), arg<std::string>("path"));
}

}  // namespace talvoria::commands::downloads
