/*
 * Adds a local MCP server in two calls that share the pending probe kept in `Connectors`. The
 * probe starts the program, lists its tools and stores launch, client and tools together. The add
 * rebuilds the launch from its own arguments, goes on only if it equals the stored one, saves
 * secrets and record, and then hands the running client over to the new connection. The cancel
 * empties the pending place.
 */
#include "connectors/local_connectors_commands.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "commands/registry.hpp"
#include "connectors/local_connectors.hpp"
#include "platform/runtime.hpp"
#include "store/db.hpp"

namespace talvoria::commands::local_connectors {

using ::talvoria::local_connectors::k_account;
using ::talvoria::local_connectors::launch;

namespace {

// Compares the environment values too, so a secret changed after the probe, in the editor or in
// the keychain, makes the add ask for a new check.
bool same_launch(const mcp_stdio::Launch& left, const mcp_stdio::Launch& right) {
    return left.command == right.command && left.args == right.args && left.env == right.env;
}

// Replaces the refusal text with this command's own sentence; every other error speaks for itself.
std::string probe_failure(const mcp::McpError& error) {
    if (error.kind() == mcp::McpError::Kind::Unauthorized)
        return "The app's access was refused. Reconnect it in Settings → Connectors.";
    return error.sentence();
}

}  // namespace

platform::Task<Result<::talvoria::custom_connectors::Probe>> connector_probe_local(
    ::talvoria::connectors::Connectors& connectors, std::string command,
    std::vector<std::string> args, std::map<std::string, std::string> env,
    std::optional<std::string> replace) {
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    // `launch` may read the keychain, so it runs as blocking work away from this coroutine. The
    // lambda's references point at the coroutine's parameters, which stay alive in its frame
    // during the wait.
    auto preparing = runtime.blocking([&] { return launch(command, args, env, replace); });
    auto prepared = co_await std::move(preparing);
    mcp_stdio::Launch made = CO_TRY(std::move(prepared));
    auto stdio = mcp_stdio::StdioClient::create(made, connectors.stdio_options());
    auto listed = co_await stdio->list_tools();
    // Returning here comes before the pending probe is replaced, so a failure leaves the earlier
    // one usable.
    if (!listed)
        co_return Error(probe_failure(listed.error()));
    ::talvoria::custom_connectors::Probe probe{made.command, "ready", *listed};
    // The server's own name says more than the program that runs it ("walk-mcp", not "node").
    if (auto announced = stdio->announced_name()) {
        // A name that `checked_name` refuses is left out of the answer; the probe still succeeds.
        auto usable = ::talvoria::custom_connectors::checked_name(*announced);
        if (usable.ok())
            probe.server_name = std::move(usable).value();
    }
    // The replaced probe goes out of scope here, and with it its program.
    auto replaced = connectors.replace_pending_local(::talvoria::connectors::PendingLocal{
        std::move(made), std::make_shared<const ::talvoria::connectors::Client>(std::move(stdio)),
        std::move(listed).value()});
    co_return probe;
}

Result<::talvoria::connectors::Connection> connector_add_local(
    store::Db& db, ::talvoria::connectors::Connectors& connectors, std::string name,
    std::string command, std::vector<std::string> args, std::map<std::string, std::string> env,
    std::optional<std::string> replace) {
    std::string accepted = TRY(::talvoria::custom_connectors::checked_name(name));
    // Goes through the same `launch` as the probe, so blank secrets are filled in alike and the
    // two launches can be compared.
    mcp_stdio::Launch made = TRY(launch(command, std::move(args), std::move(env), replace));
    auto pending = connectors.pending_local();
    if (!pending || !same_launch(pending->launch, made))
        return Error("Check the server again first.");

    std::string id;
    // A replacement keeps the id of the connection it names, which must be a saved one with a
    // command; a connection without a command is refused like an unknown id.
    if (replace) {
        auto list = TRY(::talvoria::connectors::connections(db));
        bool found = false;
        for (const auto& record : list) {
            if (record.id == *replace && record.command) {
                found = true;
                break;
            }
        }
        if (!found)
            return Error(std::string(::talvoria::connectors::k_not_connected));
        id = *replace;
    } else {
        id = ::talvoria::custom_connectors::new_id();
    }

    // The secrets reach the keychain before the record that names them.
    ::talvoria::connectors::Tokens tokens;
    // A copy, because the names in `made.env` are read again for the record.
    tokens.env = made.env;
    TRY(::talvoria::connectors::save_tokens(id, k_account, tokens));
    ::talvoria::connectors::Connection record;
    record.id = id;
    record.account = std::string(k_account);
    record.connected_at = ::talvoria::connectors::now();
    record.name = accepted;
    record.command = made.command;
    record.args = made.args;
    for (const auto& [variable, value] : made.env)
        record.env_names.push_back(variable);
    auto saved =
        TRY(connectors.change_connections(db,
                                          [&](std::vector<::talvoria::connectors::Connection>& list)
                                              -> Result<::talvoria::connectors::Connection> {
                                              ::talvoria::connectors::upsert(list, record);
                                              // The record as saved: a replaced connection passes
                                              // on its read-only flag and its switched-off tools,
                                              // which the page must show.
                                              return list.back();
                                          }));

    // Reached once both saves have succeeded: after a failed one the probe is still pending, and
    // the add can be repeated without starting the program again.
    connectors.take_pending_local(pending->client);
    connectors.adopt(id, k_account, pending->client, pending->tools);
    return saved;
}

void connector_cancel_local(::talvoria::connectors::Connectors& connectors) {
    // `dropped` holds the old probe until the function returns and then releases it.
    auto dropped = connectors.replace_pending_local(std::nullopt);
}

void register_commands(CommandTable& table) {
    using Env = std::map<std::string, std::string>;
    // The sources follow the order of the function's parameters, and the quoted names must match
    // the page's call.
    table.add("connector_probe_local", connector_probe_local,
              state<::talvoria::connectors::Connectors>(), arg<std::string>("command"),
              arg<std::vector<std::string>>("args"), arg<Env>("env"),
              arg<std::optional<std::string>>("replace"));
    table.add("connector_add_local", connector_add_local, state<store::Db>(),
              state<::talvoria::connectors::Connectors>(), arg<std::string>("name"),
              arg<std::string>("command"), arg<std::vector<std::string>>("args"), arg<Env>("env"),
              arg<std::optional<std::string>>("replace"));
    table.add("connector_cancel_local", connector_cancel_local,
              state<::talvoria::connectors::Connectors>());
}

}  // namespace talvoria::commands::local_connectors
