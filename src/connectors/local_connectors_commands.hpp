#pragma once

// The commands that add a local MCP server, a program this computer runs: the probe, which starts
// it and lists its tools, the add, which saves the probed program as a connection, and the cancel.

#include <map>
#include <optional>
#include <string>
#include <vector>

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

namespace talvoria::commands::local_connectors {

// Starts the program, lists its tools and keeps it as the pending probe, which the next add takes
// over. A failed probe leaves the earlier one in place.
platform::Task<Result<talvoria::custom_connectors::Probe>> connector_probe_local(
    talvoria::connectors::Connectors& connectors, std::string command,
    std::vector<std::string> args, std::map<std::string, std::string> env,
    std::optional<std::string> replace);

// Saves the probed program as a connection (a new one, or the one `replace` names).
Result<talvoria::connectors::Connection> connector_add_local(
    store::Db& db, talvoria::connectors::Connectors& connectors, std::string name,
    std::string command, std::vector<std::string> args, std::map<std::string, std::string> env,
    std::optional<std::string> replace);

// Drops the pending probe, which ends its program.
void connector_cancel_local(talvoria::connectors::Connectors& connectors);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::local_connectors
