#pragma once

// The git command of a project, `project_git`: one operation in the project's folder.

#include "commands/registry.hpp"

namespace talvoria::commands::project_git {

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::project_git
