#pragma once

// The page agent: how the backend reads and acts on pages in its own child web views. One
// JavaScript function, kept as src/web/agent.js and built into the program, is injected for every
// step and called with an operation name and its arguments; its JSON answer comes back here.
//
// `execute_script` runs any expression in a view and brings back its JSON text, `agent` calls one
// operation of the agent, and `settle_quiet` waits until a page stops changing.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "shell/child_views.hpp"

namespace talvoria::platform {
class Clock;
}

namespace talvoria::browser {

template <typename T>
using Task = ::talvoria::platform::Task<T>;
using Json = platform::Json;

namespace platform {

// How long a script may take before its step is given up.
inline constexpr std::chrono::milliseconds k_script_limit{15'000};

// Runs `script`, a JavaScript expression, in the view and answers the text of JSON.stringify
// applied to its value; any value that is not a text (undefined among them) answers "null". A
// script error answers the engine's description of it. A value that arrives after `limit` is
// dropped.
Task<Result<std::string>> execute_script(shell::ChildViewPointer view, std::string script,
                                         std::chrono::milliseconds limit = k_script_limit);

}  // namespace platform

// The agent's source text: one function expression taking (op, args).
std::string_view agent_text();

// Runs the agent operation `op` with `args` (an object; null counts as an empty one) and answers
// its JSON value. A refusal decided in the page (an `error` or `refused` key) is a value here,
// not a failure.
Task<Result<Json>> agent(shell::ChildViewPointer view, std::string op, Json args,
                         std::chrono::milliseconds limit = platform::k_script_limit);

struct Settled {
    Json state;  // the page state, or the last signature when reading the state failed
    bool quiet = false;
};

// Waits until the page is complete and three samples in a row show about the same page, or
// until about twelve seconds have passed. Never fails.
Task<Settled> settle_quiet(shell::ChildViewPointer view);
Task<Settled> settle_quiet(shell::ChildViewPointer view, ::talvoria::platform::Clock& clock);

}  // namespace talvoria::browser
