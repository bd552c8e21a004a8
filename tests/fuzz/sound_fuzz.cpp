// Sound as the sound server delivers a recording: a sample format, rate and channel count of the
// microphone's own (within what the server allows), and samples of any value, NaN and infinities
// included, brought to 16 kHz mono for the speech model. The same bytes, cut into lines, stand for
// the segments the speech model writes, cleaned for the message box.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "media/speech.hpp"
#include "media/transcription.hpp"

namespace {

// The sound server's own bounds on a stream's rate and channels.
constexpr std::uint32_t k_highest_rate = 384'000;
constexpr std::uint16_t k_most_channels = 32;

template <typename Sample>
std::vector<float> samples_of(std::span<const std::uint8_t> bytes) {
    std::vector<float> samples;
    samples.reserve(bytes.size() / sizeof(Sample));
    for (std::size_t at = 0; at + sizeof(Sample) <= bytes.size(); at += sizeof(Sample)) {
        Sample raw;
        std::memcpy(&raw, bytes.data() + at, sizeof(Sample));
        samples.push_back(talvoria::speech::sample_value(raw));
    }
    return samples;
}

}  // namespace

TALVORIA_FUZZ_TARGET(sound) {
    using namespace talvoria::speech;
    if (size < 7)
        return 0;
    std::uint32_t rate = 0;
    std::memcpy(&rate, data, sizeof rate);
    rate = 1 + rate % k_highest_rate;
    auto channels = static_cast<std::uint16_t>(1 + data[4] % k_most_channels);
    std::span<const std::uint8_t> bytes(data + 6, size - 6);
    std::vector<float> samples;
    switch (data[5] % 4) {
        case 0:
            samples = samples_of<float>(bytes);
            break;
        case 1:
            samples = samples_of<std::int16_t>(bytes);
            break;
        case 2:
            samples = samples_of<std::int32_t>(bytes);
            break;
        default:
            samples = samples_of<std::uint16_t>(bytes);
            break;
    }
    // A recording keeps at most its cap of seconds at the microphone's own rate.
    const std::size_t kept = std::size_t{rate} * channels * RecordingLimits{}.cap_seconds;
    if (samples.size() > kept)
        samples.resize(kept);
    (void)to_16k_mono(std::move(samples), rate, channels);

    std::vector<std::string> segments;
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    while (!text.empty()) {
        auto end = text.find('\n');
        segments.emplace_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    (void)clean_transcript(segments);
    return 0;
}
