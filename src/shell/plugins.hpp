#pragma once

#include "shell/call.hpp"

namespace talvoria::shell {

class Shell;

// Serves the shell's own commands ("plugin:<plug-in>|<command>") that the page's grant list
// allows; refuses the rest.
void handle_plugin_call(Shell& shell, Call& call);

}  // namespace talvoria::shell
