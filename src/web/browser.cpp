#include "web/browser.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/core.h>

#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "platform/web_url.hpp"
#include "web/gate.hpp"
#include "web/guarded_navigations.hpp"
#include "web/web.hpp"

namespace talvoria::browser {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view k_not_open = "The browser is not open";
// What this edition calls itself in the input channel's refusal of a method it does not carry.
constexpr std::string_view k_system_name = "Linux";

Task<void> pause(milliseconds duration) {
    auto sleeping = ::talvoria::platform::system_clock().sleep_for(duration);
    co_await std::move(sleeping);
}

Result<shell::ChildViewPointer> the_view(shell::AppHandle& app) {
    auto view = shell::find_child_view(app, k_label);
    if (!view)
        return Error(std::string(k_not_open));
    return view;
}

bool has_key(const Json& answer, const char* key) {
    return answer.is_object() && answer.contains(key);
}

std::optional<double> number_at(const Json& answer, const char* key) {
    if (!answer.is_object())
        return std::nullopt;
    auto found = answer.find(key);
    if (found == answer.end() || !found->is_number())
        return std::nullopt;
    return found->get<double>();
}

Json member_or_null(const Json& answer, const char* key) {
    if (!answer.is_object())
        return nullptr;
    auto found = answer.find(key);
    return found == answer.end() ? Json(nullptr) : *found;
}

bool is_true(const Json& answer, const char* key) {
    return member_or_null(answer, key) == Json(true);
}

bool scheme_allowed_in_view(std::string_view address) {
    auto url = ::talvoria::platform::parse_url(address);
    if (!url.ok())
        return false;
    const auto& scheme = url.value().scheme;
    return scheme == "http" || scheme == "https" || scheme == "about";
}

bool is_web_address(std::string_view address) {
    auto url = ::talvoria::platform::parse_url(address);
    return url.ok() && (url.value().scheme == "http" || url.value().scheme == "https");
}

constexpr std::string_view k_no_gate =
    "The assistant can't use the browser: its way out to the web didn't start";

// Who steers the panel, and the address guard over the assistant's steering. The assistant takes
// the panel with each of its steps and keeps it until the person at the computer clicks or types
// in the panel or opens an address or a history step from its toolbar. While the assistant steers,
// every navigation of the view, a link's, a new window's, a history step's or a server's redirect,
// passes the guard before its request leaves, and all of the view's traffic, the page's own
// scripts and images included, goes through the gate, which connects only to the public address
// that it checked itself. So no page on this computer or the local network reaches the assistant,
// neither through a name that answers the guard with one address and the engine with another nor
// through a public page's script; the user's own browsing stays free.
class PanelWatch final : public web::GuardedNavigations {
public:
    PanelWatch(::talvoria::platform::Runtime& runtime, std::optional<std::string> gate)
        : GuardedNavigations(runtime), m_gate(std::move(gate)) {}

    void judge(std::string address, std::function<void(bool)> decide) override {
        if (!m_assistant) {
            decide(true);
            return;
        }
        GuardedNavigations::judge(std::move(address), std::move(decide));
    }

    void user_input() override { m_assistant = false; }

    // A page of the view starts loading; remembers whether the assistant steered it there.
    void page_started() { m_page_by_assistant = m_assistant.load(); }
    bool page_by_assistant() const { return m_page_by_assistant; }

    // The assistant begins a step: from now on its navigations are judged, and refusals are
    // collected afresh.
    void assistant_steps() {
        m_assistant = true;
        forget_refusal();
    }

    // The user navigates from the panel's toolbar.
    void user_steers() { m_assistant = false; }

    // Whether the assistant's traffic has its way through the gate.
    bool gated() const { return m_gate.has_value(); }
    // The proxy of the view's traffic now: the gate while the assistant steers, else the system's.
    std::optional<std::string> proxy() const { return m_assistant ? m_gate : std::nullopt; }

private:
    const std::optional<std::string> m_gate;
    std::atomic<bool> m_assistant{false};
    std::atomic<bool> m_page_by_assistant{false};
};

// The watch that the panel's view was made with.
std::shared_ptr<PanelWatch> watch_of(const shell::ChildViewPointer& view) {
    return std::dynamic_pointer_cast<PanelWatch>(shell::child_view_judge(*view));
}

// The view for a step of the assistant, which thereby takes the panel: the step begins once the
// view's traffic goes through the gate.
Task<Result<shell::ChildViewPointer>> the_view_for_assistant(shell::AppHandle& app) {
    auto view = CO_TRY(the_view(app));
    auto watch = watch_of(view);
    if (!watch)
        co_return view;
    if (!watch->gated())
        co_return Error(std::string(k_no_gate));
    watch->assistant_steps();
    auto rerouting = shell::reroute_child_view(view);
    Status rerouted = co_await std::move(rerouting);
    CO_TRY(std::move(rerouted));
    co_return view;
}

// The view for a step the user takes from the panel's toolbar, who thereby takes the panel back:
// the step's requests leave the way the user's own browsing does.
Task<Result<shell::ChildViewPointer>> the_view_for_user(shell::AppHandle& app) {
    auto view = CO_TRY(the_view(app));
    auto watch = watch_of(view);
    if (!watch)
        co_return view;
    watch->user_steers();
    auto rerouting = shell::reroute_child_view(view);
    Status rerouted = co_await std::move(rerouting);
    CO_TRY(std::move(rerouted));
    co_return view;
}

// The view for a step of either.
Task<Result<shell::ChildViewPointer>> the_view_for(shell::AppHandle& app, Navigator by) {
    if (by == Navigator::Assistant) {
        auto taking = the_view_for_assistant(app);
        co_return co_await std::move(taking);
    }
    auto taking = the_view_for_user(app);
    co_return co_await std::move(taking);
}

// Ends a step of the assistant. A navigation the guard refused during the step, or a page the
// assistant steered to that ended on an address the guard refuses, leaves the view blank and
// answers the guard's sentence, so that nothing such a page shows reaches the assistant. A page
// the user opened themselves may be anywhere.
Task<Status> after_assistant_step(shell::ChildViewPointer view) {
    auto watch = watch_of(view);
    if (!watch)
        co_return ok();
    // A judgment still under way decides whether the step went somewhere it may not.
    for (int round = 0; watch->judging() && round < 200; ++round) {
        auto waiting = pause(milliseconds(50));
        co_await std::move(waiting);
    }
    std::optional<std::string> refusal = watch->take_refusal();
    if (!refusal && watch->page_by_assistant()) {
        auto reading = shell::child_view_address(view);
        auto read = co_await std::move(reading);
        std::string address = CO_TRY(std::move(read));
        auto landed = ::talvoria::platform::parse_web_url(address);
        if (landed && (landed->scheme == "http" || landed->scheme == "https")) {
            auto checking = web::check_public(watch->runtime(), *landed);
            Status verdict = co_await std::move(checking);
            if (!verdict)
                refusal = std::move(verdict).error().message;
        }
    }
    if (!refusal)
        co_return ok();
    auto leaving = shell::navigate_child_view(std::move(view), "about:blank");
    (void)co_await std::move(leaving);
    co_return Error(std::move(*refusal));
}

// Runs a page operation of the assistant, then ends its step. A refusal takes the place of the
// operation's answer, failed or not: the step may have gone somewhere before it failed.
Task<Result<Json>> as_assistant_step(shell::ChildViewPointer view, Task<Result<Json>> operation) {
    Result<Json> answer = co_await std::move(operation);
    auto checking = after_assistant_step(std::move(view));
    Status checked = co_await std::move(checking);
    CO_TRY(std::move(checked));
    co_return answer;
}

// Runs the agent and turns a failure into the command's failure.
Task<Result<Json>> ask(shell::ChildViewPointer view, std::string op, Json args) {
    auto asking = agent(std::move(view), std::move(op), std::move(args));
    co_return co_await std::move(asking);
}

Task<Status> send_input(shell::ChildViewPointer view, std::string method, Json params) {
    auto sending = platform::devtools(std::move(view), std::move(method), std::move(params));
    auto sent = co_await std::move(sending);
    CO_TRY(std::move(sent));
    co_return ok();
}

Json key_event(std::string_view type, std::string_view key, int code) {
    return Json{{"type", type},
                {"key", key},
                {"code", key},
                {"windowsVirtualKeyCode", code},
                {"nativeVirtualKeyCode", code}};
}

Task<Json> settled_state(shell::ChildViewPointer view) {
    auto settling = settle_quiet(std::move(view));
    auto settled = co_await std::move(settling);
    co_return std::move(settled.state);
}

// The page state, or nothing when the page cannot answer.
Task<std::optional<Json>> state_now(shell::ChildViewPointer view) {
    auto asking = agent(std::move(view), "state", Json::object());
    auto state = co_await std::move(asking);
    if (!state)
        co_return std::nullopt;
    co_return std::move(state).value();
}

}  // namespace

Result<Bounds> read_record(const Json& value, std::type_identity<Bounds>) {
    if (value.is_array()) {
        auto numbers = TRY(::talvoria::platform::read_json<std::vector<double>>(value));
        if (numbers.size() != 4)
            return fail("invalid length {}, expected an array of four numbers x, y, width, height",
                        numbers.size());
        return Bounds{numbers[0], numbers[1], numbers[2], numbers[3]};
    }
    auto fields = TRY(::talvoria::platform::JsonFields::of(value, "Bounds"));
    return Bounds{TRY(fields.required<double>("x")), TRY(fields.required<double>("y")),
                  TRY(fields.required<double>("width")), TRY(fields.required<double>("height"))};
}

void to_json(Json& json, const PageEvent& event) {
    // The order of the keys is part of the event: url, title, loading.
    json = Json::object();
    json["url"] = event.url ? Json(*event.url) : Json(nullptr);
    json["title"] = event.title ? Json(*event.title) : Json(nullptr);
    json["loading"] = event.loading ? Json(*event.loading) : Json(nullptr);
}

Task<Result<shell::ChildViewPointer>> ensure(shell::AppHandle& app, Bounds bounds) {
    if (auto existing = shell::find_child_view(app, k_label))
        co_return existing;
    if (app.child_views() == nullptr)
        co_return Error("The main window is missing");

    shell::ChildViewOptions options;
    options.label = std::string(k_label);
    options.address = "about:blank";
    options.data_folder = "browser";
    options.placement = shell::ChildPlacement::OverPage;
    options.bounds = {bounds.x, bounds.y, bounds.width, bounds.height};
    options.allow_navigation = scheme_allowed_in_view;
    auto* runtime = app.state().try_get<::talvoria::platform::Runtime>();
    if (runtime == nullptr)
        co_return Error("The application is still starting");
    auto watch = std::make_shared<PanelWatch>(*runtime, gate::proxy_url(*runtime));
    options.judge = watch;
    options.current_proxy = [watch = watch.get()] { return watch->proxy(); };
    options.on_new_window = [&app, runtime](std::string address) {
        // A page's new window opens in the panel itself, from a task of its own so that the
        // engine's handler answers at once.
        if (!is_web_address(address))
            return;
        runtime->spawn([](shell::AppHandle& handle, std::string target) -> Task<void> {
            auto view = shell::find_child_view(handle, k_label);
            if (!view)
                co_return;
            auto navigating = shell::navigate_child_view(std::move(view), std::move(target));
            (void)co_await std::move(navigating);
        }(app, std::move(address)));
    };
    options.on_load = [&app, watch = watch.get()](std::string address, shell::LoadPhase phase) {
        if (phase == shell::LoadPhase::Started)
            watch->page_started();
        app.emit("browser-page",
                 PageEvent{std::move(address), std::nullopt, phase == shell::LoadPhase::Started});
    };
    options.on_title = [&app](std::string title) {
        app.emit("browser-page", PageEvent{std::nullopt, std::move(title), std::nullopt});
    };

    auto creating = shell::create_child_view(app, std::move(options));
    auto created = co_await std::move(creating);
    if (!created) {
        const auto& message = created.error().message;
        if (message == "The main window is missing")
            co_return std::move(created).error();
        co_return Error(fmt::format("Couldn't open the browser: {}", message));
    }
    co_return std::move(created).value();
}

Task<Status> place(shell::ChildViewPointer view, Bounds bounds) {
    auto moving = shell::move_child_view(view, bounds.x, bounds.y);
    auto moving_result = co_await std::move(moving);
    CO_TRY(std::move(moving_result));
    // std::max answers its first argument for a NaN, so a size that is not a number becomes 1.
    double width = std::isnan(bounds.width) ? 1.0 : std::max(bounds.width, 1.0);
    double height = std::isnan(bounds.height) ? 1.0 : std::max(bounds.height, 1.0);
    auto resizing = shell::resize_child_view(std::move(view), width, height);
    co_return co_await std::move(resizing);
}

Task<Status> show(shell::AppHandle& app, Bounds bounds) {
    auto ensuring = ensure(app, bounds);
    auto ensuring_result = co_await std::move(ensuring);
    auto view = CO_TRY(std::move(ensuring_result));
    auto placing = place(view, bounds);
    auto placing_result = co_await std::move(placing);
    CO_TRY(std::move(placing_result));
    auto showing = shell::show_child_view(std::move(view));
    co_return co_await std::move(showing);
}

Task<Status> hide(shell::AppHandle& app) {
    auto view = shell::find_child_view(app, k_label);
    if (!view)
        co_return ok();
    auto hiding = shell::hide_child_view(std::move(view));
    co_return co_await std::move(hiding);
}

namespace {

Result<::talvoria::platform::WebUrl> openable_address(const std::string& url) {
    auto parsed = ::talvoria::platform::parse_web_url(url);
    if (!parsed)
        return Error(fmt::format("Not a web address: {}", url));
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return Error("Only http and https addresses can be opened");
    return std::move(*parsed);
}

}  // namespace

Task<Status> check_for_assistant(::talvoria::platform::Runtime& runtime, std::string url) {
    auto parsed = CO_TRY(openable_address(url));
    auto checking = web::check_public(runtime, parsed);
    co_return co_await std::move(checking);
}

Task<Result<Json>> navigate(shell::AppHandle& app, ::talvoria::platform::Runtime& runtime,
                            std::string url, Navigator by) {
    auto parsed = CO_TRY(openable_address(url));
    if (by == Navigator::Assistant) {
        auto checking = web::check_public(runtime, parsed);
        auto checking_result = co_await std::move(checking);
        CO_TRY(std::move(checking_result));
    }
    auto taking = the_view_for(app, by);
    auto taken = co_await std::move(taking);
    auto view = CO_TRY(std::move(taken));
    auto navigating = shell::navigate_child_view(view, parsed.href());
    auto navigating_result = co_await std::move(navigating);
    CO_TRY(std::move(navigating_result));
    auto settling = settled_state(view);
    Json state = co_await std::move(settling);
    // A public page may redirect to this computer or the local network; the assistant must not
    // read what it finds there.
    if (by == Navigator::Assistant) {
        auto checking = after_assistant_step(view);
        auto checked = co_await std::move(checking);
        CO_TRY(std::move(checked));
    }
    co_return state;
}

Task<Result<Json>> history(shell::AppHandle& app, std::string action, Navigator by) {
    std::string script;
    if (action == "back")
        script = "history.back()";
    else if (action == "forward")
        script = "history.forward()";
    else if (action == "reload")
        script = "location.reload()";
    else
        co_return Error(fmt::format("unknown action {}", action));
    auto taking = the_view_for(app, by);
    auto taken = co_await std::move(taking);
    auto view = CO_TRY(std::move(taken));
    auto evaluating = shell::evaluate_in_child_view(view, std::move(script));
    auto evaluating_result = co_await std::move(evaluating);
    CO_TRY(std::move(evaluating_result));
    auto settling = settled_state(view);
    Json state = co_await std::move(settling);
    if (by == Navigator::Assistant) {
        auto checking = after_assistant_step(view);
        auto checked = co_await std::move(checking);
        CO_TRY(std::move(checked));
    }
    co_return state;
}

// ---- page operations ----------------------------------------------------------------------------

namespace platform {

Task<Result<std::string>> devtools(shell::ChildViewPointer view, std::string method, Json params) {
    Json arguments = Json::object();
    if (method == "Input.insertText") {
        arguments["kind"] = "text";
        arguments["text"] = member_or_null(params, "text");
    } else if (method == "Input.dispatchKeyEvent") {
        arguments["kind"] = "key";
        arguments["type"] = member_or_null(params, "type") == Json("keyUp") ? "up" : "down";
        arguments["key"] = member_or_null(params, "key");
        arguments["code"] = member_or_null(params, "code");
        arguments["keyCode"] = member_or_null(params, "windowsVirtualKeyCode");
    } else if (method == "Input.dispatchMouseEvent") {
        // A click happens in the page as a whole on release; moving and pressing have no
        // counterpart there.
        if (member_or_null(params, "type") != Json("mouseReleased"))
            co_return std::string("{}");
        arguments["kind"] = "click";
        arguments["x"] = member_or_null(params, "x");
        arguments["y"] = member_or_null(params, "y");
    } else {
        co_return Error(fmt::format("{} is not available on {}", method, k_system_name));
    }
    auto asking = agent(std::move(view), "synth", std::move(arguments));
    auto asking_result = co_await std::move(asking);
    auto answer = CO_TRY(std::move(asking_result));
    auto error = member_or_null(answer, "error");
    if (error.is_string())
        co_return Error(error.get<std::string>());
    co_return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace platform

Task<Status> click_at(shell::ChildViewPointer view, double x, double y) {
    auto moving = send_input(view, "Input.dispatchMouseEvent",
                             Json{{"type", "mouseMoved"}, {"x", x}, {"y", y}});
    auto moving_result = co_await std::move(moving);
    CO_TRY(std::move(moving_result));
    for (const char* type : {"mousePressed", "mouseReleased"}) {
        auto sending = send_input(
            view, "Input.dispatchMouseEvent",
            Json{{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
        auto sending_result = co_await std::move(sending);
        CO_TRY(std::move(sending_result));
    }
    co_return ok();
}

Task<Result<bool>> volume_by_slider(shell::ChildViewPointer view, double value) {
    auto finding = ask(view, "volumeSlider", Json::object());
    auto finding_result = co_await std::move(finding);
    auto slider = CO_TRY(std::move(finding_result));
    if (!is_true(slider, "found"))
        co_return false;
    double min = number_at(slider, "min").value_or(0);
    double max = number_at(slider, "max").value_or(100);
    double now = number_at(slider, "now").value_or(0);
    double percent = std::clamp(value, 0.0, 100.0);
    double target = min + (max - min) * percent / 100;
    double tolerance = 0.5 + (max - min) / 40;

    int stalls = 0;
    for (int press = 0; press < 60; ++press) {
        if (std::abs(now - target) <= tolerance)
            co_return true;
        bool lower = now > target;
        const char* key = lower ? "ArrowLeft" : "ArrowRight";
        int code = lower ? 37 : 39;
        for (const char* type : {"rawKeyDown", "keyUp"}) {
            auto sending = send_input(view, "Input.dispatchKeyEvent", key_event(type, key, code));
            auto sending_result = co_await std::move(sending);
            CO_TRY(std::move(sending_result));
        }
        auto waiting = pause(milliseconds(60));
        co_await std::move(waiting);
        auto reading = ask(view, "sliderValue", Json::object());
        auto reading_result = co_await std::move(reading);
        auto reported = CO_TRY(std::move(reading_result));
        double next = number_at(reported, "now").value_or(now);
        // A slider that no longer moves (at its end, or one that ignores the keys) is given up
        // after a few presses rather than pressed sixty times.
        if (std::abs(next - now) < std::numeric_limits<double>::epsilon()) {
            if (++stalls > 2)
                co_return false;
        } else {
            stalls = 0;
        }
        now = next;
    }
    co_return std::abs(now - target) <= 2 * tolerance;
}

namespace {

Task<Result<Json>> panel_read(shell::ChildViewPointer view, std::uint32_t max_chars) {
    auto settling = settle_quiet(view);
    auto first_settled = co_await std::move(settling);
    bool quiet = first_settled.quiet;
    auto reading = ask(view, "read", Json{{"maxChars", max_chars}});
    auto reading_result = co_await std::move(reading);
    Json answer = CO_TRY(std::move(reading_result));
    // A page that shows next to nothing is often still filling itself in: give it two more
    // chances before answering what it has.
    for (int retry = 0; retry < 2; ++retry) {
        auto text = member_or_null(answer, "text");
        if (text.is_string() &&
            ::talvoria::platform::trim_white_space(text.get_ref<const std::string&>()).size() > 39)
            break;
        auto waiting = pause(milliseconds(1500));
        co_await std::move(waiting);
        auto again = settle_quiet(view);
        auto settled_again = co_await std::move(again);
        quiet = settled_again.quiet;
        auto rereading = ask(view, "read", Json{{"maxChars", max_chars}});
        auto rereading_result = co_await std::move(rereading);
        answer = CO_TRY(std::move(rereading_result));
    }
    if (answer.is_object())
        answer["changing"] = !quiet;
    co_return answer;
}

}  // namespace

Task<Result<Json>> read(shell::AppHandle& app, std::uint32_t max_chars) {
    auto taking = the_view_for_assistant(app);
    auto taken = co_await std::move(taking);
    auto view = CO_TRY(std::move(taken));
    auto operating = panel_read(view, max_chars);
    co_return co_await as_assistant_step(std::move(view), std::move(operating));
}

namespace {

Task<Result<Json>> panel_click(shell::ChildViewPointer view, std::uint32_t id) {
    auto targeting = ask(view, "target", Json{{"id", id}});
    auto targeting_result = co_await std::move(targeting);
    Json target = CO_TRY(std::move(targeting_result));
    if (has_key(target, "error"))
        co_return target;
    // The element was just scrolled into view and highlighted.
    auto waiting = pause(milliseconds(350));
    co_await std::move(waiting);
    if (is_true(target, "covered")) {
        // Something (a cookie banner, say) lies over the element's centre: a click there would
        // reach the cover, so the element is clicked from inside the page.
        auto clicking = ask(view, "jsclick", Json{{"id", id}});
        auto clicking_result = co_await std::move(clicking);
        CO_TRY(std::move(clicking_result));
    } else {
        auto clicking =
            click_at(view, number_at(target, "x").value_or(0), number_at(target, "y").value_or(0));
        auto clicking_result = co_await std::move(clicking);
        CO_TRY(std::move(clicking_result));
    }
    auto settling = settled_state(view);
    Json page = co_await std::move(settling);
    co_return Json{{"label", member_or_null(target, "label")}, {"page", std::move(page)}};
}

}  // namespace

Task<Result<Json>> click(shell::AppHandle& app, std::uint32_t id) {
    auto taking = the_view_for_assistant(app);
    auto taken = co_await std::move(taking);
    auto view = CO_TRY(std::move(taken));
    auto operating = panel_click(view, id);
    co_return co_await as_assistant_step(std::move(view), std::move(operating));
}

namespace {

Task<Result<Json>> panel_type(shell::ChildViewPointer view, std::uint32_t id, std::string text,
                              std::optional<bool> submit) {
    auto focusing = ask(view, "focus", Json{{"id", id}, {"text", text}});
    auto focusing_result = co_await std::move(focusing);
    Json field = CO_TRY(std::move(focusing_result));
    if (is_true(field, "notText")) {
        // A search icon or button that reveals its field when clicked.
        auto waiting = pause(milliseconds(350));
        co_await std::move(waiting);
        auto clicking =
            click_at(view, number_at(field, "x").value_or(0), number_at(field, "y").value_or(0));
        auto clicking_result = co_await std::move(clicking);
        CO_TRY(std::move(clicking_result));
        auto revealing = pause(milliseconds(500));
        co_await std::move(revealing);
        auto finding = ask(view, "activeText", Json::object());
        auto finding_result = co_await std::move(finding);
        field = CO_TRY(std::move(finding_result));
    }
    if (has_key(field, "error") || has_key(field, "refused") || has_key(field, "selected"))
        co_return field;
    // Search fields are submitted even when the assistant forgets to ask.
    bool enter = submit.value_or(is_true(field, "search"));

    auto waiting = pause(milliseconds(250));
    co_await std::move(waiting);
    auto refocusing = ask(view, "refocus", Json::object());
    auto refocusing_result = co_await std::move(refocusing);
    CO_TRY(std::move(refocusing_result));
    auto inserting = send_input(view, "Input.insertText", Json{{"text", text}});
    auto inserting_result = co_await std::move(inserting);
    CO_TRY(std::move(inserting_result));

    Json page = nullptr;
    if (enter) {
        auto before_enter = pause(milliseconds(300));
        co_await std::move(before_enter);
        Json down = key_event("keyDown", "Enter", 13);
        down["text"] = "\r";
        auto pressing = send_input(view, "Input.dispatchKeyEvent", std::move(down));
        auto pressing_result = co_await std::move(pressing);
        CO_TRY(std::move(pressing_result));
        auto releasing =
            send_input(view, "Input.dispatchKeyEvent", key_event("keyUp", "Enter", 13));
        auto releasing_result = co_await std::move(releasing);
        CO_TRY(std::move(releasing_result));

        // A form whose Enter does nothing leaves the same address and a complete page behind;
        // it is then submitted from inside the page.
        auto first_look = state_now(view);
        auto first = co_await std::move(first_look);
        auto settle_wait = pause(milliseconds(1200));
        co_await std::move(settle_wait);
        auto second_look = state_now(view);
        auto second = co_await std::move(second_look);
        if (first && second && member_or_null(*second, "url") == member_or_null(*first, "url") &&
            member_or_null(*second, "ready") == Json("complete")) {
            auto submitting = ask(view, "submit", Json::object());
            (void)co_await std::move(submitting);
        }
        auto settling = settled_state(view);
        page = co_await std::move(settling);
    }
    co_return Json{
        {"label", member_or_null(field, "label")}, {"submitted", enter}, {"page", std::move(page)}};
}

}  // namespace

Task<Result<Json>> type(shell::AppHandle& app, std::uint32_t id, std::string text,
                        std::optional<bool> submit) {
    auto taking = the_view_for_assistant(app);
    auto taken = co_await std::move(taking);
    auto view = CO_TRY(std::move(taken));
    auto operating = panel_type(view, id, std::move(text), submit);
    co_return co_await as_assistant_step(std::move(view), std::move(operating));
}

namespace {

Task<Result<Json>> panel_scroll(shell::ChildViewPointer view, std::string direction) {
    auto scrolling = ask(std::move(view), "scroll", Json{{"direction", std::move(direction)}});
    co_return co_await std::move(scrolling);
}

}  // namespace

Task<Result<Json>> scroll(shell::AppHandle& app, std::string direction) {
    auto taking = the_view_for_assistant(app);
    auto taken = co_await std::move(taking);
    auto view = CO_TRY(std::move(taken));
    auto operating = panel_scroll(view, std::move(direction));
    co_return co_await as_assistant_step(std::move(view), std::move(operating));
}

namespace {

Task<Result<Json>> panel_media(shell::ChildViewPointer view, std::string action,
                               std::optional<double> value, std::optional<std::uint32_t> id) {
    if (action == "volume" && !id && value) {
        // Players that keep their own volume (and reset the element's) are set through their
        // slider, as a person would.
        auto sliding = volume_by_slider(view, *value);
        auto sliding_result = co_await std::move(sliding);
        bool moved = CO_TRY(std::move(sliding_result));
        if (moved) {
            auto waiting = pause(milliseconds(300));
            co_await std::move(waiting);
            auto asking = ask(view, "mediaState", Json::object());
            auto asking_result = co_await std::move(asking);
            Json state = CO_TRY(std::move(asking_result));
            auto label = member_or_null(state, "label");
            double percent = std::round(std::clamp(*value, 0.0, 100.0));
            if (state.is_object())
                state["label"] =
                    fmt::format("{} (the site's volume slider is at {}%)",
                                label.is_string() ? label.get<std::string>() : std::string("media"),
                                static_cast<long long>(percent));
            co_return state;
        }
    }
    Json arguments{{"action", action},
                   {"value", value ? Json(*value) : Json(nullptr)},
                   {"id", id ? Json(*id) : Json(nullptr)}};
    auto acting = ask(view, "media", std::move(arguments));
    auto acting_result = co_await std::move(acting);
    Json done = CO_TRY(std::move(acting_result));
    if (has_key(done, "error"))
        co_return done;
    auto waiting = pause(milliseconds(400));
    co_await std::move(waiting);
    Json which{{"id", member_or_null(done, "id")}};
    auto asking = ask(view, "mediaState", which);
    auto asking_result = co_await std::move(asking);
    Json state = CO_TRY(std::move(asking_result));

    auto paused = [](const Json& answer) {
        auto label = member_or_null(answer, "label");
        return label.is_string() &&
               label.get_ref<const std::string&>().find("(paused") != std::string::npos;
    };
    auto x = number_at(done, "x");
    auto y = number_at(done, "y");
    if (action == "play" && paused(state) && x && y) {
        // The page refused to start playback without a user gesture: click the player.
        auto clicking = click_at(view, *x, *y);
        auto clicking_result = co_await std::move(clicking);
        CO_TRY(std::move(clicking_result));
        for (int check = 0; check < 6; ++check) {
            auto checking_pause = pause(milliseconds(500));
            co_await std::move(checking_pause);
            auto again = ask(view, "mediaState", which);
            auto again_result = co_await std::move(again);
            state = CO_TRY(std::move(again_result));
            if (!paused(state))
                break;
        }
    }
    co_return state;
}

}  // namespace

Task<Result<Json>> media(shell::AppHandle& app, std::string action, std::optional<double> value,
                         std::optional<std::uint32_t> id) {
    auto taking = the_view_for_assistant(app);
    auto taken = co_await std::move(taking);
    auto view = CO_TRY(std::move(taken));
    auto operating = panel_media(view, std::move(action), value, id);
    co_return co_await as_assistant_step(std::move(view), std::move(operating));
}

}  // namespace talvoria::browser
