#pragma once

// The page's commands for model downloads and for the header of a model file on the hub.

#include <string>

#include "local/downloads.hpp"
#include "local/models.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "shell/app_handle.hpp"
#include "shell/call.hpp"

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::commands::downloads {

Status model_download(const talvoria::models::ModelDirs& dirs,
                      talvoria::models::Downloads& downloads, shell::AppHandle& app,
                      talvoria::models::DownloadRequest request);

void model_pause(talvoria::models::Downloads& downloads, std::string model_id);

// Stops a running download (its task removes the model's folder), or removes the folder of a
// model whose download is not running.
Status model_cancel(const talvoria::models::ModelDirs& dirs, talvoria::models::Downloads& downloads,
                    std::string model_id);

platform::Task<Result<shell::Bytes>> hf_gguf_header(std::string repo, std::string path);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::downloads
