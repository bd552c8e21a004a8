#pragma once

// The scripts the shell's services place in the main page before the page's own scripts run.

namespace talvoria::shell {

// Opens links meant for another window in the system's default application: a left click
// without Meta or Alt on a link whose target is "_blank", or any link clicked with Ctrl or
// Shift, when its address is http, https, mailto or tel. A click the page handled itself
// (its default prevented) is left alone.
extern const char* const k_opener_page_script;

// Replaces window.alert with the shell's message dialog and window.confirm with its
// confirmation dialog. Both are asynchronous: confirm answers a promise of the choice.
extern const char* const k_dialog_page_script;

}  // namespace talvoria::shell
