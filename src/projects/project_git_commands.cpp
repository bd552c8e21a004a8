/*
 * Adds two project commands to the caller's table, tying each name to its handler and that
 * handler's inputs.
 */
#include "projects/project_git_commands.hpp"

#include <string>

#include "connectors/connectors.hpp"
#include "projects/project_git.hpp"
#include "store/db.hpp"

namespace talvoria::commands::project_git {

void register_commands(CommandTable& table) {
    namespace git = ::talvoria::project_git;
    // These entries follow the order of the handler's parameters: db, connectors, id, op.
    table.add("project_git", git::project_git, state<store::Db>(), state<connectors::Connectors>(),
              arg<std::string>("id"), arg<git::GitOp>("op"));
    table.add("project_terminal", git::project_terminal, state<store::Db>(),
              arg<std::string>("id"));
}

}  // namespace talvoria::commands::project_git
