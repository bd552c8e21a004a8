#pragma once

// The commands of a project's development servers and page checks: start, list, read the output
// of and stop an app, and check a page.

#include "commands/registry.hpp"

namespace talvoria::commands::project_apps {

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::project_apps
