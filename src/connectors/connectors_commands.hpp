#pragma once

// The commands over saved connector connections: the list, the user's switches on one connection,
// disconnecting it, and cancelling a browser sign-in.

#include <optional>
#include <string>
#include <vector>

#include "connectors/connectors.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::store {
class Db;
}
namespace talvoria::platform {
class ChatCancels;
}

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::commands::connectors {

Result<std::vector<talvoria::connectors::Connection>> connectors_list(store::Db& db);
// The settings key under which a saved list that could not be read was kept, until dismissed.
Result<std::optional<std::string>> connectors_set_aside(store::Db& db);
Status connectors_set_aside_dismiss(store::Db& db);
Result<talvoria::connectors::Connection> connector_rename(
    store::Db& db, talvoria::connectors::Connectors& connectors, std::string id,
    std::string account, std::string name);
Result<talvoria::connectors::Connection> connector_allow_risky(
    store::Db& db, talvoria::connectors::Connectors& connectors, std::string id,
    std::string account, bool allow);
Result<talvoria::connectors::Connection> connector_set_read_only(
    store::Db& db, talvoria::connectors::Connectors& connectors, std::string id,
    std::string account, bool read_only);
Result<talvoria::connectors::Connection> connector_set_tools_off(
    store::Db& db, talvoria::connectors::Connectors& connectors, std::string id,
    std::string account, std::vector<std::string> off);
// The connection's tools, from the cache unless `refresh` is set.
platform::Task<Result<std::vector<mcp::Tool>>> connector_tools(
    store::Db& db, talvoria::connectors::Connectors& connectors, std::string id,
    std::string account, bool refresh);
// Calls one tool of the connection after the checks of its switches, unless the request
// `request_id` is stopped first ("Stopped."). A tool that reports its own failure is an answer.
platform::Task<Result<mcp::CallResult>> connector_call(store::Db& db,
                                                       talvoria::connectors::Connectors& connectors,
                                                       platform::ChatCancels& cancels,
                                                       std::string request_id, std::string id,
                                                       std::string account, std::string name,
                                                       talvoria::connectors::Json arguments);
// Ends the browser sign-in in progress (a remote server's or GitHub's), if any, without a word.
void connector_cancel_connect(talvoria::connectors::Connectors& connectors);
platform::Task<Status> connector_disconnect(store::Db& db,
                                            talvoria::connectors::Connectors& connectors,
                                            std::string id, std::string account);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::connectors
