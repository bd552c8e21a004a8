#pragma once

// The commands of the terminals on a project folder: open, type, resize and close.

#include "commands/registry.hpp"

namespace talvoria::commands::project_term {

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::project_term
