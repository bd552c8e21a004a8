#pragma once

// Speech model files for the tests that write down speech through the real library: the tiny
// random-weight model that scripts/tiny-speech-model writes (scripts/test passes its path as
// TALVORIA_TINY_SPEECH_MODEL), copied to where the program looks for the built-in and the better
// model.

#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "media/speech.hpp"

namespace talvoria::testing {

inline std::optional<std::filesystem::path> tiny_speech_model() {
    const char* path = std::getenv("TALVORIA_TINY_SPEECH_MODEL");
    if (path == nullptr || *path == '\0')
        return std::nullopt;
    return std::filesystem::path(path);
}

inline constexpr const char* k_no_tiny_speech_model =
    "TALVORIA_TINY_SPEECH_MODEL is not set: scripts/tiny-speech-model prints the path to give it";

// Where the better model lies in the models folder `models`.
inline std::filesystem::path better_speech_model(const std::filesystem::path& models) {
    return models / speech::k_better_model_id / speech::k_better_model_file;
}

// Copies `model` to `destination`, making its folder.
inline void place_speech_model(const std::filesystem::path& model,
                               const std::filesystem::path& destination) {
    std::filesystem::create_directories(destination.parent_path());
    std::filesystem::copy_file(model, destination,
                               std::filesystem::copy_options::overwrite_existing);
}

// Leaves the calling thread, and the threads it starts meanwhile, one processor while it lives.
// The speech library decodes on as many threads as the program has processors (up to 8), and its
// threads wait for each other by spinning: on a machine busy with other tests, eight of them took
// a hundred times as long as one.
class OneProcessor {
public:
    OneProcessor() {
        CPU_ZERO(&m_before);
        if (sched_getaffinity(0, sizeof(m_before), &m_before) != 0)
            return;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &m_before))
                continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            m_set = sched_setaffinity(0, sizeof(one), &one) == 0;
            return;
        }
    }
    ~OneProcessor() {
        if (m_set)
            sched_setaffinity(0, sizeof(m_before), &m_before);
    }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;

private:
    cpu_set_t m_before;
    bool m_set = false;
};

// Sound to write down: 16 kHz mono samples of a tone, `seconds` long.
inline std::vector<float> tone_samples(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16'000.0));
    for (std::size_t index = 0; index < samples.size(); ++index)
        samples[index] = 0.3F * static_cast<float>(std::sin(static_cast<double>(index) * 0.17));
    return samples;
}

}  // namespace talvoria::testing
