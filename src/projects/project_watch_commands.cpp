/*
 * Puts the command that starts watching a project into the command table, bound to the app handle,
 * the database and the watchers.
 */
#include "projects/project_watch_commands.hpp"

#include <string>

#include "projects/project_watch.hpp"
#include "store/db.hpp"

namespace talvoria::commands::project_watch {

namespace watch = ::talvoria::project_watch;

void register_commands(CommandTable& table) {
    table.add("project_watch", watch::project_watch, app_handle(), state<store::Db>(),
              state<watch::Watchers>(), arg<std::string>("id"));
}

}  // namespace talvoria::commands::project_watch
