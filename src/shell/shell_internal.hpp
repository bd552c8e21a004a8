#pragma once

// The shell's inside, which its files share: the page outbox's delivery (shell.cpp), the two
// custom schemes that serve the page and its commands (shell_schemes.cpp), and the main window
// with its web view and file drops (shell_window.cpp). Not for use outside shell/shell*.cpp.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/child_views.hpp"
#include "shell/page_outbox.hpp"
#include "shell/shell.hpp"

namespace talvoria::shell {

inline constexpr std::string_view k_shell_log = "talvoria_lib::shell";

// JSON text that is safe to place inside a script: invalid UTF-8 is replaced rather than thrown.
std::string script_json(const Json& value);

struct Shell::Impl {
    Shell* owner = nullptr;
    Context context;
    Paths paths;
    ShellOptions options;
    CommandHandler handler;
    DropHandler drop_handler;
    // Set between taking a drop and receiving its file list.
    bool receiving_drop = false;
    // Globals the page finds set before its own scripts run.
    std::vector<std::pair<std::string, std::string>> page_globals;

    GtkWidget* window = nullptr;
    GtkWidget* layout = nullptr;  // the menu bar above the web view
    // Holds the main web view and lays the child views over it, at the page's own coordinates.
    GtkWidget* overlay = nullptr;
    std::unique_ptr<ChildViews> child_views;
    WebKitWebView* view = nullptr;
    WebKitWebContext* web_context = nullptr;
    GMainLoop* loop = nullptr;
    int exit_code = 0;
    bool restart = false;

    // Events and channel messages wait here until the main thread evaluates them into the page.
    PageOutbox outbox;
    // Main thread only. The evaluations running in the page, each with its hold on this object,
    // let go before the object ends. While one runs, what arrives waits and goes in the next one,
    // so a busy page receives one script per turn however many pieces a stream sends it.
    struct Evaluation {
        Impl* impl;
    };
    std::vector<Evaluation*> evaluations;
    // Main thread only. A page that received channel messages for its screen answers that it
    // draws them in its next frame; until that frame has passed, what arrives waits for the
    // next turn rather than interrupting the drawing piece by piece.
    static constexpr guint k_frame_ms = 16;
    guint frame_wait = 0;

    // Called after something was queued into an empty outbox. Always deferred: the sender may be
    // any thread, and on the main thread it may be inside a page callback.
    void schedule_flush();

    // `before_answer`: an answer is about to go out. What was sent before it (events as well as
    // channel messages) is evaluated now even while the page is busy, so that it reaches the page
    // before the answer does, in the order sent.
    void flush_outbox(bool before_answer = false);

    static void evaluated(GObject* source, GAsyncResult* result, gpointer data);

    // Once no evaluation runs and no frame is awaited, the page is ready for what came meanwhile.
    void end_page_turn();

    bool is_page_origin(std::string_view origin) const;

    // ---- the app: scheme (shell_schemes.cpp) -------------------------------------------------

    void serve_asset(WebKitURISchemeRequest* request);

    // ---- the ipc: scheme (shell_schemes.cpp) -------------------------------------------------

    void serve_command(WebKitURISchemeRequest* request);

    void route(Call& call);

    struct AnswerJob {
        Impl* impl;
        WebKitURISchemeRequest* request;
        std::string origin;
        std::vector<std::uint64_t> channels;
        Answer answer;
    };

    void deliver_answer(AnswerJob& job);

    SoupMessageHeaders* cors_headers(const std::string& origin);

    void finish_error(WebKitURISchemeRequest* request, int status, const std::string& text,
                      const std::string& origin = {});

    // Finishes a scheme request; takes ownership of `headers`.
    static void finish(WebKitURISchemeRequest* request, int status, SoupMessageHeaders* headers,
                       Bytes body);

    // ---- window and view (shell_window.cpp) --------------------------------------------------

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data);

    // ---- file drops ---------------------------------------------------------------------------

    // A drop of files on the page is taken from WebKit, which would otherwise hand it to the page
    // or navigate to the first file. Drags that only pass over the window, and drops of anything
    // but files, stay WebKit's. These handlers run before WebKit's own, which are class handlers.
    static gboolean drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                              gpointer data);

    static void drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                   GtkSelectionData* selection, guint, guint time, gpointer data);

    static void automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                   gpointer data);

    // The window is built in phases: the web context with its own data folders, the two custom
    // schemes on it, the main web view, the top-level window around it, and the page.
    Status create_window();

    Status create_web_context();

    void register_schemes();

    void create_view();

    void create_toplevel();

    void load_page();
};

}  // namespace talvoria::shell
