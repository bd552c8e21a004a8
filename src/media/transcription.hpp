#pragma once

// Dictation's writing-down half: a recording's 16 kHz mono samples turned into text by a local
// speech model that runs inside this process (whisper.cpp), and the clean-up of that text.
//
// Loading a model is the slow step (the better one is over half a gigabyte), so the model loaded
// last stays in a slot between dictations, and a dictation that needs another file replaces it.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/deleter.hpp"
#include "platform/guarded.hpp"
#include "platform/result.hpp"

struct whisper_context;

namespace talvoria::speech {

// Releases a loaded speech model; the speech library's own release, for platform::Owned.
void free_speech_model(whisper_context* context);

using SpeechModel = platform::Owned<whisper_context, free_speech_model>;

// A speech model in memory, with the path of the file it was loaded from.
struct LoadedModel {
    std::filesystem::path path;
    SpeechModel context;
};

// The loaded model kept between dictations: nothing, or the model loaded last. Its lock is held
// for a whole transcription, so a model is never replaced while in use; a transcription that
// failed half-way while holding it leaves every later one answering the lock's sentence.
using ModelSlot = platform::Guarded<std::optional<LoadedModel>>;

// The instruction sets that the speech library's processor code is built to use
// (tools/whisper/build.sh names them). On a processor without one of them its first such
// instruction would end the program, so no call into the library is made before
// speech_library_runs has said yes. That code has no static initialisers, and the library's
// other parts, whose initialisers do run at the program's start, are built without them.
inline constexpr std::string_view k_speech_library_instructions[] = {"sse4.2", "avx",  "avx2",
                                                                     "fma",    "f16c", "bmi2"};
inline constexpr std::string_view k_needs_avx2 = "Dictation needs a processor with AVX2.";

// Whether this processor, and the system for the wide registers, runs `instruction`, one of
// k_speech_library_instructions; false for any other name.
bool processor_has(std::string_view instruction);

// Nothing when the processor (as `has` tells) runs every one of the library's instruction sets,
// else k_needs_avx2: they all come with the processors that brought AVX2.
Status speech_library_runs(const std::function<bool(std::string_view)>& has = processor_has);

// Writes down `samples` (16 kHz mono) with the model at `model`, loading it into `slot` first
// unless the slot holds that file already. Blocking: it runs on the blocking pool. A model that
// cannot be loaded leaves the slot as it was; a processor the library cannot run on answers
// k_needs_avx2 before any of it runs.
Result<std::string> transcribe(ModelSlot& slot, const std::filesystem::path& model,
                               std::span<const float> samples);

// The text of a transcription's segments, made fit for the message box: the segments joined as
// they are (each carries its own leading space), any segment that is not valid UTF-8 left out;
// bracketed passages such as "[BLANK_AUDIO]" and "(laughs)" dropped, "[" and "(" sharing one
// depth, a closing bracket with nothing open kept as text; then white space made single spaces.
std::string clean_transcript(std::span<const std::string> segments);

}  // namespace talvoria::speech
