#pragma once

// The command that starts watching a project folder for changes made outside the assistant.

#include "commands/registry.hpp"

namespace talvoria::commands::project_watch {

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::project_watch
