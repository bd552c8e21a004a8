#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include <spdlog/spdlog.h>

#include "platform/logging.hpp"

#include "platform/main_thread.hpp"
#include "platform/text.hpp"
#include "shell/assets.hpp"
#include "shell/automation.hpp"
#include "shell/child_views.hpp"
#include "shell/opener.hpp"
#include "shell/page_outbox.hpp"
#include "shell/page_scripts.hpp"
#include "shell/plugins.hpp"
#include "shell/present.hpp"

namespace talvoria::shell {

namespace {

constexpr std::string_view k_shell_log = "talvoria_lib::shell";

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

// JSON text that is safe to place inside a script: invalid UTF-8 is replaced rather than thrown.
std::string script_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <typename T>
struct GObjectRef {
    T* object = nullptr;
    explicit GObjectRef(T* owned) : object(owned) {}
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef() {
        if (object != nullptr)
            g_object_unref(object);
    }
};

// Collects the channel references among a call's top-level arguments.
std::vector<std::uint64_t> channel_ids(const Payload& payload) {
    std::vector<std::uint64_t> ids;
    const auto* arguments = std::get_if<Json>(&payload);
    if (arguments == nullptr || !arguments->is_object())
        return ids;
    for (const auto& [key, value] : arguments->items()) {
        if (auto id = channel_id(value))
            ids.push_back(*id);
    }
    return ids;
}

// Reads a command's body straight into the bytes the command receives. `expected` (the request's
// Content-Length, or 0 when it has none) sizes the buffer once, so a large body is neither read
// through a bounce buffer nor copied again each time the buffer grows.
Bytes read_stream(GInputStream* stream, std::size_t expected) {
    Bytes body;
    if (stream == nullptr)
        return body;
    body.resize(expected);
    std::size_t filled = 0;
    // Once the buffer is full, a small read tells the end of the body from a longer one than
    // announced, without growing the buffer for nothing.
    std::uint8_t probe[4096];
    while (true) {
        const bool into_body = filled < body.size();
        GError* error = nullptr;
        gssize count = into_body
                           ? g_input_stream_read(stream, body.data() + filled, body.size() - filled,
                                                 nullptr, &error)
                           : g_input_stream_read(stream, probe, sizeof probe, nullptr, &error);
        if (count <= 0) {
            if (error != nullptr) {
                logging::logger(k_shell_log)
                    ->warn("reading a command's body failed: {}", error->message);
                g_error_free(error);
            }
            break;
        }
        if (!into_body) {
            body.resize(std::max<std::size_t>(body.size() * 2, 64 * 1024));
            std::memcpy(body.data() + filled, probe, static_cast<std::size_t>(count));
        }
        filled += static_cast<std::size_t>(count);
    }
    body.resize(filled);
    return body;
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
    void schedule_flush() {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                static_cast<Impl*>(data)->flush_outbox();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }

    // `before_answer`: an answer is about to go out. What was sent before it (events as well as
    // channel messages) is evaluated now even while the page is busy, so that it reaches the page
    // before the answer does, in the order sent.
    void flush_outbox(bool before_answer = false) {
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

    static void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Evaluation> done(static_cast<Evaluation*>(data));
        GError* error = nullptr;
        bool draws = false;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                         result, &error)) {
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

    // Once no evaluation runs and no frame is awaited, the page is ready for what came meanwhile.
    void end_page_turn() {
        if (evaluations.empty() && frame_wait == 0 && outbox.page_ready())
            flush_outbox();
    }

    bool is_page_origin(std::string_view origin) const {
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

    // ---- the app: scheme ----------------------------------------------------------------------

    void serve_asset(WebKitURISchemeRequest* request) {
        std::string_view path = webkit_uri_scheme_request_get_path(request);
        auto asset = assets::resolve(path);
        if (!asset) {
            finish_error(request, 404, "The page is missing from this build.");
            return;
        }
        auto bytes = assets::decompress(*asset);
        if (!bytes) {
            finish_error(request, 500, bytes.error().message);
            return;
        }
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type",
                                    std::string(assets::content_type(asset->path)).c_str());
        if (assets::is_page_document(asset->path)) {
            soup_message_headers_append(headers, "Content-Security-Policy",
                                        context.content_security_policy.c_str());
        }
        finish(request, 200, headers, std::move(*bytes));
    }

    // ---- the ipc: scheme ----------------------------------------------------------------------

    void serve_command(WebKitURISchemeRequest* request) {
        SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
        const char* origin_header =
            request_headers ? soup_message_headers_get_one(request_headers, "Origin") : nullptr;
        std::string origin = origin_header ? origin_header : "";

        // Only the main window's own page may reach a command.
        if (webkit_uri_scheme_request_get_web_view(request) != view || !is_page_origin(origin)) {
            finish_error(request, 403, "Commands are available only to the application's page.");
            return;
        }

        std::string_view method = webkit_uri_scheme_request_get_http_method(request);
        if (method == "OPTIONS") {
            SoupMessageHeaders* headers = cors_headers(origin);
            const char* requested =
                soup_message_headers_get_one(request_headers, "Access-Control-Request-Headers");
            soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
            soup_message_headers_append(headers, "Access-Control-Allow-Headers",
                                        requested ? requested : "content-type");
            soup_message_headers_append(headers, "Access-Control-Max-Age", "86400");
            finish(request, 204, headers, {});
            return;
        }
        if (method != "POST") {
            finish_error(request, 405, "Commands are sent with POST.", origin);
            return;
        }

        Call call;
        std::string_view path = webkit_uri_scheme_request_get_path(request);
        if (path.starts_with('/'))
            path.remove_prefix(1);
        char* name = g_uri_unescape_string(std::string(path).c_str(), nullptr);
        call.name = name ? name : "";
        g_free(name);

        std::string content_type;
        if (request_headers != nullptr) {
            SoupMessageHeadersIter iterator;
            soup_message_headers_iter_init(&iterator, request_headers);
            const char* key = nullptr;
            const char* value = nullptr;
            while (soup_message_headers_iter_next(&iterator, &key, &value))
                call.headers[platform::ascii_lower(key)] = value;
            if (auto found = call.headers.find("content-type"); found != call.headers.end()) {
                content_type = found->second;
            }
        }

        std::size_t expected = 0;
        if (auto found = call.headers.find("content-length"); found != call.headers.end()) {
            const auto& text = found->second;
            std::from_chars(text.data(), text.data() + text.size(), expected);
        }
        Bytes body = read_stream(webkit_uri_scheme_request_get_http_body(request), expected);
        if (content_type.starts_with("application/octet-stream")) {
            call.payload = std::move(body);
        } else if (body.empty()) {
            call.payload = Json::object();
        } else {
            call.text.assign(body.begin(), body.end());
            auto parsed = platform::parse_lenient(call.text);
            if (!parsed) {
                finish_error(request, 400, "The command's arguments are not valid JSON.", origin);
                return;
            }
            call.payload = std::move(*parsed);
        }

        auto channels = channel_ids(call.payload);
        outbox.start_counts(channels);

        g_object_ref(request);
        call.responder = Responder([this, request, origin, channels](Answer answer) {
            // Answers may come from any thread; WebKit is touched only on the main thread.
            auto* job = new AnswerJob{this, request, origin, channels, std::move(answer)};
            g_main_context_invoke_full(
                nullptr, G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    std::unique_ptr<AnswerJob> job(static_cast<AnswerJob*>(data));
                    job->impl->deliver_answer(*job);
                    return G_SOURCE_REMOVE;
                },
                job, nullptr);
        });

        route(call);
    }

    void route(Call& call) {
        if (call.name.starts_with("plugin:")) {
            handle_plugin_call(*owner, call);
            return;
        }
        if (options.automation == Automation::On && handle_automation_call(*owner, call))
            return;
        if (handler && handler(*owner, call))
            return;
        auto send = call.responder.release();
        send(ErrorText{"Command " + call.name + " not found"});
    }

    struct AnswerJob {
        Impl* impl;
        WebKitURISchemeRequest* request;
        std::string origin;
        std::vector<std::uint64_t> channels;
        Answer answer;
    };

    void deliver_answer(AnswerJob& job) {
        // Events and channel messages sent before the answer go to the page first.
        flush_outbox(true);
        SoupMessageHeaders* headers = cors_headers(job.origin);
        if (!job.channels.empty()) {
            // Every message the call's channels sent before the answer is counted: the page holds
            // the answer back until they have arrived.
            auto counts = outbox.finish_counts(job.channels);
            soup_message_headers_append(headers, "x-talvoria-channels", counts.c_str());
        }
        int status = 200;
        Bytes body;
        if (auto* value = std::get_if<Json>(&job.answer)) {
            soup_message_headers_append(headers, "Content-Type", "application/json");
            auto text = script_json(*value);
            body.assign(text.begin(), text.end());
        } else if (auto* bytes = std::get_if<Bytes>(&job.answer)) {
            soup_message_headers_append(headers, "Content-Type", "application/octet-stream");
            body = std::move(*bytes);
        } else {
            status = 400;
            const auto& text = std::get<ErrorText>(job.answer).text;
            soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
            body.assign(text.begin(), text.end());
        }
        finish(job.request, status, headers, std::move(body));
        g_object_unref(job.request);
    }

    SoupMessageHeaders* cors_headers(const std::string& origin) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        if (!origin.empty()) {
            soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
            soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                                        "x-talvoria-channels");
        }
        return headers;
    }

    void finish_error(WebKitURISchemeRequest* request, int status, const std::string& text,
                      const std::string& origin = {}) {
        SoupMessageHeaders* headers = cors_headers(origin);
        soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
        finish(request, status, headers, Bytes(text.begin(), text.end()));
    }

    // Finishes a scheme request; takes ownership of `headers`.
    static void finish(WebKitURISchemeRequest* request, int status, SoupMessageHeaders* headers,
                       Bytes body) {
        auto size = static_cast<gint64>(body.size());
        auto* owned = new Bytes(std::move(body));
        GBytes* bytes = g_bytes_new_with_free_func(
            owned->data(), owned->size(), [](gpointer data) { delete static_cast<Bytes*>(data); },
            owned);
        GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
        g_bytes_unref(bytes);
        GObjectRef<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.object, size));
        webkit_uri_scheme_response_set_status(response.object, static_cast<guint>(status), nullptr);
        // The headers replace every default header, Content-Type included.
        webkit_uri_scheme_response_set_http_headers(response.object, headers);
        webkit_uri_scheme_request_finish_with_response(request, response.object);
    }

    // ---- window and view ----------------------------------------------------------------------

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string_view uri =
            webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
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

    // ---- file drops ---------------------------------------------------------------------------

    // A drop of files on the page is taken from WebKit, which would otherwise hand it to the page
    // or navigate to the first file. Drags that only pass over the window, and drops of anything
    // but files, stay WebKit's. These handlers run before WebKit's own, which are class handlers.
    static gboolean drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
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

    static void drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                   GtkSelectionData* selection, guint, guint time, gpointer data) {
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

    static void automation_started(WebKitWebContext*, WebKitAutomationSession* session,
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

    // The window is built in phases: the web context with its own data folders, the two custom
    // schemes on it, the main web view, the top-level window around it, and the page.
    Status create_window() {
        TRY(create_web_context());
        register_schemes();
        create_view();
        create_toplevel();
        load_page();
        return {};
    }

    Status create_web_context() {
        auto data_folder = paths.app_local_data / "webview";
        auto cache_folder = paths.app_cache / "webview";
        std::error_code error;
        std::filesystem::create_directories(data_folder, error);
        if (error)
            return fail("Could not create {}: {}", data_folder.string(), error.message());

        WebKitWebsiteDataManager* manager =
            webkit_website_data_manager_new("base-data-directory", data_folder.c_str(),
                                            "base-cache-directory", cache_folder.c_str(), nullptr);
        webkit_cookie_manager_set_persistent_storage(
            webkit_website_data_manager_get_cookie_manager(manager),
            (data_folder / "cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        web_context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        // One local page and no browsing history: the smallest caches serve it.
        webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        return {};
    }

    void register_schemes() {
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

    void create_view() {
        bool automated = options.automation == Automation::On;
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        for (const char* source : {k_opener_page_script, k_dialog_page_script}) {
            WebKitUserScript* script = webkit_user_script_new(
                source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
        for (const auto& [name, value] : page_globals) {
            const std::string source =
                "globalThis[" + script_json(Json(name)) + "] = " + script_json(Json(value)) + ";";
            WebKitUserScript* script = webkit_user_script_new(
                source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
        if (automated) {
            webkit_web_context_set_automation_allowed(web_context, TRUE);
            g_signal_connect(web_context, "automation-started", G_CALLBACK(automation_started),
                             this);
            WebKitUserScript* script = webkit_user_script_new(
                k_automation_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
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
            webkit_settings_set_hardware_acceleration_policy(
                settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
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

    void create_toplevel() {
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
            icon_pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, k_icon_size, k_icon_size,
            k_icon_size * 4, [](guchar*, gpointer data) { delete static_cast<Bytes*>(data); },
            icon_pixels);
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

    void load_page() {
        const auto& config = context.main_window;
        std::string address =
            context.dev_build ? context.dev_url : std::string(k_page_origin) + "/" + config.page;
        webkit_web_view_load_uri(view, address.c_str());
        if (config.visible)
            gtk_widget_show_all(window);
        if (config.focused)
            gtk_window_present(GTK_WINDOW(window));
    }
};

Shell::Shell(Context context, Paths paths, ShellOptions options)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->owner = this;
    m_impl->context = std::move(context);
    m_impl->paths = std::move(paths);
    m_impl->options = std::move(options);
}

Shell::~Shell() {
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
    if (m_impl->outbox.add_channel_message(channel_id, std::move(value)))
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
