#pragma once

// The code navigation commands: the project map and the look-up of a definition by name.

#include <string>

#include "commands/registry.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "projects/project_symbols.hpp"

namespace talvoria::store {
class Db;
}

namespace talvoria::commands::project_symbols {

Task<Result<::talvoria::project_symbols::ProjectMap>> project_map(store::Db& db, std::string id);
Task<Result<::talvoria::project_symbols::Found>> project_find_symbol(store::Db& db, std::string id,
                                                                     std::string name);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::project_symbols
