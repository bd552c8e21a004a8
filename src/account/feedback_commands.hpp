#pragma once

// The page's feedback commands: the pending crash of an earlier run, the log tail, the page's own
// errors for the log, and sending a problem report.

#include "commands/registry.hpp"

namespace talvoria::commands::feedback {

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::feedback
