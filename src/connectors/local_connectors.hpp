#pragma once

// MCP servers that run as programs on this computer. Adding one takes two steps: a probe starts
// the program and lists its tools, and the add saves the connection and takes over that running
// program. The values of its environment live only in the keychain; the record lists the names.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connectors.hpp"
#include "connectors/custom_connectors.hpp"
#include "connectors/mcp_stdio.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::store {
class Db;
}
namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::local_connectors {

// The account of every local connection.
inline constexpr std::string_view k_account = "this-computer";

// The launch of a local server: the command trimmed, and each empty value of `env` taken from
// the saved environment of the connection `replace` names, when that has one. Reads the keychain
// when `replace` is given.
Result<mcp_stdio::Launch> launch(std::string_view command, std::vector<std::string> args,
                                 std::map<std::string, std::string> env,
                                 const std::optional<std::string>& replace);

// Starts the program, lists its tools and keeps it as the pending probe, which the next add takes
// over. A failed probe leaves the earlier one in place.
platform::Task<Result<custom_connectors::Probe>> connector_probe_local(
    connectors::Connectors& connectors, std::string command, std::vector<std::string> args,
    std::map<std::string, std::string> env, std::optional<std::string> replace);

// Saves the probed program as a connection (a new one, or the one `replace` names).
Result<connectors::Connection> connector_add_local(store::Db& db,
                                                   connectors::Connectors& connectors,
                                                   std::string name, std::string command,
                                                   std::vector<std::string> args,
                                                   std::map<std::string, std::string> env,
                                                   std::optional<std::string> replace);

// Drops the pending probe, which ends its program.
void connector_cancel_local(connectors::Connectors& connectors);

void register_commands(commands::CommandTable& table);

}  // namespace talvoria::local_connectors
