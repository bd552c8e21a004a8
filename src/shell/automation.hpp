#pragma once

#include "shell/call.hpp"

namespace talvoria::shell {

class Shell;

// Diagnostic commands that exist only when the app runs under WebDriver automation, so the
// end-to-end suite and the benchmarks can exercise the bridge: "automation_echo",
// "automation_echo_bytes", "automation_emit" and "automation_stream". Answers false for any
// other name.
bool handle_automation_call(Shell& shell, Call& call);

}  // namespace talvoria::shell
