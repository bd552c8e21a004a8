#pragma once

// The commands that run command lines for a project: in its folder, or in a test copy that holds
// the changes the assistant has staged. Their cancel command is with the other cancel commands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "projects/project_changes.hpp"
#include "projects/project_run.hpp"

namespace talvoria::platform {
class ChatCancels;
}
namespace talvoria::store {
class Db;
}

namespace talvoria::commands::project_run {

Task<Result<::talvoria::project_run::Ran>> project_run(
    store::Db& db, platform::ChatCancels& cancels, std::string id, std::string request_id,
    std::string command, std::optional<std::uint64_t> timeout_secs, shell::Channel on_output);

Task<Result<std::vector<::talvoria::project_run::Ran>>> project_run_staged(
    shell::AppHandle& app, store::Db& db, platform::ChatCancels& cancels, std::string id,
    std::string request_id, std::vector<std::string> commands,
    std::vector<project_changes::Change> staged, std::optional<std::uint64_t> timeout_secs,
    shell::Channel on_output);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::project_run
