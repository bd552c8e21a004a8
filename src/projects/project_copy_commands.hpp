#pragma once

// The syntax check of a text that is not on disk yet, such as a staged edit.

#include "commands/registry.hpp"

namespace talvoria::commands::project_copy {

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::project_copy
