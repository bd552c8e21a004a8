#pragma once

// The commands that add a remote MCP server by its address: the probe, which lists its tools or
// finds out how to sign in to it, and the add, which saves the probed server as a connection.

#include <optional>
#include <string>
#include <string_view>

#include "connectors/connectors.hpp"
#include "connectors/custom_connectors.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::store {
class Db;
}
namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::shell {
class AppHandle;
}

namespace talvoria::commands::custom_connectors {

// Lists the tools of the server at `url` with `token` (none when empty) and keeps it as the
// pending server; when the server wants a sign-in instead, says which.
platform::Task<Result<talvoria::custom_connectors::Probe>> connector_probe(
    talvoria::connectors::Connectors& connectors, std::string url,
    std::optional<std::string> token);

// Saves the pending server, whose address must be `url`, as a new connection or as the one
// `replace` names, and answers the connection as saved.
Result<talvoria::connectors::Connection> connector_add_custom(
    store::Db& db, talvoria::connectors::Connectors& connectors, std::string name, std::string url,
    std::optional<std::string> replace);

// Finds out how the server at `url` signs in and starts the browser sign-in, with the real time
// limit and the account website's document.
platform::Task<Status> connector_sign_in(shell::AppHandle& app,
                                         talvoria::connectors::Connectors& connectors,
                                         std::string url, std::optional<std::string> client_id,
                                         std::optional<std::string> client_secret);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::custom_connectors
