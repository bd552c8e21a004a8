#include "web/search_view.hpp"

#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "commands/registry.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "web/gate.hpp"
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
    std::mutex mutex;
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
    if (!guarded)
        co_return std::move(guarded).error();
    co_return view;
}

}  // namespace talvoria::browser

namespace talvoria::commands::search {

using ::talvoria::browser::Json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view k_no_proxy =
    "Reading pages built with JavaScript needs macOS 14 or later, or Linux.";
constexpr std::string_view k_stopped = "stopped";

bool stopped_since(std::uint64_t started) {
    return render_stops.load() != started;
}

double number_or_zero(const Json& value, const char* key) {
    if (!value.is_object())
        return 0;
    auto found = value.find(key);
    return found != value.end() && found->is_number() ? found->get<double>() : 0;
}

platform::Task<void> pause(std::chrono::milliseconds duration) {
    auto sleeping = platform::system_clock().sleep_for(duration);
    co_await std::move(sleeping);
}

platform::Task<void> blank(shell::ChildViewPointer view) {
    auto navigating = shell::navigate_child_view(std::move(view), "about:blank");
    (void)co_await std::move(navigating);
}

}  // namespace

platform::Task<Result<shell::ChildViewPointer>> open_hidden(shell::AppHandle& app,
                                                            std::string url) {
    auto parsed = platform::parse_web_url(url);
    if (!parsed.ok())
        co_return Error("Not a web address: " + url);
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    auto checking = web::check_public(runtime, parsed.value());
    Status checked = co_await std::move(checking);
    if (!checked)
        co_return std::move(checked).error();
    auto ensuring = ::talvoria::browser::ensure_search(app);
    auto ensuring_done = co_await std::move(ensuring);
    auto view = CO_TRY(std::move(ensuring_done));
    auto navigating = shell::navigate_child_view(view, parsed.value().href());
    auto navigating_done = co_await std::move(navigating);
    CO_TRY(std::move(navigating_done));
    auto settling = ::talvoria::browser::settle_quiet(view);
    (void)co_await std::move(settling);
    co_return view;
}

platform::Task<Status> still_public(shell::ChildViewPointer view) {
    auto reading = shell::child_view_address(view);
    auto reading_done = co_await std::move(reading);
    std::string address = CO_TRY(std::move(reading_done));
    auto parsed = platform::parse_web_url(address);
    Status verdict = ok();
    if (!parsed.ok()) {
        verdict = Error("Not a web address: " + address);
    } else {
        auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
        auto checking = web::check_public(runtime, parsed.value());
        verdict = co_await std::move(checking);
    }
    if (!verdict) {
        auto blanking = blank(view);
        co_await std::move(blanking);
    }
    co_return verdict;
}

platform::Task<Result<Json>> rendered_page(shell::AppHandle& app,
                                           ::talvoria::browser::SearchLock& lock, std::string url,
                                           std::uint32_t max_chars) {
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    if (!gate::proxy_url(runtime))
        co_return Error(std::string(k_no_proxy));
    const std::uint64_t started = render_stops.load();
    auto locking = lock.mutex.lock();
    auto held = co_await std::move(locking);
    if (stopped_since(started))
        co_return Error(std::string(k_stopped));

    auto ensuring = ::talvoria::browser::ensure_search(app);
    auto ensuring_done = co_await std::move(ensuring);
    auto view = CO_TRY(std::move(ensuring_done));
    auto guarding = ::talvoria::browser::guard(app, view);
    auto guarding_done = co_await std::move(guarding);
    CO_TRY(std::move(guarding_done));
    auto opening = open_hidden(app, std::move(url));
    auto opening_done = co_await std::move(opening);
    CO_TRY(std::move(opening_done));

    // Lazy pages add their content as they are scrolled.
    const auto deadline = std::chrono::steady_clock::now() + 6s;
    for (int round = 0; round < 30; ++round) {
        if (std::chrono::steady_clock::now() >= deadline || stopped_since(started))
            break;
        Json scroll_args = {{"direction", "down"}};
        auto scrolling = ::talvoria::browser::agent(view, "scroll", std::move(scroll_args));
        auto scrolled = co_await std::move(scrolling);
        Json position = CO_TRY(std::move(scrolled));
        auto waiting = pause(250ms);
        co_await std::move(waiting);
        if (number_or_zero(position, "y") >= number_or_zero(position, "max"))
            break;
    }
    auto returning = shell::evaluate_in_child_view(view, "window.scrollTo(0, 0)");
    auto returning_done = co_await std::move(returning);
    CO_TRY(std::move(returning_done));
    auto settling = ::talvoria::browser::settle_quiet(view);
    (void)co_await std::move(settling);

    Json text_args = {{"maxChars", max_chars}};
    auto reading = ::talvoria::browser::agent(view, "text", text_args);
    auto reading_done = co_await std::move(reading);
    Json page = CO_TRY(std::move(reading_done));
    auto text = page.is_object() ? page.find("text") : page.end();
    bool enough = page.is_object() && text != page.end() && text->is_string() &&
                  platform::trim_ascii_space(text->get_ref<const std::string&>()).size() > 199;
    if (!enough && !stopped_since(started)) {
        auto waiting = pause(1500ms);
        co_await std::move(waiting);
        auto again = ::talvoria::browser::agent(view, "text", text_args);
        auto again_done = co_await std::move(again);
        page = CO_TRY(std::move(again_done));
    }
    auto checking = still_public(view);
    auto checking_done = co_await std::move(checking);
    CO_TRY(std::move(checking_done));
    auto blanking = blank(view);
    co_await std::move(blanking);
    if (stopped_since(started))
        co_return Error(std::string(k_stopped));
    co_return page;
}

platform::Task<Result<Json>> search_engine_page(shell::AppHandle& app,
                                                ::talvoria::browser::SearchLock& lock,
                                                std::string url) {
    const std::uint64_t started = render_stops.load();
    auto locking = lock.mutex.lock();
    auto held = co_await std::move(locking);
    if (stopped_since(started))
        co_return Error(std::string(k_stopped));
    auto opening = open_hidden(app, std::move(url));
    auto opening_done = co_await std::move(opening);
    auto view = CO_TRY(std::move(opening_done));
    if (stopped_since(started)) {
        auto blanking = blank(view);
        co_await std::move(blanking);
        co_return Error(std::string(k_stopped));
    }
    auto reading = ::talvoria::browser::agent(view, "serp", Json::object());
    auto reading_done = co_await std::move(reading);
    Json page = CO_TRY(std::move(reading_done));
    auto results = page.is_object() ? page.find("results") : page.end();
    bool empty = results != page.end() && results->is_array() && results->empty();
    bool blocked = page.is_object() && page.value("blocked", Json(false)) == Json(true);
    if (empty && !blocked && !stopped_since(started)) {
        auto waiting = pause(1500ms);
        co_await std::move(waiting);
        auto again = ::talvoria::browser::agent(view, "serp", Json::object());
        auto again_done = co_await std::move(again);
        page = CO_TRY(std::move(again_done));
    }
    auto checking = still_public(view);
    auto checking_done = co_await std::move(checking);
    CO_TRY(std::move(checking_done));
    co_return page;
}

void rendered_page_stop() {
    render_stops.fetch_add(1);
}

void register_commands(CommandTable& table) {
    table.add("rendered_page", rendered_page, app_handle(),
              state<::talvoria::browser::SearchLock>(), arg<std::string>("url"),
              arg<std::uint32_t>("maxChars"));
    table.add("search_engine_page", search_engine_page, app_handle(),
              state<::talvoria::browser::SearchLock>(), arg<std::string>("url"));
    table.add("rendered_page_stop", rendered_page_stop);
}

}  // namespace talvoria::commands::search
