#pragma once

// The commands of a dictation: start and cancel a recording, stop it and write it down, and tell
// which speech model a dictation would use.

#include <optional>
#include <string>

#include "media/speech.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::shell {
class AppHandle;
}
namespace talvoria::models {
class ModelDirs;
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

// Ends the recording and answers its text, possibly empty, written down on the blocking pool.
platform::Task<Result<std::string>> speech_stop(const talvoria::models::ModelDirs& dirs,
                                                talvoria::speech::Speech& speech);

// The answer of speech_status.
struct SpeechStatus {
    // Some speech model is present.
    bool model_ready = false;
    // The model that a dictation would use now.
    std::optional<talvoria::speech::Which> using_model;
    // The better model's file is present.
    bool better = false;
    bool recording = false;
};
void to_json(platform::Json& json, const SpeechStatus& status);

// Which model a dictation would use, and whether a recording runs (waiting for a start under
// way). It never waits for a transcription.
Result<SpeechStatus> speech_status(const talvoria::models::ModelDirs& dirs,
                                   talvoria::speech::Speech& speech);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::speech
