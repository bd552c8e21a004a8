#pragma once

#include <filesystem>

#include "platform/result.hpp"

namespace talvoria {

namespace shell {
class Shell;
}

// Starts the application and runs its event loop until exit; answers the process exit code.
int run(int argc, char** argv);

// The setup step, on the event loop's first turn after the window "main" exists.
Status setup(shell::Shell& app);

// Moves the former product's folder into the place of `folder` (a per-application folder of the
// release build) when only the former one exists. Never fails the start: problems are logged.
void move_old_data_dir(const std::filesystem::path& folder);

// Renames the former database files in the data folder to "talvoria.db" and its "-wal" and
// "-shm" files, all or nothing, when no "talvoria.db" exists yet.
void move_old_db(const std::filesystem::path& data_folder);

}  // namespace talvoria
