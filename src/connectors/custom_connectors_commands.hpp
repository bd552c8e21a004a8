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

namespace talvoria::custom_connectors {

// A pasted token without surrounding blanks and without the "Bearer " it was copied with.
std::string cleaned_token(std::string_view token);

// Lists the tools of the server at `url` with `token` (none when empty) and keeps it as the
// pending server; when the server wants a sign-in instead, says which.
platform::Task<Result<Probe>> connector_probe(connectors::Connectors& connectors, std::string url,
                                              std::optional<std::string> token);

// Saves the pending server, whose address must be `url`, as a new connection or as the one
// `replace` names, and answers the connection as saved.
Result<connectors::Connection> connector_add_custom(store::Db& db,
                                                    connectors::Connectors& connectors,
                                                    std::string name, std::string url,
                                                    std::optional<std::string> replace);

void register_commands(commands::CommandTable& table);

}  // namespace talvoria::custom_connectors
