/*
 * Ties each command name to its handler and says where the handler's parameters come from: shared
 * state, the app handle or the call's named arguments.
 */
#include "projects/project_apps_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "projects/project_apps.hpp"
#include "store/db.hpp"

namespace talvoria::commands::project_apps {

namespace apps = ::talvoria::project_apps;

void register_commands(CommandTable& table) {
    table.add("project_app_start", apps::project_app_start, state<store::Db>(),
              state<apps::RunningApps>(), arg<std::string>("id"), arg<std::string>("command"),
              arg<std::optional<std::uint64_t>>("waitSecs"));
    table.add("project_apps", apps::project_apps, state<apps::RunningApps>(),
              arg<std::string>("id"));
    table.add("project_app_output", apps::project_app_output, state<apps::RunningApps>(),
              arg<std::string>("appId"));
    table.add("project_app_stop", apps::project_app_stop, state<apps::RunningApps>(),
              arg<std::string>("appId"));
    // Bindings follow the handler's parameter order: "address" and "path" share a type, so the
    // compiler wouldn't notice them swapped. With an address, the handler ignores "id" and
    // "staged"; without one it serves the project's files, and a missing path means index.html.
    table.add("project_page_check", apps::project_page_check, app_handle(), state<store::Db>(),
              arg<std::string>("id"), arg<std::optional<std::string>>("address"),
              arg<std::optional<std::string>>("path"),
              arg<std::optional<std::vector<project_changes::Change>>>("staged"));
}

}  // namespace talvoria::commands::project_apps
