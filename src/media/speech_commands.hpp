#pragma once

// The commands that start and cancel a dictation's recording.

#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::shell {
class AppHandle;
}
namespace talvoria::speech {
class Speech;
}

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::commands::speech {

// Starts recording the default microphone. The start waits for the microphone on the blocking
// pool, which the exit joins: a start under way can hold up quitting by up to its wait.
platform::Task<Status> speech_start(talvoria::speech::Speech& speech, shell::AppHandle& app);

// Ends a recording and throws its sound away; without a recording it does nothing.
void speech_cancel(talvoria::speech::Speech& speech);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::speech
