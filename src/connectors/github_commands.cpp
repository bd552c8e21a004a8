/*
 * Exposes the GitHub connector to the page as three commands, each a coroutine that hands its
 * arguments to the matching function of the connectors namespace and answers that function's
 * result unchanged. `register_commands` ties the command names to these functions and says where
 * each parameter comes from: the app's shared state, the app handle or a named argument of the
 * call.
 */
#include "connectors/github_commands.hpp"

#include <utility>

#include "commands/registry.hpp"
#include "connectors/github.hpp"
#include "shell/app_handle.hpp"
#include "store/db.hpp"

namespace talvoria::commands::github {

using ::talvoria::connectors::Connection;
using ::talvoria::connectors::Connectors;

platform::Task<Result<Connection>> connector_connect_token(store::Db& db, Connectors& connectors,
                                                           std::string token,
                                                           std::optional<std::string> host) {
    // The text arguments are moved on from this coroutine's own copies, while `db` and
    // `connectors` are references that must outlive the task.
    co_return co_await ::talvoria::connectors::connect_with_token(db, connectors, std::move(token),
                                                                  std::move(host));
}

platform::Task<Result<std::vector<std::string>>> connector_names(store::Db& db,
                                                                 Connectors& connectors,
                                                                 std::string id,
                                                                 std::string account) {
    co_return co_await ::talvoria::connectors::repository_names(db, connectors, std::move(id),
                                                                std::move(account));
}

platform::Task<Status> connector_connect(shell::AppHandle& app, Connectors& connectors,
                                         std::string id) {
    co_return co_await ::talvoria::connectors::connect_github(
        app, connectors, std::move(id), ::talvoria::connectors::k_github_sign_in_limit);
}

// The sources after each function stand in the order of its parameters. The quoted names are what
// the page sends, so a rename here needs the same rename there.
void register_commands(CommandTable& table) {
    table.add("connector_connect_token", connector_connect_token, state<store::Db>(),
              state<Connectors>(), arg<std::string>("token"),
              arg<std::optional<std::string>>("host"));
    table.add("connector_names", connector_names, state<store::Db>(), state<Connectors>(),
              arg<std::string>("id"), arg<std::string>("account"));
    table.add("connector_connect", connector_connect, app_handle(), state<Connectors>(),
              arg<std::string>("id"));
}

}  // namespace talvoria::commands::github
