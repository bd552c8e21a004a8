#pragma once

// What the application keeps is its user's alone: its own folders are 0700 and what it writes
// there 0600, through a file mode mask of 077 for the whole program. The mask the user started it
// with is kept, and given back to every program it starts and to what it writes into the user's
// own folders, which stay as the user would have made them.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/result.hpp"

namespace talvoria::platform {

// Records the user's file mode mask and sets 077 in its place. First thing in main(), before any
// thread starts: the mask belongs to the whole process.
void keep_users_file_mode_mask();

// The mask the user started the application with; nothing until it is recorded.
std::optional<mode_t> users_file_mode_mask();

// The permission bits of a new file in the user's own folders: `requested` (0666 for a document,
// 0777 for a folder or a program) less the user's mask.
mode_t users_file_mode(mode_t requested = 0666);

// Makes `folder` one of the application's own: creates it (with any missing parents) as 0700, and
// takes from one found wider every permission of the group and of others, which an older version
// or another tool may have given it. Folders inside it keep what they have.
Status make_private_folder(const std::filesystem::path& folder);

// The permission bits of a new file or folder made in `folder` (a path, or an open descriptor of
// it), for `requested` (0666 for a file, 0777 for a folder): the application's own mask inside
// its own folders, the user's everywhere else (a project, a saved document or picture), so that
// what the application makes for the user is made as the user's own programs would make it.
// Nothing while no mask is recorded: the process's mask then applies alone.
std::optional<mode_t> mode_for_new_entry(const std::filesystem::path& folder, mode_t requested);
std::optional<mode_t> mode_for_new_entry_at(int folder, mode_t requested);

}  // namespace talvoria::platform
