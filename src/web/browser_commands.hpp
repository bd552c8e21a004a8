#pragma once

// The browser panel's commands: showing, placing and hiding the panel's view, navigating it, and
// the page operations the assistant's browser tools use on it.

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::commands::browser {

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::browser
