#pragma once

// The page's commands for the models on disk: list them, store a model's description, and delete
// a model (stopping its servers and its download first).

#include <chrono>
#include <string>
#include <vector>

#include "local/models.hpp"
#include "local/runtime.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::commands::models {

// How long a deletion waits for the model's download to notice its cancel before it deletes
// anyway: 50 looks, 100 ms apart.
inline constexpr int k_download_end_looks = 50;
inline constexpr std::chrono::milliseconds k_download_end_interval{100};

std::vector<talvoria::models::ModelOnDisk> models_scan(const talvoria::models::ModelDirs& dirs);

Status model_save_info(const talvoria::models::ModelDirs& dirs, std::string model_id,
                       platform::Json info);

// Stops the servers that run the model, forgets their logs, cancels the model's download and
// waits (a while) for it to end, then removes the model's own folder.
platform::Task<Status> model_delete(const talvoria::models::ModelDirs& dirs,
                                    talvoria::runtime::Runtime& engines,
                                    talvoria::models::Downloads& downloads, std::string model_id);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::models
