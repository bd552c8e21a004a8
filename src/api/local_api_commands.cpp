#include "api/local_api_commands.hpp"

#include <deque>
#include <typeinfo>
#include <utility>
#include <vector>

#include "api/local_api.hpp"

namespace talvoria::commands::local_api {

namespace {

namespace api = talvoria::local_api;

// The state is borrowed from the application handle, which the server keeps for its requests.
platform::Task<Result<std::uint16_t>> local_api_start(shell::AppHandle& app, std::uint16_t port,
                                                      bool cors) {
    auto* state = app.state().try_get<api::LocalApi>();
    if (state == nullptr)
        co_return Error(missing_state_error("local_api_start", typeid(api::LocalApi)));
    auto starting = api::start(app, *state, port, cors);
    co_return co_await std::move(starting);
}

void local_api_stop(shell::AppHandle& app) {
    auto* state = app.state().try_get<api::LocalApi>();
    if (state == nullptr)
        return;
    // The server finishes its requests in flight on its own; nobody waits for it.
    if (auto running = api::stop(app, *state))
        running->shutdown();
}

Result<std::string> local_api_key(api::LocalApi& state, bool regenerate) {
    // A poisoned key lock refuses before the keychain is touched.
    TRY(state.key.with([](std::string&) {}));
    std::string key = TRY(api::load_key(regenerate));
    // Requests that come after this see the new key; those in flight keep the copy they took.
    TRY(state.key.with([&](std::string& current) { current = key; }));
    return key;
}

std::vector<api::LogEntry> local_api_log(api::LocalApi& state) {
    return state.log.with([](std::deque<api::LogEntry>& log) {
        return std::vector<api::LogEntry>(log.begin(), log.end());
    });
}

void local_api_log_clear(api::LocalApi& state) {
    state.log.with([](std::deque<api::LogEntry>& log) { log.clear(); });
}

void local_api_send(api::LocalApi& state, std::string id, std::string line) {
    api::send(state, id, std::move(line));
}

// The lines the page made while its previous call was on its way, in one call.
void local_api_send_lines(api::LocalApi& state, std::string id, std::vector<std::string> lines) {
    api::send(state, id, std::move(lines));
}

void local_api_end(api::LocalApi& state, std::string id) {
    api::end(state, id);
}

}  // namespace

void register_commands(CommandTable& table) {
    table.add("local_api_start", local_api_start, app_handle(), arg<std::uint16_t>("port"),
              arg<bool>("cors"));
    table.add("local_api_stop", local_api_stop, app_handle());
    table.add("local_api_key", local_api_key, state<api::LocalApi>(), arg<bool>("regenerate"));
    table.add("local_api_log", local_api_log, state<api::LocalApi>());
    table.add("local_api_log_clear", local_api_log_clear, state<api::LocalApi>());
    table.add("local_api_send", local_api_send, state<api::LocalApi>(), arg<std::string>("id"),
              arg<std::string>("line"));
    table.add("local_api_send_lines", local_api_send_lines, state<api::LocalApi>(),
              arg<std::string>("id"), arg<std::vector<std::string>>("lines"));
    table.add("local_api_end", local_api_end, state<api::LocalApi>(), arg<std::string>("id"));
}

}  // namespace talvoria::commands::local_api
