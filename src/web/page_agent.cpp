/*
 * Runs JavaScript in a child web view and turns the engine's callbacks into results a coroutine
 * can await. The engine's callback, the timer and the waiting task share one reference-counted
 * outcome, and the first of them to settle it under its mutex wins. Agent calls are built on that
 * as one expression holding the agent's source and its JSON arguments. Settling a page samples it
 * through the agent until consecutive signatures agree or the time is up.
 */
#include "web/page_agent.hpp"

#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async.hpp"
#include "platform/clock.hpp"

// The agent's text, assembled into the program from src/web/agent.js.
extern "C" const char talvoria_page_agent_start[];
extern "C" const char talvoria_page_agent_end[];

namespace talvoria::browser {

namespace {

// One script's outcome, filled once on the main thread by whichever comes first: the engine's
// answer, the time limit, or the evaluation being dropped unanswered.
struct ScriptOutcome {
    std::mutex mutex;  // not Guarded: AsyncCondition waits on a bare mutex
    std::optional<Result<std::string>> value;
    bool timed_out = false;
    bool dropped = false;
    guint timer = 0;
    ::talvoria::platform::AsyncCondition settled;

    // Expects the caller to hold the mutex. Whoever settles the outcome checks this first, so at
    // most one of the three states is ever set.
    bool finished() const { return value.has_value() || timed_out || dropped; }

    void answer(Result<std::string> result) {
        std::lock_guard lock(mutex);
        if (finished())
            return;  // a late answer is dropped
        value.emplace(std::move(result));
        settled.notify_all();
    }
};

using OutcomePointer = std::shared_ptr<ScriptOutcome>;

// Travels with one evaluation as its callback data. Destroyed without having answered, it tells
// the waiting task that the step never ran.
struct ScriptSender {
    OutcomePointer outcome;
    ~ScriptSender() {
        std::lock_guard lock(outcome->mutex);
        if (!outcome->finished()) {
            outcome->dropped = true;
            outcome->settled.notify_all();
        }
    }
};

void script_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    // Owning the sender here frees it on every return. By then an answer has been stored, so its
    // destructor finds the outcome finished and changes nothing.
    std::unique_ptr<ScriptSender> sender(static_cast<ScriptSender*>(data));
    auto& outcome = *sender->outcome;
    // Removing the timer also frees the outcome pointer it owns. A timer that has already fired
    // has set this to 0, so a stale source id is never removed.
    if (outcome.timer != 0) {
        g_source_remove(outcome.timer);
        outcome.timer = 0;
    }
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
        std::string message = error != nullptr ? error->message : "The script failed";
        if (error != nullptr)
            g_error_free(error);
        outcome.answer(Error(std::move(message)));
        return;
    }
    // JSON.stringify answers undefined for undefined, functions and symbols: all of them, like
    // any other value that is not a text, read as null.
    std::string text = "null";
    if (jsc_value_is_string(value)) {
        char* string = jsc_value_to_string(value);
        text = string;
        g_free(string);
    }
    g_object_unref(value);
    outcome.answer(std::move(text));
}

gboolean script_timed_out(gpointer data) {
    auto& outcome = **static_cast<OutcomePointer*>(data);
    std::lock_guard lock(outcome.mutex);
    outcome.timer = 0;
    if (!outcome.finished()) {
        outcome.timed_out = true;
        outcome.settled.notify_all();
    }
    return G_SOURCE_REMOVE;
}

// A missing key or a value that isn't a number reads as 0, so two signatures that both lack the
// key count as equal.
std::int64_t whole_number(const Json& signature, const char* key) {
    if (!signature.is_object())
        return 0;
    auto found = signature.find(key);
    if (found == signature.end() || !found->is_number())
        return 0;
    return found->get<std::int64_t>();
}

Json member(const Json& signature, const char* key) {
    if (!signature.is_object())
        return nullptr;
    auto found = signature.find(key);
    return found == signature.end() ? Json(nullptr) : *found;
}

}  // namespace

namespace platform {

Task<Result<std::string>> execute_script(shell::ChildViewPointer view, std::string script,
                                         std::chrono::milliseconds limit) {
    auto outcome = std::make_shared<ScriptOutcome>();
    // The wrapping means that `script` must be a single expression: a statement or a trailing
    // semicolon would be a syntax error.
    auto wrapped = std::make_shared<std::string>("JSON.stringify(" + script + ")");
    std::function<void(WebKitWebView*)> run = [outcome, wrapped, limit](WebKitWebView* web_view) {
        // The limit starts when the view runs this closure, not while the dispatch is still
        // pending. The timer gets its own heap-allocated pointer, deleted by the destroy callback
        // whether the timer fires or is removed.
        outcome->timer =
            g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()),
                               script_timed_out, new OutcomePointer(outcome),
                               [](gpointer data) { delete static_cast<OutcomePointer*>(data); });
        webkit_web_view_evaluate_javascript(web_view, wrapped->data(),
                                            static_cast<gssize>(wrapped->size()), nullptr, nullptr,
                                            nullptr, script_evaluated, new ScriptSender{outcome});
    };
    auto dispatch = shell::with_web_view(view, std::move(run));
    Status sent = co_await std::move(dispatch);
    CO_TRY(std::move(sent));

    std::function<bool()> finished = [&outcome] { return outcome->finished(); };
    auto waiting = outcome->settled.wait(outcome->mutex, finished);
    co_await std::move(waiting);
    std::lock_guard lock(outcome->mutex);
    if (outcome->value)
        co_return std::move(*outcome->value);
    if (outcome->timed_out)
        co_return Error("The browser took too long to respond");
    co_return Error("The browser didn't run the step");
}

}  // namespace platform

std::string_view agent_text() {
    return std::string_view(
        talvoria_page_agent_start,
        static_cast<std::size_t>(talvoria_page_agent_end - talvoria_page_agent_start));
}

Task<Result<Json>> agent(shell::ChildViewPointer view, std::string op, Json args,
                         std::chrono::milliseconds limit) {
    // Invalid UTF-8 in the arguments becomes the replacement character; the default handler would
    // throw from dump.
    constexpr auto replace = Json::error_handler_t::replace;
    std::string script = "(";
    script += agent_text();
    script += ")(";
    // Dumping the name as JSON quotes and escapes it, so the finished script has the form (agent
    // text)("scroll", {"direction":"down"}).
    script += Json(op).dump(-1, ' ', false, replace);
    script += ", ";
    script += (args.is_null() ? Json::object() : args).dump(-1, ' ', false, replace);
    script += ")";
    auto run = platform::execute_script(std::move(view), std::move(script), limit);
    auto answered = co_await std::move(run);
    auto text = CO_TRY(std::move(answered));
    // Text that doesn't parse and the "null" that stands for a missing value both end in the same
    // error.
    auto value = ::talvoria::platform::parse_lenient(text);
    if (!value || value->is_null())
        co_return Error("The page didn't answer (it may still be loading)");
    co_return std::move(*value);
}

Task<Settled> settle_quiet(shell::ChildViewPointer view) {
    auto settle = settle_quiet(std::move(view), ::talvoria::platform::system_clock());
    co_return co_await std::move(settle);
}

Task<Settled> settle_quiet(shell::ChildViewPointer view, ::talvoria::platform::Clock& clock) {
    using std::chrono::milliseconds;
    auto first_pause = clock.sleep_for(milliseconds(500));
    co_await std::move(first_pause);
    // The clock starts after the first pause, so the twelve seconds don't include that half
    // second. The limit is tested only between samples, and a slow sample can run past it.
    const auto start = clock.steady_now();
    std::optional<Json> previous;
    int stable = 0;
    for (;;) {
        // More than eleven whole seconds: from the twelfth second on.
        if (clock.steady_now() - start >= std::chrono::seconds(12))
            break;
        auto sample = agent(view, "sig", Json::object());
        auto signature = co_await std::move(sample);
        // A failed sample leaves both the previous signature and the count as they were; the loop
        // pauses and tries again.
        if (signature) {
            const Json& next = *signature;
            // Each sample is compared with the one just before it. With the same url, "n" going
            // from 100 to 103 still counts as similar, while 104 starts the count again.
            bool similar = previous && member(*previous, "url") == member(next, "url") &&
                           std::abs(whole_number(*previous, "n") - whole_number(next, "n")) <= 3 &&
                           std::abs(whole_number(*previous, "t") - whole_number(next, "t")) <= 80;
            bool complete = member(next, "ready") == "complete";
            // The first sample has nothing to match and gives 0, the second can give 1 and the
            // third 2, so the pauses alone put the earliest quiet result at 500 + 350 + 350 = 1200
            // ms.
            stable = similar && complete ? stable + 1 : 0;
            previous = next;
            if (stable >= 2)
                break;
        }
        auto pause = clock.sleep_for(milliseconds(350));
        co_await std::move(pause);
    }
    auto reading = agent(view, "state", Json::object());
    auto state = co_await std::move(reading);
    Settled settled;
    // Running out of time after a single match leaves the count at 1, which is reported as not
    // quiet.
    settled.quiet = stable > 1;
    if (state)
        settled.state = std::move(*state);
    else if (previous)
        settled.state = std::move(*previous);
    co_return settled;
}

}  // namespace talvoria::browser
