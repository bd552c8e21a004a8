/*
 * Declares the functions behind the project commands, each of which answers with a Result. All but
 * projects_list are tasks, as they wait for a folder panel or for file work. No project stays open
 * between calls: a command on files gets an id and looks its folder up again. The references
 * passed in must outlive the task, while strings come by value so that the task owns them across
 * its waits.
 */
#pragma once

// The project commands: the list of projects with its records, read access to a project's files
// (listing, reading, search, the guide and the state of one path), and the change sets that the
// user applies and undoes.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/registry.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "projects/project_changes.hpp"
#include "projects/projects.hpp"
#include "store/store.hpp"

namespace talvoria::store {
class Db;
}

namespace talvoria::commands::projects {

Result<std::vector<store::Project>> projects_list(store::Db& db);
// Null when the user closes the folder panel without a choice.
Task<Result<std::optional<store::Project>>> project_pick(shell::AppHandle& app, store::Db& db);
// Makes a new folder with this single name inside the location the user picks, and registers it.
// Null when the panel is closed without a choice.
Task<Result<std::optional<store::Project>>> project_create(shell::AppHandle& app, store::Db& db,
                                                           std::string name);

// Without a path the listing starts at the project folder, and without a depth it covers the whole
// tree. A path to a file is an error.
Task<Result<::talvoria::projects::Listing>> project_list(store::Db& db, std::string id,
                                                         std::optional<std::string> path,
                                                         std::optional<std::uint64_t> depth);
Task<Result<::talvoria::projects::FileText>> project_read(store::Db& db, std::string id,
                                                          std::string path, bool allow_secret);
Task<Result<::talvoria::projects::Found>> project_search(store::Db& db, std::string id,
                                                         std::string query, bool regex,
                                                         std::optional<std::string> path);
Task<Result<std::optional<std::pair<std::string, std::string>>>> project_guide(store::Db& db,
                                                                               std::string id);
Task<Result<std::optional<project_changes::Stat>>> project_stat(store::Db& db, std::string id,
                                                                std::string path);

Task<Result<project_changes::Applied>> project_apply(shell::AppHandle& app, store::Db& db,
                                                     project_changes::ChangeLocks& locks,
                                                     std::string id,
                                                     std::vector<project_changes::Change> changes);
// Must be given the same ChangeLocks object as project_apply, or the two would not wait for each
// other.
Task<Result<project_changes::Undone>> project_undo(shell::AppHandle& app, store::Db& db,
                                                   project_changes::ChangeLocks& locks,
                                                   std::string id, std::string checkpoint,
                                                   bool force);

// Also registers project_update, project_touch, project_reveal and project_remove, which are
// declared in projects.hpp.
void register_commands(CommandTable& table);

}  // namespace talvoria::commands::projects
