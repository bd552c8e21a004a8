#pragma once

// The page's commands of the phone bridge: switch the relay loop on or off, and pass a relayed
// request's answer lines and its end.

#include "commands/registry.hpp"

namespace talvoria::commands::bridge {

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::bridge
