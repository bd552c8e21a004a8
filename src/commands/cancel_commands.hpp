#pragma once

// The cancel commands. Each stops a long command by the request id the page gave it, through the
// one registry of cancellable requests (platform/cancel).

#include "platform/cancel.hpp"

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::commands::cancel {

// Registers the four cancel commands (of cloud chats, local chats, connector calls and project
// commands), which all act on the one registry.
void register_commands(CommandTable& table);

}  // namespace talvoria::commands::cancel
