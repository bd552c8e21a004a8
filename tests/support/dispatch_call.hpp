#pragma once

// Calls a command through the application's real command table on a headless application handle
// and waits for its answer, as the page would.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <variant>

#include "commands/dispatcher.hpp"
#include "shell/call.hpp"
#include "shell/headless_app.hpp"

namespace talvoria::testing {

// Calls `name` with `arguments` and hands back its answer to come. A name that no command has is
// answered at once with an error saying so.
inline std::future<shell::Answer> start_call(shell::HeadlessApp& app, std::string name,
                                             shell::Json arguments) {
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto answered = promise->get_future();
    shell::Call call{std::move(name),
                     std::move(arguments),
                     {},
                     shell::Responder([promise](shell::Answer answer) {
                         promise->set_value(std::move(answer));
                     })};
    if (!commands::dispatch(app, call))
        promise->set_value(shell::ErrorText{"no such command"});
    return answered;
}

// The answer of `name` called with `arguments`. A command that does not answer within a generous
// limit (only a hang reaches it) answers an error saying so.
inline shell::Answer dispatch_call(shell::HeadlessApp& app, std::string name,
                                   shell::Json arguments) {
    auto answered = start_call(app, std::move(name), std::move(arguments));
    if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return shell::ErrorText{"no answer"};
    return answered.get();
}

// The JSON of an answer, or the text of an error answer wrapped as {"error": text}, so that a
// check shows either side of a mismatch.
inline shell::Json answer_json(const shell::Answer& answer) {
    if (const auto* json = std::get_if<shell::Json>(&answer))
        return *json;
    if (const auto* error = std::get_if<shell::ErrorText>(&answer))
        return {{"error", error->text}};
    return {{"bytes", std::get<shell::Bytes>(answer).size()}};
}

}  // namespace talvoria::testing
