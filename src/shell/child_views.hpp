#pragma once

// The main window's child web views: pages the backend opens and drives itself (the browser
// panel, the hidden search view, page checks), each found again by its label.
//
// A child view is untrusted territory. Every kind of view (named by its data folder) gets a web
// context and website data of its own, with none of the main view's schemes, script handlers,
// page library or automation, so a page loaded there can reach no command and shares no cookie
// with the application's page.
//
// GTK and WebKit are touched only on the main thread. The operations below are tasks that hand
// their step to the main thread through the application handle and wait for it; they may be
// called from any task.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/task.hpp"
#include "shell/app_handle.hpp"

using GtkWidget = struct _GtkWidget;
using WebKitWebView = struct _WebKitWebView;

namespace talvoria::shell {

// Where a child view lies: over the main page (the browser panel) or in an off-screen window of
// its own, where the page still renders frames at full rate but is never seen (the hidden views).
enum class ChildPlacement { OverPage, Offscreen };

// A rectangle in the page's logical pixels, top-left origin.
struct ViewBounds {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

enum class LoadPhase { Started, Finished };

// Judges where a view may go when the view is driven by someone whose steps need checking. Both
// methods are called on the main thread.
class NavigationJudge {
public:
    virtual ~NavigationJudge() = default;
    // Decides a navigation of one of the view's frames, a server's redirect included, that the
    // view's `allow_navigation` passed, before its request leaves. Answers through `decide`, from
    // any thread, at once or later; a refused navigation is dropped silently.
    virtual void judge(std::string address, std::function<void(bool allowed)> decide) = 0;
    // The person at the computer pressed a mouse button or a key in the view.
    virtual void user_input() {}
};

// How a new child view is made. The handlers run on the main thread.
struct ChildViewOptions {
    std::string label;
    std::string address = "about:blank";
    // The name of the view's folder inside the application's data folder and cache folder. Views
    // with the same folder share one web context (and so their cookies).
    std::string data_folder;
    // A proxy address ("http://127.0.0.1:8123") for all of the view's traffic, or none. A user
    // name and password in it ("http://user:secret@127.0.0.1:8123") answer the proxy's requests
    // for credentials; WebKit would not send them on its own.
    std::optional<std::string> proxy;
    // For a view whose way out changes while it lives, in place of `proxy`: answers the proxy its
    // traffic must take at this moment (written as `proxy` is), or none for the system's own
    // settings. The view takes it when it is made, on `reroute_child_view`, and right after each
    // press of a mouse button or key in it, which its judge hears of first. Its data folder must
    // be its own: the proxy is set for everything that shares the folder.
    std::function<std::optional<std::string>()> current_proxy;
    // Decides each navigation of the view's top frame; a refused one is dropped silently. Without
    // a filter every navigation goes ahead.
    std::function<bool(std::string_view address)> allow_navigation;
    // Decides, after `allow_navigation`, each navigation of the view; without one they go ahead.
    std::shared_ptr<NavigationJudge> judge;
    // Receives the address of a page's request to open a new window, which never opens one.
    // Without a handler such requests are dropped.
    std::function<void(std::string address)> on_new_window;
    std::function<void(std::string address, LoadPhase phase)> on_load;
    // A load of the top frame failed: no server answered, the connection broke. The view then
    // shows the engine's error page, whose load also reports Finished. A load that another one
    // replaced, or that a navigation filter stopped, is not reported.
    std::function<void(std::string address)> on_load_failed;
    std::function<void(std::string title)> on_title;
    // Scripts that run in every top-level document of the view before the page's own scripts.
    std::vector<std::string> document_start_scripts;
    ChildPlacement placement = ChildPlacement::OverPage;
    // Over the page: where the view lies. Off screen: only the size counts.
    ViewBounds bounds;
};

class ChildView;
using ChildViewPointer = std::shared_ptr<ChildView>;

// The registry of the window's child views, owned by the shell that made the window. Its methods
// other than find() run on the main thread only.
class ChildViews {
public:
    // `overlay` is the GtkOverlay around the main web view; children placed over the page are
    // added to it.
    ChildViews(AppHandle& app, const Paths& paths, GtkWidget* overlay);
    ~ChildViews();
    ChildViews(const ChildViews&) = delete;
    ChildViews& operator=(const ChildViews&) = delete;

    // The view with this label, or null. Callable from any thread.
    ChildViewPointer find(std::string_view label) const;

    // Main thread: makes the view, or answers the existing view with this label unchanged.
    Result<ChildViewPointer> create(ChildViewOptions options);
    // Main thread: destroys the view and forgets its label.
    void close(ChildView& view);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// ---- tasks, callable from any task --------------------------------------------------------------

// The view with this label, or null (also when the application has no window).
ChildViewPointer find_child_view(AppHandle& app, std::string_view label);

// Makes the view, or answers the existing view with the same label. Without a window:
// "The main window is missing".
platform::Task<Result<ChildViewPointer>> create_child_view(AppHandle& app,
                                                           ChildViewOptions options);

// Sets the top-left corner, in the page's logical pixels; the view may lie partly or wholly
// outside the window.
platform::Task<Status> move_child_view(ChildViewPointer view, double x, double y);
platform::Task<Status> resize_child_view(ChildViewPointer view, double width, double height);
platform::Task<Status> show_child_view(ChildViewPointer view);
platform::Task<Status> hide_child_view(ChildViewPointer view);
platform::Task<Status> navigate_child_view(ChildViewPointer view, std::string address);
// Gives the view the proxy that its `current_proxy` answers now, when that is not the one it
// has. Answers once the view's network side has taken it: from then on every request of the view
// takes the new way, and the connections it kept open for reuse are closed, so none made the old
// way carries a request again.
platform::Task<Status> reroute_child_view(ChildViewPointer view);
// Runs a script in the page without waiting for it or its value.
platform::Task<Status> evaluate_in_child_view(ChildViewPointer view, std::string script);
// The address the view shows now.
platform::Task<Result<std::string>> child_view_address(ChildViewPointer view);
platform::Task<Status> close_child_view(ChildViewPointer view);

// Runs `work` on the main thread with the view's WebKit view, for steps that need WebKit itself
// (a script whose value comes back later). Answers once `work` has run; a closed view refuses.
platform::Task<Status> with_web_view(ChildViewPointer view,
                                     std::function<void(WebKitWebView*)> work);

// The view's label, as given when it was made.
const std::string& child_view_label(const ChildView& view);

// The judge the view was made with, or null.
std::shared_ptr<NavigationJudge> child_view_judge(const ChildView& view);

}  // namespace talvoria::shell
