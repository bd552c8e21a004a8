#include "shell/shell.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/main_thread.hpp"
#include "shell/opener.hpp"
#include "shell/present.hpp"
#include "shell/shell_internal.hpp"

namespace talvoria::shell {

std::string script_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void Shell::Impl::schedule_flush() {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            static_cast<Impl*>(data)->flush_outbox();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void Shell::Impl::flush_outbox(bool before_answer) {
    // Otherwise the page's turn ends with taking what is queued now.
    if ((!evaluations.empty() || frame_wait != 0) && !before_answer)
        return;
    std::string script = outbox.take_script();
    if (script.empty())
        return;
    // Before the window and after it, there is no page to deliver to: the script is dropped.
    if (view == nullptr) {
        if (outbox.page_ready())
            schedule_flush();
        return;
    }
    auto* evaluation = new Evaluation{this};
    evaluations.push_back(evaluation);
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, evaluated, evaluation);
}

void Shell::Impl::evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Evaluation> done(static_cast<Evaluation*>(data));
    GError* error = nullptr;
    bool draws = false;
    if (JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
        draws = jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        g_object_unref(value);
    }
    // A page that is loading or has gone answers with an error; what it missed is lost
    // with it, and the next evaluation goes ahead.
    if (error != nullptr)
        g_error_free(error);
    Impl* impl = done->impl;
    if (impl == nullptr)
        return;
    auto& running = impl->evaluations;
    running.erase(std::find(running.begin(), running.end(), done.get()));
    if (draws && impl->frame_wait == 0) {
        impl->frame_wait = g_timeout_add(
            k_frame_ms,
            [](gpointer data) -> gboolean {
                auto* waited = static_cast<Impl*>(data);
                waited->frame_wait = 0;
                waited->end_page_turn();
                return G_SOURCE_REMOVE;
            },
            impl);
    }
    impl->end_page_turn();
}

void Shell::Impl::end_page_turn() {
    if (evaluations.empty() && frame_wait == 0 && outbox.page_ready())
        flush_outbox();
}

bool Shell::Impl::is_page_origin(std::string_view origin) const {
    if (origin == k_page_origin)
        return true;
    if (context.dev_build) {
        std::string_view dev = context.dev_url;
        if (dev.ends_with('/'))
            dev.remove_suffix(1);
        return origin == dev;
    }
    return false;
}

Shell::Shell(Context context, Paths paths, ShellOptions options)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->owner = this;
    m_impl->context = std::move(context);
    m_impl->paths = std::move(paths);
    m_impl->options = std::move(options);
}

Shell::~Shell() {
    // No page takes anything from here on: a sender that waits for it must not wait for ever.
    m_impl->outbox.close();
    // The shared states go before the window: threads of theirs that still announce something
    // (a folder watcher's last batch) end while the page outbox they write to is still there.
    state().clear();
    // An evaluation still running in the page finds this shell gone when it ends.
    for (auto* evaluation : m_impl->evaluations)
        evaluation->impl = nullptr;
    if (m_impl->frame_wait != 0)
        g_source_remove(m_impl->frame_wait);
    // Then the child views: their off-screen windows and web contexts are the registry's.
    m_impl->child_views.reset();
    if (m_impl->window != nullptr)
        gtk_widget_destroy(m_impl->window);
    if (m_impl->web_context != nullptr)
        g_object_unref(m_impl->web_context);
    if (m_impl->loop != nullptr)
        g_main_loop_unref(m_impl->loop);
}

void Shell::set_command_handler(CommandHandler handler) {
    m_impl->handler = std::move(handler);
}

void Shell::set_page_global(std::string name, std::string value) {
    m_impl->page_globals.emplace_back(std::move(name), std::move(value));
}

void Shell::set_drop_handler(DropHandler handler) {
    m_impl->drop_handler = std::move(handler);
}

Status Shell::create_main_window() {
    return m_impl->create_window();
}

int Shell::run_event_loop() {
    if (m_impl->loop == nullptr)
        m_impl->loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(m_impl->loop);
    // The page takes nothing more: senders that wait for it go on, and the exit sequence that
    // follows does not wait for them.
    m_impl->outbox.close();
    return m_impl->exit_code;
}

void Shell::quit(int exit_code) {
    m_impl->exit_code = exit_code;
    if (m_impl->loop != nullptr)
        g_main_loop_quit(m_impl->loop);
}

bool Shell::restart_requested() const {
    return m_impl->restart;
}

void Shell::request_restart() {
    m_impl->restart = true;
    quit(0);
}

const Context& Shell::context() const {
    return m_impl->context;
}
const ShellOptions& Shell::options() const {
    return m_impl->options;
}
void* Shell::main_window() const {
    return m_impl->window;
}

void Shell::set_menu_bar(void* menu_bar) {
    if (m_impl->layout == nullptr)
        return;
    auto* widget = static_cast<GtkWidget*>(menu_bar);
    gtk_box_pack_start(GTK_BOX(m_impl->layout), widget, FALSE, FALSE, 0);
    gtk_widget_show_all(widget);
}
void* Shell::main_view() const {
    return m_impl->view;
}
const Paths& Shell::paths() const {
    return m_impl->paths;
}

void Shell::emit(std::string_view event, Json payload) {
    if (m_impl->outbox.add_event(event, std::move(payload)))
        m_impl->schedule_flush();
}

void Shell::channel_send(std::uint64_t channel_id, Json value) {
    channel_send_paced(channel_id, std::move(value), Backlog::Wait, {});
}

void Shell::channel_send_paced(std::uint64_t channel_id, Json value, Backlog backlog,
                               const StopWaiting& stop) {
    // The event-loop thread delivers to the page: waiting for the page there would wait forever.
    static const StopWaiting k_never_wait = [] { return true; };
    const StopWaiting& stop_waiting = platform::is_main_thread() ? k_never_wait : stop;
    if (m_impl->outbox.add_channel_message(channel_id, std::move(value), backlog, stop_waiting))
        m_impl->schedule_flush();
}

void Shell::run_on_main(std::function<void()> work) {
    platform::post_to_main(std::move(work));
}

ChildViews* Shell::child_views() {
    return m_impl->child_views.get();
}

Status Shell::open_in_browser(const std::string& address) {
    return open_web_address(address);
}

void Shell::present_main_window() {
    run_on_main([this] {
        if (void* window = main_window())
            present_from_elsewhere(window);
    });
}

Status check_display() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
        return Error(
            "Talvoria needs a graphical display, and none is set (DISPLAY and WAYLAND_DISPLAY are "
            "empty): start it from a desktop session, or under xvfb-run.");
    }
    return {};
}

}  // namespace talvoria::shell
