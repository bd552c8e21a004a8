#pragma once

// The page's account commands: start a browser sign-in, finish it with pasted text, cancel it;
// who is signed in, sign-out, the hosted models' usage and pictures, the website's pages, and the
// service's configuration for this device.

#include "commands/registry.hpp"

namespace talvoria::commands::account {

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::account
