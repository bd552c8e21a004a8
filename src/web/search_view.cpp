#include "web/search_view.hpp"

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/web_url.hpp"
#include "web/gate.hpp"
#include "web/guarded_navigations.hpp"
#include "web/page_agent.hpp"
#include "web/web.hpp"

namespace talvoria::browser {

namespace {

constexpr std::string_view k_no_loopback_rules =
    "[\n"
    R"({"trigger":{"url-filter":"^[a-z]+://localhost[:/]"},"action":{"type":"block"}},)"
    "\n"
    R"({"trigger":{"url-filter":"^[a-z]+://[^/]*\\.localhost[:/]"},"action":{"type":"block"}},)"
    "\n"
    R"({"trigger":{"url-filter":"^[a-z]+://127\\."},"action":{"type":"block"}},)"
    "\n"
    R"({"trigger":{"url-filter":"^[a-z]+://0\\."},"action":{"type":"block"}},)"
    "\n"
    R"({"trigger":{"url-filter":"^[a-z]+://\\[::1\\]"},"action":{"type":"block"}},)"
    "\n"
    R"({"trigger":{"url-filter":"^[a-z]+://\\[::\\]"},"action":{"type":"block"}},)"
    "\n"
    R"({"trigger":{"url-filter":"^[a-z]+://\\[::ffff:7f"},"action":{"type":"block"}},)"
    "\n"
    R"({"trigger":{"url-filter":"^[a-z]+://[^/]*@"},"action":{"type":"block"}})"
    "\n]";

constexpr std::string_view k_rules_not_loaded = "The browser's safety rules didn't load";
constexpr std::chrono::seconds k_rules_wait{10};

// Set once the rule list is on the hidden view, which lives as long as the application.
std::atomic<bool> rules_installed{false};

// The rule list's one answer, from whichever reports first: the compiler's completion, the
// dispatch failing, or the time limit. Later reports are dropped.
struct RulesReply {
    std::mutex mutex;  // not Guarded: AsyncCondition waits on a bare mutex
    std::optional<Status> value;
    ::talvoria::platform::AsyncCondition settled;

    void answer(Status status) {
        std::lock_guard lock(mutex);
        if (value)
            return;
        value.emplace(std::move(status));
        settled.notify_all();
    }
};

struct RulesRequest {
    std::shared_ptr<RulesReply> reply;
    WebKitUserContentManager* content = nullptr;
};

void rules_compiled(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RulesRequest> request(static_cast<RulesRequest*>(data));
    GError* error = nullptr;
    WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
        WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &error);
    g_object_unref(source);
    if (filter != nullptr) {
        webkit_user_content_manager_add_filter(request->content, filter);
        webkit_user_content_filter_unref(filter);
        rules_installed = true;
        request->reply->answer(ok());
    } else if (error != nullptr) {
        request->reply->answer(Error(error->message));
    } else {
        request->reply->answer(Error("The rules didn't compile"));
    }
    if (error != nullptr)
        g_error_free(error);
    g_object_unref(request->content);
}

}  // namespace

std::optional<std::string> take_refused_navigation(const shell::ChildViewPointer& view) {
    auto watch = std::dynamic_pointer_cast<web::GuardedNavigations>(shell::child_view_judge(*view));
    return watch ? watch->take_refusal() : std::nullopt;
}

std::string_view no_loopback_rules() {
    return k_no_loopback_rules;
}

bool search_navigation_allowed(std::string_view url) {
    auto parsed = ::talvoria::platform::parse_web_url(url);
    if (!parsed.ok())
        return false;
    const std::string& scheme = parsed.value().scheme;
    return scheme == "http" || scheme == "https" || scheme == "about";
}

Task<Status> guard(shell::AppHandle& app, shell::ChildViewPointer view) {
    if (rules_installed)
        co_return ok();
    auto reply = std::make_shared<RulesReply>();
    std::string store_folder = (app.paths().app_cache / "content-rules").string();
    std::function<void(WebKitWebView*)> install = [reply, store_folder](WebKitWebView* web_view) {
        // WebKit is driven from GTK's main thread only.
        if (!g_main_context_is_owner(g_main_context_default())) {
            reply->answer(Error("Not on the main thread"));
            return;
        }
        WebKitUserContentFilterStore* store =
            webkit_user_content_filter_store_new(store_folder.c_str());
        if (store == nullptr) {
            reply->answer(Error("No WebKit rule store"));
            return;
        }
        auto* request = new RulesRequest{reply, webkit_web_view_get_user_content_manager(web_view)};
        g_object_ref(request->content);
        GBytes* source = g_bytes_new_static(k_no_loopback_rules.data(), k_no_loopback_rules.size());
        webkit_user_content_filter_store_save(store, std::string(k_rule_list_name).c_str(), source,
                                              nullptr, rules_compiled, request);
        g_bytes_unref(source);
    };
    auto dispatch = shell::with_web_view(view, std::move(install));
    Status sent = co_await std::move(dispatch);
    if (!sent)
        co_return sent;

    auto& runtime = ::talvoria::platform::Runtime::of(co_await boost::asio::this_coro::executor);
    runtime.spawn([](std::shared_ptr<RulesReply> late) -> Task<void> {
        auto pause = ::talvoria::platform::system_clock().sleep_for(k_rules_wait);
        co_await std::move(pause);
        late->answer(Error(std::string(k_rules_not_loaded)));
    }(reply));
    std::function<bool()> answered = [&reply] { return reply->value.has_value(); };
    auto waiting = reply->settled.wait(reply->mutex, answered);
    co_await std::move(waiting);
    std::lock_guard lock(reply->mutex);
    co_return *reply->value;
}

namespace {

// The hidden view, made when the window has none yet.
Task<Result<shell::ChildViewPointer>> make_search(shell::AppHandle& app) {
    if (auto found = shell::find_child_view(app, k_search_label))
        co_return found;
    if (app.child_views() == nullptr)
        co_return Error("The main window is missing");
    auto& runtime = ::talvoria::platform::Runtime::of(co_await boost::asio::this_coro::executor);
    shell::ChildViewOptions options;
    options.label = std::string(k_search_label);
    options.address = "about:blank";
    options.data_folder = "search";
    options.proxy = gate::proxy_url(runtime);
    options.allow_navigation = [](std::string_view address) {
        return search_navigation_allowed(address);
    };
    options.on_new_window = [](std::string) {};
    // Every web navigation is judged with the address guard, so that a public page that redirects
    // to this computer or the local network is refused with the guard's own sentence rather than
    // read as the engine's error page.
    options.judge = std::make_shared<web::GuardedNavigations>(runtime);
    options.placement = shell::ChildPlacement::Offscreen;
    options.bounds = {-6000, -6000, 1280, 900};
    auto creating = shell::create_child_view(app, std::move(options));
    auto created = co_await std::move(creating);
    if (!created)
        co_return Error("Couldn't start web search: " + created.error().message);
    co_return std::move(created).value();
}

}  // namespace

// The view with its content rules on. They go on as the view is made, so that no command loads a
// page before they exist; a view whose rules failed to load gets them on its next use.
Task<Result<shell::ChildViewPointer>> ensure_search(shell::AppHandle& app) {
    auto making = make_search(app);
    auto made = co_await std::move(making);
    auto view = CO_TRY(std::move(made));
    auto guarding = guard(app, view);
    Status guarded = co_await std::move(guarding);
    CO_TRY(std::move(guarded));
    co_return view;
}

}  // namespace talvoria::browser
