#include "shell/child_views.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "platform/async.hpp"
#include "shell/website_data.hpp"

namespace talvoria::shell {

namespace {

// The size of the off-screen window that hidden views render in, in logical pixels.
constexpr int k_offscreen_width = 1280;
constexpr int k_offscreen_height = 900;

constexpr const char* k_child_view_key = "talvoria-child-view";

// One step handed to the main thread and the outcome the waiting task reads.
template <typename R>
struct MainStep {
    std::mutex mutex;
    std::optional<R> outcome;
    platform::AsyncCondition done;

    void finish(R value) {
        std::lock_guard lock(mutex);
        if (outcome)
            return;
        outcome.emplace(std::move(value));
        done.notify_all();
    }
};

// Runs `work` on the main thread and resumes the task with its answer. Work that never runs
// (the main loop ended first) answers a sentence instead of leaving the task waiting forever.
template <typename R>
platform::Task<R> on_main(AppHandle& app, std::function<R()> work) {
    struct Pending {
        std::shared_ptr<MainStep<R>> step;
        std::function<R()> work;
        ~Pending() { step->finish(R(Error("The window closed before the step ran"))); }
    };
    auto step = std::make_shared<MainStep<R>>();
    {
        // Made in place: a temporary Pending would finish the step as it is destroyed.
        auto pending = std::make_shared<Pending>(step, std::move(work));
        app.run_on_main([pending] { pending->step->finish(pending->work()); });
    }
    std::function<bool()> ready = [&step] { return step->outcome.has_value(); };
    auto waiting = step->done.wait(step->mutex, ready);
    co_await std::move(waiting);
    std::lock_guard lock(step->mutex);
    co_return std::move(*step->outcome);
}

// A navigation held until its judge answers. WebKit is answered once, on the main thread; a
// judge that drops its answer unanswered refuses the navigation rather than leaving it waiting.
class PendingDecision {
public:
    PendingDecision(std::weak_ptr<ChildView> view, AppHandle& app, WebKitPolicyDecision* decision,
                    std::string address, std::uint64_t serial)
        : m_view(std::move(view)),
          m_app(app),
          m_decision(decision),
          m_address(std::move(address)),
          m_serial(serial) {}
    PendingDecision(const PendingDecision&) = delete;
    PendingDecision& operator=(const PendingDecision&) = delete;
    ~PendingDecision() { answer(false); }

    void answer(bool allowed);

private:
    std::weak_ptr<ChildView> m_view;
    AppHandle& m_app;
    std::atomic<WebKitPolicyDecision*> m_decision;
    std::string m_address;   // read only by the one call that takes the decision
    std::uint64_t m_serial;  // which of the view's decisions this is
};

// A proxy address split into the address WebKit is given and the credentials written in it.
struct ProxyParts {
    std::string address;
    std::string user;
    std::string password;
};

ProxyParts split_proxy(std::string_view proxy) {
    ProxyParts parts{std::string(proxy), {}, {}};
    std::size_t scheme_end = proxy.find("://");
    if (scheme_end == std::string_view::npos)
        return parts;
    std::size_t authority_start = scheme_end + 3;
    std::size_t authority_end = proxy.find('/', authority_start);
    std::string_view authority = proxy.substr(authority_start, authority_end - authority_start);
    std::size_t at = authority.rfind('@');
    if (at == std::string_view::npos)
        return parts;
    std::string_view user_info = authority.substr(0, at);
    std::size_t colon = user_info.find(':');
    parts.user = std::string(user_info.substr(0, colon));
    if (colon != std::string_view::npos)
        parts.password = std::string(user_info.substr(colon + 1));
    parts.address = std::string(proxy.substr(0, authority_start)) +
                    std::string(proxy.substr(authority_start + at + 1));
    return parts;
}

int whole_pixels(double value) {
    if (!std::isfinite(value))
        return 0;
    return static_cast<int>(std::lround(std::clamp(value, -1e6, 1e6)));
}

}  // namespace

class ChildView : public std::enable_shared_from_this<ChildView> {
public:
    AppHandle* app = nullptr;
    ChildViews::Impl* owner = nullptr;
    ChildViewOptions options;
    ViewBounds bounds;
    // Main thread only. Null once the view has been destroyed (closed, or gone with the window).
    WebKitWebView* web_view = nullptr;
    GtkWidget* offscreen = nullptr;
    // Main thread only. The address of the navigation last let through, until a load starts: a
    // load that starts while the view's first page is still on its way is named by WebKit after
    // the page being left.
    std::optional<std::string> allowed_address;
    // Main thread only. For a view with a `current_proxy`: the proxy it was last given.
    std::optional<std::string> routed_proxy;

    // The proxy whose credentials the view answers with.
    const std::optional<std::string>& proxy_in_use() const {
        return options.current_proxy ? routed_proxy : options.proxy;
    }
    // Main thread only. The number of the view's latest navigation decision. WebKit may start a
    // navigation (the first about:blank) without waiting for its decision, so a judge can answer
    // an older one after a newer one: only the latest names the next load.
    std::uint64_t latest_decision = 0;

    Status usable() const {
        if (web_view == nullptr)
            return fail("The web view \"{}\" is closed", options.label);
        return {};
    }
};

void PendingDecision::answer(bool allowed) {
    WebKitPolicyDecision* decision = m_decision.exchange(nullptr);
    if (decision == nullptr)
        return;
    auto finish = [decision, allowed, view = m_view, address = std::move(m_address),
                   serial = m_serial]() mutable {
        if (allowed) {
            if (auto held = view.lock(); held && held->latest_decision == serial)
                held->allowed_address = std::move(address);
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        g_object_unref(decision);
    };
    if (g_main_context_is_owner(g_main_context_default()))
        finish();
    else
        m_app.run_on_main(finish);
}

struct ChildViews::Impl {
    AppHandle* app = nullptr;
    Paths paths;
    GtkWidget* overlay = nullptr;

    mutable std::mutex views_mutex;
    std::map<std::string, ChildViewPointer, std::less<>> views;
    // One web context per data folder, made on first use and kept until exit.
    std::map<std::string, WebKitWebContext*> contexts;

    Result<WebKitWebContext*> context_for(const ChildViewOptions& options) {
        if (auto found = contexts.find(options.data_folder); found != contexts.end())
            return found->second;
        WebKitWebsiteDataManager* manager = TRY(website_data_in(
            paths.app_data / options.data_folder, paths.app_cache / options.data_folder));
        if (options.proxy) {
            WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(
                split_proxy(*options.proxy).address.c_str(), nullptr);
            webkit_website_data_manager_set_network_proxy_settings(
                manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
            webkit_network_proxy_settings_free(proxy);
        }
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
        contexts.emplace(options.data_folder, context);
        return context;
    }

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
        auto* view = static_cast<ChildView*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string address = uri != nullptr ? uri : "";
        if (view->options.allow_navigation && !view->options.allow_navigation(address)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        const std::uint64_t serial = ++view->latest_decision;
        if (!view->options.judge) {
            view->allowed_address = std::move(address);
            return FALSE;
        }
        // The request waits, held by this reference, until the judge has answered.
        g_object_ref(decision);
        auto pending = std::make_shared<PendingDecision>(view->weak_from_this(), *view->app,
                                                         decision, address, serial);
        view->options.judge->judge(std::move(address),
                                   [pending](bool allowed) { pending->answer(allowed); });
        return TRUE;
    }

    static gboolean authenticate(WebKitWebView*, WebKitAuthenticationRequest* request,
                                 gpointer data) {
        auto* view = static_cast<ChildView*>(data);
        if (!webkit_authentication_request_is_for_proxy(request) || !view->proxy_in_use())
            return FALSE;
        ProxyParts parts = split_proxy(*view->proxy_in_use());
        // Credentials that were refused once are not offered again.
        if (parts.user.empty() || webkit_authentication_request_is_retry(request)) {
            webkit_authentication_request_cancel(request);
            return TRUE;
        }
        WebKitCredential* credential = webkit_credential_new(
            parts.user.c_str(), parts.password.c_str(), WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
        webkit_authentication_request_authenticate(request, credential);
        webkit_credential_free(credential);
        return TRUE;
    }

    static gboolean user_pressed(GtkWidget*, GdkEvent*, gpointer data) {
        auto* view = static_cast<ChildView*>(data);
        if (view->options.judge)
            view->options.judge->user_input();
        // The press goes on to the page at once; whatever it starts leaves by the new way.
        route(*view);
        return FALSE;
    }

    // Main thread: gives a view with a `current_proxy` the proxy that it answers now. Answers
    // whether that changed anything.
    static bool route(ChildView& view) {
        if (!view.options.current_proxy || view.web_view == nullptr)
            return false;
        std::optional<std::string> wanted = view.options.current_proxy();
        if (wanted == view.routed_proxy)
            return false;
        WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(view.web_view);
        if (wanted) {
            WebKitNetworkProxySettings* proxy =
                webkit_network_proxy_settings_new(split_proxy(*wanted).address.c_str(), nullptr);
            webkit_website_data_manager_set_network_proxy_settings(
                manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
            webkit_network_proxy_settings_free(proxy);
        } else {
            webkit_website_data_manager_set_network_proxy_settings(
                manager, WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
        }
        view.routed_proxy = std::move(wanted);
        return true;
    }

    static GtkWidget* create_window(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto* view = static_cast<ChildView*>(data);
        if (view->options.on_new_window) {
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            view->options.on_new_window(uri != nullptr ? uri : "");
        }
        return nullptr;
    }

    static void load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
        auto* view = static_cast<ChildView*>(data);
        if (!view->options.on_load ||
            (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED))
            return;
        const char* uri = webkit_web_view_get_uri(web_view);
        std::string address = uri != nullptr ? uri : "";
        // Only a start takes the let-through address: the page being left may finish after the
        // next navigation was already let through, and that address still names the next start.
        if (event == WEBKIT_LOAD_STARTED && view->allowed_address)
            address = *std::exchange(view->allowed_address, std::nullopt);
        else if (address.empty())
            address = view->options.address;  // nothing has loaded yet: this is the first page
        view->options.on_load(std::move(address), event == WEBKIT_LOAD_STARTED
                                                      ? LoadPhase::Started
                                                      : LoadPhase::Finished);
    }

    static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                gpointer data) {
        auto* view = static_cast<ChildView*>(data);
        bool replaced = error != nullptr && (g_error_matches(error, WEBKIT_NETWORK_ERROR,
                                                             WEBKIT_NETWORK_ERROR_CANCELLED) ||
                                             error->domain == WEBKIT_POLICY_ERROR);
        if (view->options.on_load_failed && !replaced)
            view->options.on_load_failed(failing_uri != nullptr ? failing_uri : "");
        return FALSE;  // the engine's own error page still shows
    }

    static void title_changed(WebKitWebView* web_view, GParamSpec*, gpointer data) {
        auto* view = static_cast<ChildView*>(data);
        if (!view->options.on_title)
            return;
        const char* title = webkit_web_view_get_title(web_view);
        view->options.on_title(title != nullptr ? title : "");
    }

    static void destroyed(GtkWidget*, gpointer data) {
        auto* view = static_cast<ChildView*>(data);
        view->web_view = nullptr;
    }

    // Lays the children over the page at their own bounds; the main view keeps the overlay's
    // whole area.
    static gboolean child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation,
                                   gpointer) {
        auto* view = static_cast<ChildView*>(g_object_get_data(G_OBJECT(widget), k_child_view_key));
        if (view == nullptr)
            return FALSE;
        allocation->x = whole_pixels(view->bounds.x);
        allocation->y = whole_pixels(view->bounds.y);
        allocation->width = std::max(1, whole_pixels(view->bounds.width));
        allocation->height = std::max(1, whole_pixels(view->bounds.height));
        return TRUE;
    }

    WebKitWebView* build_view(ChildView& view, WebKitWebContext* context) {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        for (const auto& source : view.options.document_start_scripts) {
            WebKitUserScript* script = webkit_user_script_new(
                source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
        // A view of its own context, never related to the main view: it shares no process, no
        // scheme handler and no script handler with the application's page.
        auto* web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                      "user-content-manager", content, nullptr));
        g_object_unref(content);

        WebKitSettings* settings = webkit_web_view_get_settings(web_view);
        webkit_settings_set_enable_javascript(settings, TRUE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        // Requests for new windows reach the handler, which never opens one.
        webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

        g_signal_connect(web_view, "decide-policy", G_CALLBACK(decide_policy), &view);
        g_signal_connect(web_view, "create", G_CALLBACK(create_window), &view);
        g_signal_connect(web_view, "load-changed", G_CALLBACK(load_changed), &view);
        g_signal_connect(web_view, "load-failed", G_CALLBACK(load_failed), &view);
        g_signal_connect(web_view, "notify::title", G_CALLBACK(title_changed), &view);
        g_signal_connect(web_view, "destroy", G_CALLBACK(destroyed), &view);
        g_signal_connect(web_view, "authenticate", G_CALLBACK(authenticate), &view);
        g_signal_connect(web_view, "button-press-event", G_CALLBACK(user_pressed), &view);
        g_signal_connect(web_view, "key-press-event", G_CALLBACK(user_pressed), &view);
        return web_view;
    }

    Result<ChildViewPointer> create(ChildViewOptions options) {
        if (auto existing = find(options.label))
            return existing;
        if (overlay == nullptr)
            return Error("The main window is missing");
        WebKitWebContext* context = TRY(context_for(options));

        auto view = std::make_shared<ChildView>();
        view->app = app;
        view->owner = this;
        view->bounds = options.bounds;
        view->options = std::move(options);
        view->web_view = build_view(*view, context);
        GtkWidget* widget = GTK_WIDGET(view->web_view);

        if (view->options.placement == ChildPlacement::Offscreen) {
            view->offscreen = gtk_offscreen_window_new();
            gtk_window_set_default_size(GTK_WINDOW(view->offscreen), k_offscreen_width,
                                        k_offscreen_height);
            gtk_widget_set_size_request(widget, std::max(1, whole_pixels(view->bounds.width)),
                                        std::max(1, whole_pixels(view->bounds.height)));
            gtk_container_add(GTK_CONTAINER(view->offscreen), widget);
            gtk_widget_show_all(view->offscreen);
        } else {
            g_object_set_data(G_OBJECT(widget), k_child_view_key, view.get());
            // Hidden until shown; showing the whole window must not reveal it either.
            gtk_widget_set_no_show_all(widget, TRUE);
            gtk_overlay_add_overlay(GTK_OVERLAY(overlay), widget);
        }
        // Its first request already takes the way that its proxy function answers.
        route(*view);
        webkit_web_view_load_uri(view->web_view, view->options.address.c_str());
        {
            std::lock_guard lock(views_mutex);
            views.emplace(view->options.label, view);
        }
        return view;
    }

    ChildViewPointer find(std::string_view label) const {
        std::lock_guard lock(views_mutex);
        auto found = views.find(label);
        return found == views.end() ? nullptr : found->second;
    }

    void close(ChildView& view) {
        GtkWidget* outer = view.offscreen != nullptr ? view.offscreen : GTK_WIDGET(view.web_view);
        view.offscreen = nullptr;
        if (view.web_view != nullptr)
            gtk_widget_destroy(outer);
        std::lock_guard lock(views_mutex);
        auto found = views.find(view.options.label);
        if (found != views.end() && found->second.get() == &view)
            views.erase(found);
    }
};

ChildViews::ChildViews(AppHandle& app, const Paths& paths, GtkWidget* overlay)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->app = &app;
    m_impl->paths = paths;
    m_impl->overlay = overlay;
    g_signal_connect(overlay, "get-child-position", G_CALLBACK(Impl::child_position), nullptr);
    g_signal_connect(overlay, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<Impl*>(data)->overlay = nullptr;
                     }),
                     m_impl.get());
}

ChildViews::~ChildViews() {
    if (m_impl->overlay != nullptr)
        g_signal_handlers_disconnect_by_data(m_impl->overlay, m_impl.get());
    std::map<std::string, ChildViewPointer, std::less<>> views;
    {
        std::lock_guard lock(m_impl->views_mutex);
        views.swap(m_impl->views);
    }
    for (auto& [label, view] : views) {
        if (view->offscreen != nullptr)
            gtk_widget_destroy(view->offscreen);
        else if (view->web_view != nullptr)
            gtk_widget_destroy(GTK_WIDGET(view->web_view));
    }
    for (auto& [folder, context] : m_impl->contexts)
        g_object_unref(context);
}

ChildViewPointer ChildViews::find(std::string_view label) const {
    return m_impl->find(label);
}

Result<ChildViewPointer> ChildViews::create(ChildViewOptions options) {
    return m_impl->create(std::move(options));
}

void ChildViews::close(ChildView& view) {
    m_impl->close(view);
}

ChildViewPointer find_child_view(AppHandle& app, std::string_view label) {
    auto* views = app.child_views();
    return views == nullptr ? nullptr : views->find(label);
}

platform::Task<Result<ChildViewPointer>> create_child_view(AppHandle& app,
                                                           ChildViewOptions options) {
    if (app.child_views() == nullptr)
        co_return Error("The main window is missing");
    auto shared = std::make_shared<ChildViewOptions>(std::move(options));
    std::function<Result<ChildViewPointer>()> work = [&app, shared]() -> Result<ChildViewPointer> {
        auto* views = app.child_views();
        if (views == nullptr)
            return Error("The main window is missing");
        return views->create(std::move(*shared));
    };
    auto task = on_main<Result<ChildViewPointer>>(app, std::move(work));
    co_return co_await std::move(task);
}

namespace {

// Runs one step on the view on the main thread, after checking that the view still exists.
platform::Task<Status> on_view(ChildViewPointer view, std::function<void(ChildView&)> step) {
    std::function<Status()> work = [view, step = std::move(step)]() -> Status {
        TRY(view->usable());
        step(*view);
        return {};
    };
    auto task = on_main<Status>(*view->app, std::move(work));
    co_return co_await std::move(task);
}

void relayout(ChildView& view) {
    GtkWidget* widget = GTK_WIDGET(view.web_view);
    if (view.offscreen != nullptr) {
        int width = std::max(1, whole_pixels(view.bounds.width));
        int height = std::max(1, whole_pixels(view.bounds.height));
        gtk_widget_set_size_request(widget, width, height);
        gtk_window_resize(GTK_WINDOW(view.offscreen), width, height);
        return;
    }
    gtk_widget_queue_resize(widget);
}

}  // namespace

platform::Task<Status> move_child_view(ChildViewPointer view, double x, double y) {
    std::function<void(ChildView&)> step = [x, y](ChildView& child) {
        child.bounds.x = x;
        child.bounds.y = y;
        relayout(child);
    };
    auto task = on_view(std::move(view), std::move(step));
    co_return co_await std::move(task);
}

platform::Task<Status> resize_child_view(ChildViewPointer view, double width, double height) {
    std::function<void(ChildView&)> step = [width, height](ChildView& child) {
        child.bounds.width = width;
        child.bounds.height = height;
        relayout(child);
    };
    auto task = on_view(std::move(view), std::move(step));
    co_return co_await std::move(task);
}

platform::Task<Status> show_child_view(ChildViewPointer view) {
    std::function<void(ChildView&)> step = [](ChildView& child) {
        gtk_widget_show(GTK_WIDGET(child.web_view));
    };
    auto task = on_view(std::move(view), std::move(step));
    co_return co_await std::move(task);
}

platform::Task<Status> hide_child_view(ChildViewPointer view) {
    std::function<void(ChildView&)> step = [](ChildView& child) {
        gtk_widget_hide(GTK_WIDGET(child.web_view));
    };
    auto task = on_view(std::move(view), std::move(step));
    co_return co_await std::move(task);
}

platform::Task<Status> navigate_child_view(ChildViewPointer view, std::string address) {
    std::function<void(ChildView&)> step = [address = std::move(address)](ChildView& child) {
        webkit_web_view_load_uri(child.web_view, address.c_str());
    };
    auto task = on_view(std::move(view), std::move(step));
    co_return co_await std::move(task);
}

namespace {

void network_side_caught_up(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<MainStep<Status>>> step(
        static_cast<std::shared_ptr<MainStep<Status>>*>(data));
    GError* error = nullptr;
    GList* records = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source),
                                                              result, &error);
    g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
    if (error != nullptr) {
        (*step)->finish(Error(error->message));
        g_error_free(error);
        return;
    }
    (*step)->finish(Status{});
}

}  // namespace

platform::Task<Status> reroute_child_view(ChildViewPointer view) {
    auto caught_up = std::make_shared<MainStep<Status>>();
    std::function<Result<bool>()> work = [view, caught_up]() -> Result<bool> {
        TRY(view->usable());
        if (!ChildViews::Impl::route(*view))
            return false;
        // WebKit passes the new proxy on to its network process without an answer. A question
        // to that process asked after it is answered after it was taken, so no request of the
        // view can overtake it.
        webkit_website_data_manager_fetch(
            webkit_web_view_get_website_data_manager(view->web_view), WEBKIT_WEBSITE_DATA_COOKIES,
            nullptr, network_side_caught_up, new std::shared_ptr<MainStep<Status>>(caught_up));
        return true;
    };
    auto routing = on_main<Result<bool>>(*view->app, std::move(work));
    auto routed = co_await std::move(routing);
    bool changed = CO_TRY(std::move(routed));
    if (!changed)
        co_return Status{};
    std::function<bool()> ready = [&caught_up] { return caught_up->outcome.has_value(); };
    auto waiting = caught_up->done.wait(caught_up->mutex, ready);
    co_await std::move(waiting);
    std::lock_guard lock(caught_up->mutex);
    co_return std::move(*caught_up->outcome);
}

platform::Task<Status> evaluate_in_child_view(ChildViewPointer view, std::string script) {
    std::function<void(ChildView&)> step = [script = std::move(script)](ChildView& child) {
        webkit_web_view_evaluate_javascript(child.web_view, script.data(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    };
    auto task = on_view(std::move(view), std::move(step));
    co_return co_await std::move(task);
}

platform::Task<Result<std::string>> child_view_address(ChildViewPointer view) {
    std::function<Result<std::string>()> work = [view]() -> Result<std::string> {
        TRY(view->usable());
        const char* uri = webkit_web_view_get_uri(view->web_view);
        return std::string(uri != nullptr ? uri : "");
    };
    auto task = on_main<Result<std::string>>(*view->app, std::move(work));
    co_return co_await std::move(task);
}

platform::Task<Status> close_child_view(ChildViewPointer view) {
    std::function<Status()> work = [view]() -> Status {
        view->owner->close(*view);
        return {};
    };
    auto task = on_main<Status>(*view->app, std::move(work));
    co_return co_await std::move(task);
}

platform::Task<Status> with_web_view(ChildViewPointer view,
                                     std::function<void(WebKitWebView*)> work) {
    std::function<void(ChildView&)> step = [work = std::move(work)](ChildView& child) {
        work(child.web_view);
    };
    auto task = on_view(std::move(view), std::move(step));
    co_return co_await std::move(task);
}

const std::string& child_view_label(const ChildView& view) {
    return view.options.label;
}

std::shared_ptr<NavigationJudge> child_view_judge(const ChildView& view) {
    return view.options.judge;
}

}  // namespace talvoria::shell
