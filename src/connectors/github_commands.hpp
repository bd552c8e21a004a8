#pragma once

// The page's commands for GitHub, the connector built into the app: connecting it by a pasted
// token or by the browser sign-in, and listing the account's repositories.

#include <optional>
#include <string>
#include <vector>

#include "connectors/connectors.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::store {
class Db;
}
namespace talvoria::shell {
class AppHandle;
}

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::commands::github {

platform::Task<Result<::talvoria::connectors::Connection>> connector_connect_token(
    store::Db& db, ::talvoria::connectors::Connectors& connectors, std::string token,
    std::optional<std::string> host);

platform::Task<Result<std::vector<std::string>>> connector_names(
    store::Db& db, ::talvoria::connectors::Connectors& connectors, std::string id,
    std::string account);

// The browser sign-in with the real time limit.
platform::Task<Status> connector_connect(shell::AppHandle& app,
                                         ::talvoria::connectors::Connectors& connectors,
                                         std::string id);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::github
