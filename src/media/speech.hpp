#pragma once

// Dictation: the default microphone recorded on a thread of its own while the page shows a level
// meter and a clock, the recording turned into 16 kHz mono samples, and those written down by the
// local speech model (media/transcription.hpp) that this state keeps loaded between dictations.
//
// The microphone is the sound server's default source (PulseAudio, or PipeWire's Pulse server),
// captured in its own sample format, rate and channel count. Nothing of a recording reaches the
// disk.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "media/transcription.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::shell {
class AppHandle;
}
namespace talvoria::models {
class ModelDirs;
}

namespace talvoria::speech {

// The payload of the event "speech-level", sent about every tick while a recording runs: the
// loudest sample since the last tick (at most 1.0) and the seconds since sound began to arrive.
struct Level {
    float level = 0;
    float seconds = 0;
};
void to_json(platform::Json& json, const Level& level);

// The sample formats that a recording can take, and each one's value as a float in −1…1.
enum class SampleFormat { F32, I16, I32, U16 };
float sample_value(float sample);
float sample_value(std::int16_t sample);
float sample_value(std::int32_t sample);
float sample_value(std::uint16_t sample);

// Interleaved samples at `rate` with `channels` channels, mixed down to one channel and brought
// to 16,000 samples a second. The buffer is reused for the answer, so a five-minute recording
// needs little memory beyond its own.
std::vector<float> to_16k_mono(std::vector<float> samples, std::uint32_t rate,
                               std::uint16_t channels);

// The times and the size limit of a recording. Tests shorten them.
struct RecordingLimits {
    // How long a start waits for the microphone to deliver.
    std::chrono::milliseconds start_wait{10'000};
    // How often the recording thread looks for the stop and sends the level.
    std::chrono::milliseconds tick{100};
    // The most sound kept, in seconds at the microphone's own rate and channel count.
    std::uint32_t cap_seconds = 300;
};

// What a finished recording captured, as the microphone delivered it.
struct Captured {
    std::vector<float> samples;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
};

// The two speech models. The built-in one ships with the program; the better one is downloaded
// into the models folder on the user's request.
enum class Which { BuiltIn, Better };
void to_json(platform::Json& json, const Which& which);

inline constexpr std::string_view k_better_model_id = "whisper-large-v3-turbo";
inline constexpr std::string_view k_better_model_file = "ggml-large-v3-turbo-q5_0.bin";

// A recording shorter than this many samples (a quarter of a second) holds no word.
inline constexpr std::size_t k_shortest_transcribed = 4'000;

// The model a dictation would use, and its file.
struct ActiveModel {
    std::filesystem::path path;
    Which which = Which::BuiltIn;
};

class Speech {
public:
    // `builtin_model` is the speech model shipped with the program, empty when the program's
    // resource folder is unknown.
    explicit Speech(std::filesystem::path builtin_model, RecordingLimits limits = {});
    // Ends a recording still running and waits for every recording thread (see close).
    ~Speech();
    Speech(const Speech&) = delete;
    Speech& operator=(const Speech&) = delete;

    const std::filesystem::path& builtin_model() const { return m_builtin_model; }

    // Starts recording the default microphone unless a recording runs already; blocks until the
    // microphone delivers (at most the start wait). Level events go to `app`'s page. On a
    // processor the speech library cannot run on it answers k_needs_avx2 and records nothing:
    // what was said could never be written down.
    Status start(shell::AppHandle& app);
    // Ends the current recording and answers its sound as 16 kHz mono samples.
    Result<std::vector<float>> stop_recording();
    Result<bool> is_recording();

    // The better model when its file is present, else the built-in one when its file is, else
    // nothing. Each dictation looks again, so a download or a removal counts from the next one.
    std::optional<ActiveModel> active(const models::ModelDirs& dirs) const;

    // Ends the current recording and writes it down (`transcribe_recording`).
    platform::Task<Result<std::string>> stop_and_transcribe(const models::ModelDirs& dirs);

    // Writes down the 16 kHz mono `samples` of a finished recording with the active model, on the
    // blocking pool of the runtime that runs the calling task. A recording too short to hold a
    // word answers the empty text without looking for a model. Only one transcription runs at a
    // time: another asked for meanwhile is refused and its recording thrown away.
    platform::Task<Result<std::string>> transcribe_recording(const std::vector<float>& samples,
                                                             const models::ModelDirs& dirs);

    // The loaded model kept between dictations.
    ModelSlot& model_slot() { return m_model_slot; }
    // Whether a transcription is running.
    bool transcribing() const { return m_transcribing.load(); }

    // Ends a recording still running, throwing its sound away, and waits for every recording
    // thread. The recording thread sends its meter through `app`: the program closes this before
    // the window and its page go away.
    void close();

private:
    struct Recording {
        std::promise<void> stop;
        std::thread thread;
        std::future<Result<Captured>> result;
    };
    // A recording thread whose start was given up: it ends by itself, and is joined later.
    struct LateThread {
        std::thread thread;
        std::future<Result<Captured>> result;
    };

    void keep_late_thread(LateThread late);

    std::filesystem::path m_builtin_model;
    RecordingLimits m_limits;
    ModelSlot m_model_slot;
    std::atomic<bool> m_transcribing = false;
    platform::Guarded<std::optional<Recording>> m_recording;
    platform::Guarded<std::vector<LateThread>, platform::AfterFailure::GoOn> m_late_threads;
};

}  // namespace talvoria::speech
