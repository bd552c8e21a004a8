#pragma once

// The page's sign-in commands: start a browser sign-in, finish it with pasted text, cancel it.

#include "commands/registry.hpp"

namespace talvoria::commands::account {

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::account
