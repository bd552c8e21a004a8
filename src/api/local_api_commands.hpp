#pragma once

// The page's commands of the local API: start and stop the server, read or make its key, read and
// clear the request log, and pass answer lines to waiting requests.

#include "commands/registry.hpp"

namespace talvoria::commands::local_api {

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::local_api
