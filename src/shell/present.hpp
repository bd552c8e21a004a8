#pragma once

// Bringing a window forward at a request from outside the program (a second launch), where no
// input event of ours gives the time that a focus request must carry.
//
// Kept apart from the other shell headers: X11's headers define names (Status, None, Bool) that
// clash with ours.

namespace talvoria::shell {

// Leaves the minimized state, raises the GtkWindow `window` and gives it the keyboard focus.
void present_from_elsewhere(void* window);

}  // namespace talvoria::shell
