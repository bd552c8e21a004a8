#pragma once

// The browser panel: the child web view labelled "browser" that lies over the page beside the
// chat, and the operations that show, place, navigate and work it. The user browses in it through
// the panel's toolbar and the assistant through its browser tools; both arrive here through the
// commands of web/browser_commands.hpp.
//
// The view keeps its web data in the folder "browser" of the application's data folder, so sign-ins
// made in the panel survive a restart and stay apart from the main page's and the hidden views'.
// It is made on the first show and lives until the application exits; hiding keeps its page and
// history.

#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "shell/app_handle.hpp"
#include "shell/child_views.hpp"
#include "web/page_agent.hpp"

namespace talvoria::platform {
class Runtime;
}

namespace talvoria::browser {

inline constexpr std::string_view k_label = "browser";

// The panel's page area in the main window's logical pixels, top-left origin. Read from an object
// with the keys x, y, width and height (others ignored) or from an array of those four numbers.
struct Bounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};
Result<Bounds> read_record(const Json& value, std::type_identity<Bounds>);

// The payload of the event "browser-page". A load notice fills `url` and `loading`, a title
// change only `title`; a receiver updates the fields that are not null.
struct PageEvent {
    std::optional<std::string> url;
    std::optional<std::string> title;
    std::optional<bool> loading;
};
void to_json(Json& json, const PageEvent& event);

// Answers the browser view, making it over the page at `bounds` when there is none. An existing
// view is answered unchanged, neither moved nor resized.
Task<Result<shell::ChildViewPointer>> ensure(shell::AppHandle& app, Bounds bounds);

// Moves and resizes a child view; a width or height below 1 (or not a number) becomes 1.
Task<Status> place(shell::ChildViewPointer view, Bounds bounds);

// ---- the panel's commands -----------------------------------------------------------------------

Task<Status> show(shell::AppHandle& app, Bounds bounds);
Task<Status> hide(shell::AppHandle& app);

// Who asked for a step. The assistant's steps hand the panel to it: from then on, until the user
// clicks or types in the panel or steps from its toolbar, every navigation of the view passes the
// address guard before its request leaves, and every request of the view, its pages' scripts'
// too, goes through the gate. After each of the assistant's steps a refused
// navigation, or a page it was steered to that ended on a refused address, blanks the view and
// the step answers the guard's sentence. The user's own steps are free.
enum class Navigator { User, Assistant };

// Judges an address the assistant asks to open as `navigate` would, without opening it: a web
// address, http or https, that the address guard passes; otherwise the sentence the step would
// fail with. The page asks this before it asks the user to approve the step.
Task<Status> check_for_assistant(::talvoria::platform::Runtime& runtime, std::string url);

// Opens an http(s) address and answers the page state once the page settled. The assistant's
// addresses pass the address guard before loading as well.
Task<Result<Json>> navigate(shell::AppHandle& app, ::talvoria::platform::Runtime& runtime,
                            std::string url, Navigator by);

// "back", "forward" or "reload", then the page state once the page settled.
Task<Result<Json>> history(shell::AppHandle& app, std::string action, Navigator by);

// ---- page operations ----------------------------------------------------------------------------
//
// Each is a step of the assistant (see Navigator) on the browser view, shown or hidden, and fails
// with "The browser is not open" when it was never made. An answer carrying `error`, `refused` or
// `selected` is a result, not a failure: the assistant gets it as the outcome of its step.

Task<Result<Json>> read(shell::AppHandle& app, std::uint32_t max_chars);
Task<Result<Json>> click(shell::AppHandle& app, std::uint32_t id);
Task<Result<Json>> type(shell::AppHandle& app, std::uint32_t id, std::string text,
                        std::optional<bool> submit);
Task<Result<Json>> scroll(shell::AppHandle& app, std::string direction);
Task<Result<Json>> media(shell::AppHandle& app, std::string action, std::optional<double> value,
                         std::optional<std::uint32_t> id);

namespace platform {

// The input channel, shaped after the DevTools protocol's three input methods
// ("Input.dispatchMouseEvent", "Input.dispatchKeyEvent", "Input.insertText"). WebKitGTK offers no
// such channel, so each request is carried out inside the page by the agent's "synth" operation.
// Answers the agent's answer as JSON text.
Task<Result<std::string>> devtools(shell::ChildViewPointer view, std::string method, Json params);

}  // namespace platform

// A click at viewport coordinates: the mouse moves there, presses and releases, in that order.
Task<Status> click_at(shell::ChildViewPointer view, double x, double y);

// Brings the site's own volume slider to `value` percent with arrow keys. Answers whether it got
// there, false also when the page has no such slider.
Task<Result<bool>> volume_by_slider(shell::ChildViewPointer view, double value);

}  // namespace talvoria::browser

// A member given twice is refused, as the reader's message says ("duplicate field `x`").
namespace talvoria::platform {
template <>
inline constexpr bool refuses_repeated_members<browser::Bounds> = true;
}  // namespace talvoria::platform
