/*
 * Loads pages in the hidden child view and returns what the page agent reads there: the text of a
 * scrolled page, or a search engine's results. Both commands note the stop counter, wait for the
 * shared lock, open the address through the same checked path, read, and read once more if the
 * first answer looks too thin. The view's address is checked again after reading, before anything
 * is returned. A stop request only raises the counter, and the commands compare it with their
 * noted value between steps.
 */
#include "web/search_view_commands.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "commands/registry.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/web_url.hpp"
#include "web/gate.hpp"
#include "web/page_agent.hpp"
#include "web/web.hpp"

namespace talvoria::commands::search_view {

using ::talvoria::browser::Json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view k_no_proxy =
    "Reading pages built with JavaScript needs macOS 14 or later, or Linux.";
constexpr std::string_view k_stopped = "stopped";

// Compares for inequality with the count noted at the start, so a stop requested before that
// moment doesn't cancel the command.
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

// The navigation's result is dropped: callers blank the view on their way out and already have
// their own answer to give.
platform::Task<void> blank(shell::ChildViewPointer view) {
    auto navigating = shell::navigate_child_view(std::move(view), "about:blank");
    (void)co_await std::move(navigating);
}

}  // namespace

// Opens `url` in the hidden view and waits for it to settle. The caller is expected to hold the
// search lock, since the view and its stored refusal are shared.
platform::Task<Result<shell::ChildViewPointer>> open_hidden(shell::AppHandle& app,
                                                            std::string url) {
    auto parsed = platform::parse_web_url(url);
    if (!parsed.ok())
        co_return Error("Not a web address: " + url);
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    // The address is checked before the view is even made, so a refused one never starts a
    // navigation.
    auto checking = web::check_public(runtime, parsed.value());
    Status checked = co_await std::move(checking);
    CO_TRY(std::move(checked));
    auto ensuring = ::talvoria::browser::ensure_search(app);
    auto ensuring_done = co_await std::move(ensuring);
    auto view = CO_TRY(std::move(ensuring_done));
    // A refusal left over from an earlier page is not this one's.
    ::talvoria::browser::take_refused_navigation(view);
    // Loads the parsed form, which is the value that was just checked, and not the caller's raw
    // text.
    auto navigating = shell::navigate_child_view(view, parsed.value().href());
    auto navigating_done = co_await std::move(navigating);
    CO_TRY(std::move(navigating_done));
    // A page that never becomes quiet is still used. Refusals are collected only after this wait,
    // because a redirect may be judged well after the navigation was started.
    auto settling = ::talvoria::browser::settle_quiet(view);
    (void)co_await std::move(settling);
    if (auto refused = ::talvoria::browser::take_refused_navigation(view)) {
        auto blanking = blank(view);
        co_await std::move(blanking);
        co_return Error(std::move(*refused));
    }
    co_return view;
}

// Checks where the view is now, which scripts or redirects may have changed since it was opened. A
// stored refusal decides first, even if the current address would pass, and a bad verdict blanks
// the view.
platform::Task<Status> still_public(shell::ChildViewPointer view) {
    auto reading = shell::child_view_address(view);
    auto reading_done = co_await std::move(reading);
    std::string address = CO_TRY(std::move(reading_done));
    auto parsed = platform::parse_web_url(address);
    Status verdict = ok();
    if (auto refused = ::talvoria::browser::take_refused_navigation(view)) {
        verdict = Error(std::move(*refused));
    } else if (!parsed.ok()) {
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
    // Noted before waiting for the lock, so a queued command can be stopped too: with 4 noted
    // here, a stop makes the counter 5 and the command gives up as soon as it gets the lock.
    const std::uint64_t started = render_stops.load();
    auto locking = lock.mutex.lock();
    // Kept in scope until the coroutine ends, so the next command can't navigate the view while
    // this one is still reading or blanking it.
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
    // Thirty pauses of 250 ms would take 7.5 s, so on a page that keeps growing the 6 s deadline
    // ends the loop before the round limit does.
    for (int round = 0; round < 30; ++round) {
        if (std::chrono::steady_clock::now() >= deadline || stopped_since(started))
            break;
        Json scroll_args = {{"direction", "down"}};
        auto scrolling = ::talvoria::browser::agent(view, "scroll", std::move(scroll_args));
        auto scrolled = co_await std::move(scrolling);
        Json position = CO_TRY(std::move(scrolled));
        auto waiting = pause(250ms);
        co_await std::move(waiting);
        // The position was reported before the pause. If it has neither number, both read as 0 and
        // the loop ends after one round.
        if (number_or_zero(position, "y") >= number_or_zero(position, "max"))
            break;
    }
    auto returning = shell::evaluate_in_child_view(view, "window.scrollTo(0, 0)");
    auto returning_done = co_await std::move(returning);
    CO_TRY(std::move(returning_done));
    // Waits again because scrolling may have brought in content that is still changing the page.
    auto settling = ::talvoria::browser::settle_quiet(view);
    (void)co_await std::move(settling);

    Json text_args = {{"maxChars", max_chars}};
    auto reading = ::talvoria::browser::agent(view, "text", text_args);
    auto reading_done = co_await std::move(reading);
    Json page = CO_TRY(std::move(reading_done));
    auto text = page.is_object() ? page.find("text") : page.end();
    // The trimmed text needs at least 200 bytes; 199 still leads to a second read. The object test
    // comes first, so the iterator is only followed when it belongs to an object.
    bool enough = page.is_object() && text != page.end() && text->is_string() &&
                  platform::trim_ascii_space(text->get_ref<const std::string&>()).size() > 199;
    // There is one retry, and its answer stands however short it is.
    if (!enough && !stopped_since(started)) {
        auto waiting = pause(1500ms);
        co_await std::move(waiting);
        auto again = ::talvoria::browser::agent(view, "text", text_args);
        auto again_done = co_await std::move(again);
        page = CO_TRY(std::move(again_done));
    }
    // Comes after the last read, so text from a page that moved to a refused address is dropped
    // and not returned.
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
    // Only a present but empty array counts. An answer without "results" gets no second read, and
    // neither does one marked as blocked.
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

// Counting up, unlike setting a flag, leaves nothing to reset: commands already running or queued
// see a changed number, and later ones start from the new value.
void rendered_page_stop() {
    render_stops.fetch_add(1);
}

void register_commands(CommandTable& table) {
    // The extractors stand in the order of the function's parameters: app, lock, url, max_chars.
    table.add("rendered_page", rendered_page, app_handle(),
              state<::talvoria::browser::SearchLock>(), arg<std::string>("url"),
              arg<std::uint32_t>("maxChars"));
    table.add("search_engine_page", search_engine_page, app_handle(),
              state<::talvoria::browser::SearchLock>(), arg<std::string>("url"));
    table.add("rendered_page_stop", rendered_page_stop);
}

}  // namespace talvoria::commands::search_view
