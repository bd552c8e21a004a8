#pragma once

#include <deque>
#include <optional>

#include "shell/call.hpp"

namespace talvoria::shell {

class Shell;

// Native message dialogs cannot be clicked through WebDriver. Under automation a test queues the
// answers of the next dialogs with "automation_dialog_answers" {answers: [bool]}; each such dialog
// is then answered without being shown, and recorded for "automation_dialogs" to read back.
struct AutomationDialogs {
    std::deque<bool> answers;
    Json shown = Json::array();
};

// The queued answer for a dialog described by `dialog`, recorded as shown; none when no answer
// waits (the dialog is then shown as usual). Main thread only.
std::optional<bool> take_automation_answer(Shell& shell, const Json& dialog);

// Diagnostic commands that exist only when the app runs under WebDriver automation, so the
// end-to-end suite and the benchmarks can exercise the bridge: "automation_echo",
// "automation_echo_bytes", "automation_emit", "automation_stream", "automation_dialog_answers"
// and "automation_dialogs". Answers false for any other name.
bool handle_automation_call(Shell& shell, Call& call);

}  // namespace talvoria::shell
