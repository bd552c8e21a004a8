#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/call.hpp"
#include "shell/file_dialogs.hpp"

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

// File panels cannot be clicked through WebDriver either. Under automation the dialog plug-in is
// this one: a test queues the answers of the next panels, of any kind, with
// "automation_panel_answers" {answers: [null | path | [path]]} (null closes the panel without a
// choice); each such panel is then answered without being shown and recorded for
// "automation_panels" to read back. A panel shown while no answer waits goes to the real plug-in.
class AutomationPanels final : public FileDialogs {
public:
    explicit AutomationPanels(std::shared_ptr<FileDialogs> real);

    void show(FilePanel panel, FileDialog dialog, Done done) override;

    void queue(FileSelection answer);
    // {panel: "open" | "folder" | "save", title, filters: [{name, extensions}], defaultName}.
    Json shown() const;

private:
    std::shared_ptr<FileDialogs> m_real;
    mutable std::mutex m_mutex;
    std::deque<FileSelection> m_answers;
    Json m_shown = Json::array();
};

// Diagnostic commands that exist only when the app runs under WebDriver automation, so the
// end-to-end suite and the benchmarks can exercise the bridge: "automation_echo",
// "automation_echo_bytes", "automation_emit", "automation_stream", "automation_dialog_answers",
// "automation_dialogs", "automation_panel_answers" and "automation_panels". Answers false for any
// other name.
bool handle_automation_call(Shell& shell, Call& call);

}  // namespace talvoria::shell
