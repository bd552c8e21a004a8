// The main window: its web context and web view, the top-level window around them, the page's
// navigation policy, file drops and automation sessions.

#include <array>
#include <charconv>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "platform/logging.hpp"
#include "shell/page_scripts.hpp"
#include "shell/shell_internal.hpp"
#include "shell/website_data.hpp"

namespace talvoria::shell {

namespace {

// The three numbers of this build's "x.y.z" version; a part that is missing or not a number counts
// as 0.
std::array<guint64, 3> version_numbers(std::string_view version) {
    std::array<guint64, 3> numbers{};
    for (auto& number : numbers) {
        std::size_t dot = version.find('.');
        std::string_view part = version.substr(0, dot);
        std::from_chars(part.data(), part.data() + part.size(), number);
        version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
    }
    return numbers;
}

// Whether WebKit has a graphics device to draw with: a render node of the kernel's direct
// rendering manager.
bool has_graphics_device() {
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/dev/dri", error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename().string().starts_with("renderD"))
            return true;
    }
    return false;
}

// Run before the page's own scripts in an automated session. Besides telling the page that it is
// driven, it notes the time of the first frame that shows the page's content (the frame after the
// one in which #root received its first element; the time #root was filled and the start of that
// frame are noted too) and of the first command answer the page receives, which the start-up
// benchmark reads: WebKitGTK reports no paint timing of its own, and its resource timing leaves
// out the custom schemes.
constexpr const char* k_automation_script = R"(
window.__TALVORIA_AUTOMATION__ = true;
{
  const pageFetch = window.fetch;
  window.fetch = function (input, init) {
    const answer = pageFetch.call(this, input, init);
    const address = String(input instanceof Request ? input.url : input);
    if (window.__talvoriaFirstAnswer === undefined && address.startsWith("ipc:")) {
      answer.then(() => { window.__talvoriaFirstAnswer ??= performance.now(); }, () => {});
    }
    return answer;
  };
}
new MutationObserver((changes, observer) => {
  const root = document.getElementById("root");
  if (!root || root.childElementCount === 0) return;
  observer.disconnect();
  window.__talvoriaRootFilled = performance.now();
  requestAnimationFrame(() => {
    window.__talvoriaFirstFrameStart = performance.now();
    requestAnimationFrame(() => { window.__talvoriaFirstContentFrame = performance.now(); });
  });
}).observe(document, { childList: true, subtree: true });
)";

}  // namespace

gboolean Shell::Impl::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string page_prefix = std::string(k_page_origin) + "/";
    bool own_page = uri.starts_with(page_prefix) ||
                    (impl->context.dev_build && uri.starts_with(impl->context.dev_url));
    if (own_page) {
        webkit_policy_decision_use(decision);
    } else {
        // The page never navigates away: other addresses could then reach the commands.
        logging::logger(k_shell_log)->warn("the page tried to navigate to {}; refused", uri);
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

gboolean Shell::Impl::drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    bool carries_files = g_list_find(gdk_drag_context_list_targets(context),
                                     GDK_ATOM_TO_POINTER(uri_list)) != nullptr;
    if (!carries_files || !impl->drop_handler)
        return FALSE;
    impl->receiving_drop = true;
    gtk_drag_get_data(widget, context, uri_list, time);
    return TRUE;
}

void Shell::Impl::drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                     GtkSelectionData* selection, guint, guint time,
                                     gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // WebKit also asks for the data while a drag moves over the page; that is its own.
    if (!impl->receiving_drop || gtk_selection_data_get_target(selection) !=
                                     gdk_atom_intern_static_string("text/uri-list")) {
        return;
    }
    impl->receiving_drop = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::filesystem::path> paths;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** uri = uris; *uri != nullptr; ++uri) {
            // Only local files can be attached; other addresses in the list are left out.
            if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {
                paths.emplace_back(file);
                g_free(file);
            }
        }
        g_strfreev(uris);
    }
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    if (!paths.empty())
        impl->drop_handler(std::move(paths));
}

void Shell::Impl::automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->context.product_name.c_str());
    auto [major_number, minor_number, micro_number] = version_numbers(TALVORIA_VERSION);
    webkit_application_info_set_version(info, major_number, minor_number, micro_number);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                         return static_cast<Impl*>(data)->view;
                     }),
                     impl);
}

Status Shell::Impl::create_window() {
    TRY(create_web_context());
    spdlog::debug("start-up: web context made");
    register_schemes();
    create_view();
    spdlog::debug("start-up: web view made");
    create_toplevel();
    spdlog::debug("start-up: window made");
    load_page();
    return {};
}

Status Shell::Impl::create_web_context() {
    WebKitWebsiteDataManager* manager =
        TRY(website_data_in(paths.app_local_data / "webview", paths.app_cache / "webview"));
    web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // One local page and no browsing history: the smallest caches serve it.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return {};
}

void Shell::Impl::register_schemes() {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, k_page_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_page_scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, k_ipc_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_ipc_scheme);
    webkit_web_context_register_uri_scheme(
        web_context, k_page_scheme,
        [](WebKitURISchemeRequest* request, gpointer data) {
            static_cast<Impl*>(data)->serve_asset(request);
        },
        this, nullptr);
    webkit_web_context_register_uri_scheme(
        web_context, k_ipc_scheme,
        [](WebKitURISchemeRequest* request, gpointer data) {
            static_cast<Impl*>(data)->serve_command(request);
        },
        this, nullptr);
}

void Shell::Impl::create_view() {
    bool automated = options.automation == Automation::On;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const char* source : {k_opener_page_script, k_dialog_page_script}) {
        WebKitUserScript* script =
            webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    for (const auto& [name, value] : page_globals) {
        const std::string source =
            "globalThis[" + script_json(Json(name)) + "] = " + script_json(Json(value)) + ";";
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    if (automated) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(automation_started), this);
        WebKitUserScript* script =
            webkit_user_script_new(k_automation_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                        "user-content-manager", content,
                                        "is-controlled-by-automation", automated, nullptr));
    g_object_unref(content);

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, context.dev_build);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                context.dev_build || automated);
    // One page that never navigates away: keeping left pages alive for "back" only costs
    // memory.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Without a graphics device WebKit would composite the page's layers with software GL,
    // whose buffers and caches were most of the page's memory; painted straight into the
    // window, the page shows the same pixels for a fraction of it, and (the page keeping its
    // changes within contained boxes) each change is repainted in a tenth of the time.
    if (!has_graphics_device()) {
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }

    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), this);
    // Only the main view takes file drops; other web views leave them to WebKit.
    g_signal_connect(view, "drag-drop", G_CALLBACK(drag_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(drag_data_received), this);
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                    gpointer) -> gboolean {
                         logging::logger(k_shell_log)
                             ->error("the page {} failed to load: {}", uri, error->message);
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
            logging::logger(k_shell_log)
                ->error("the page's web process ended (reason {})", static_cast<int>(reason));
        }),
        nullptr);
    // window.open reaches "create"; the page opens outside addresses through the opener.
    g_signal_connect(view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                    gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         if (impl->window != nullptr)
                             gtk_widget_destroy(impl->window);
                     }),
                     this);
}

void Shell::Impl::create_toplevel() {
    const auto& config = context.main_window;
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, config.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorated);

    auto* icon_pixels = new Bytes(context.icon_rgba);
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(
        icon_pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, k_icon_size, k_icon_size, k_icon_size * 4,
        [](guchar*, gpointer data) { delete static_cast<Bytes*>(data); }, icon_pixels);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);

    layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    gtk_box_pack_end(GTK_BOX(layout), overlay, TRUE, TRUE, 0);
    child_views = std::make_unique<ChildViews>(*owner, paths, overlay);
    gtk_container_add(GTK_CONTAINER(window), layout);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         impl->window = nullptr;
                         impl->view = nullptr;
                         if (impl->loop != nullptr)
                             g_main_loop_quit(impl->loop);
                     }),
                     this);
}

void Shell::Impl::load_page() {
    const auto& config = context.main_window;
    std::string address =
        context.dev_build ? context.dev_url : std::string(k_page_origin) + "/" + config.page;
    webkit_web_view_load_uri(view, address.c_str());
    if (config.visible)
        gtk_widget_show_all(window);
    if (config.focused)
        gtk_window_present(GTK_WINDOW(window));
}

}  // namespace talvoria::shell
