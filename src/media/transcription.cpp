#include "media/transcription.hpp"

#include <cpuid.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <spdlog/logger.h>
#include <whisper.h>

#include "platform/encoding.hpp"
#include "platform/logging.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"

namespace talvoria::speech {

namespace {

constexpr std::string_view k_transcription_log = "talvoria_lib::speech";

// The speech library tells why something failed only through its log. Its log goes to one
// process-wide function, which keeps the first error line since the calling thread last looked:
// the load, the state and the transcription each run wholly on the calling thread, so the line
// read after a failed call is that call's own, and its first error is the cause (the lines after
// it only say that the call failed).
thread_local std::string t_library_error;

void on_speech_library_log(ggml_log_level level, const char* text, void*) {
    std::string_view line = text != nullptr ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.empty())
        return;
    if (level == GGML_LOG_LEVEL_ERROR) {
        if (t_library_error.empty())
            t_library_error.assign(line);
        logging::logger(k_transcription_log)->warn("speech library: {}", line);
    } else {
        logging::logger(k_transcription_log)->debug("speech library: {}", line);
    }
}

void route_speech_library_log() {
    static std::once_flag routed;
    std::call_once(routed, [] { whisper_log_set(on_speech_library_log, nullptr); });
}

// The library's error for the call that just failed, or `fallback` when it logged none.
std::string speech_library_error(std::string_view fallback) {
    if (t_library_error.empty())
        return std::string(fallback);
    return std::exchange(t_library_error, std::string());
}

Result<SpeechModel> load_speech_model(const std::filesystem::path& model) {
    t_library_error.clear();
    // The library's defaults (the GPU if the build has one, and this one runs on the processor;
    // the first device; no token timestamps from the attention heads), but flash attention off,
    // which those defaults turn on: dictation decodes with the plain attention.
    whisper_context_params params = whisper_context_default_params();
    params.flash_attn = false;
    SpeechModel context(whisper_init_from_file_with_params_no_state(model.c_str(), params));
    if (!context)
        return fail("Couldn't load the speech model: {}",
                    speech_library_error("the file is not a model"));
    return context;
}

}  // namespace

bool processor_has(std::string_view instruction) {
    // The compiler's check also asks the system whether it saves the wide registers. It knows
    // no F16C, which the processor's own feature list tells; it needs AVX's registers as well.
    if (instruction == "sse4.2")
        return __builtin_cpu_supports("sse4.2") != 0;
    if (instruction == "avx")
        return __builtin_cpu_supports("avx") != 0;
    if (instruction == "avx2")
        return __builtin_cpu_supports("avx2") != 0;
    if (instruction == "fma")
        return __builtin_cpu_supports("fma") != 0;
    if (instruction == "bmi2")
        return __builtin_cpu_supports("bmi2") != 0;
    if (instruction == "f16c") {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0 &&
               __builtin_cpu_supports("avx") != 0;
    }
    return false;
}

Status speech_library_runs(const std::function<bool(std::string_view)>& has) {
    for (std::string_view instruction : k_speech_library_instructions) {
        if (!has(instruction))
            return Error(std::string(k_needs_avx2));
    }
    return ok();
}

void free_speech_model(whisper_context* context) {
    whisper_free(context);
}

Result<std::string> transcribe(ModelSlot& slot, const std::filesystem::path& model,
                               std::span<const float> samples) {
    TRY(speech_library_runs());
    route_speech_library_log();
    auto held = TRY(slot.lock());
    std::optional<LoadedModel>& loaded = held.value();
    // Paths compare component by component, so "a//b" and "a/b" name the same loaded file.
    if (!loaded || loaded->path != model) {
        auto context = TRY(load_speech_model(model));
        loaded.emplace(LoadedModel{model, std::move(context)});
    }

    t_library_error.clear();
    platform::Owned<whisper_state, whisper_free_state> state(
        whisper_init_state(loaded->context.get()));
    if (!state)
        return fail("Couldn't start the speech model: {}",
                    speech_library_error("no memory for it"));

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.n_threads = static_cast<int>(platform::usable_processors(8));
    params.language = "auto";
    params.translate = false;
    params.no_context = true;
    params.suppress_blank = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;

    int status = whisper_full_with_state(loaded->context.get(), state.get(), params, samples.data(),
                                         static_cast<int>(samples.size()));
    if (status != 0)
        return fail("Couldn't transcribe: {}",
                    speech_library_error(fmt::format("error {}", status)));

    int count = whisper_full_n_segments_from_state(state.get());
    std::vector<std::string> segments;
    segments.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int index = 0; index < count; ++index) {
        const char* text = whisper_full_get_segment_text_from_state(state.get(), index);
        segments.emplace_back(text != nullptr ? text : "");
    }
    return clean_transcript(segments);
}

std::string clean_transcript(std::span<const std::string> segments) {
    std::string joined;
    for (const auto& segment : segments) {
        if (platform::is_valid_utf8(segment))
            joined += segment;
    }

    // The brackets are ASCII, and no byte of a longer UTF-8 character is ever ASCII, so the text
    // can be walked byte by byte without cutting a character.
    std::string kept;
    kept.reserve(joined.size());
    std::size_t depth = 0;
    for (char byte : joined) {
        if (byte == '[' || byte == '(') {
            ++depth;
        } else if ((byte == ']' || byte == ')') && depth > 0) {
            --depth;
        } else if (depth == 0) {
            kept += byte;
        }
    }
    return platform::collapse_white_space(kept);
}

}  // namespace talvoria::speech
