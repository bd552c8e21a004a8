#pragma once

// The command that reports this computer's hardware to the page.

#include "local/probe.hpp"
#include "platform/task.hpp"

namespace talvoria::models {
class ModelDirs;
}

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::commands::probe {

// Probes for the application's own models folder, created first (with its parents) so that the
// volume it will live on is the one measured. Its file work runs on the blocking pool of the
// runtime that runs the calling task.
platform::Task<talvoria::probe::RawProbe> hardware_probe(talvoria::models::ModelDirs& dirs);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::probe
