#pragma once

#include <filesystem>
#include <vector>

#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria {

namespace platform {
class Runtime;
}
namespace shell {
class AppHandle;
class Shell;
}  // namespace shell

// Starts the application and runs its event loop until exit; answers the process exit code.
int run(int argc, char** argv);

// The setup step, on the event loop's first turn after the window "main" exists. An error ends
// the program.
Status setup(shell::Shell& app);

// Moves the former product's folder into the place of `folder` (a per-application folder of the
// release build) when only the former one exists. Never fails the start: problems are logged.
void move_old_data_dir(const std::filesystem::path& folder);

// Renames the former database files in the data folder to "talvoria.db" and its "-wal" and
// "-shm" files, all or nothing, when no "talvoria.db" exists yet.
void move_old_db(const std::filesystem::path& data_folder);

// The work that follows a drop of files on the window "main": reads the first paths into
// attachments and announces them to the page with "attachments-dropped". A failure of the reading
// as a whole announces nothing.
platform::Task<void> announce_dropped_files(shell::AppHandle& app, platform::Runtime& runtime,
                                            std::vector<std::filesystem::path> paths);

// The stops at exit, in their order, each after the previous one has finished.
void exit_sequence(shell::AppHandle& app);

}  // namespace talvoria
