#pragma once

// A private PulseAudio daemon for one test (tests/support/sound-server.sh): a null sink in the
// chosen sample format whose monitor is the default source, so that sound the test plays into
// the sink is what the program records as the microphone. While it lives, PULSE_SERVER points
// this process at it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::testing {

struct SinkFormat {
    std::string format;  // "float32le", "s16le", "s32le", "u8" ...
    std::uint32_t rate = 48'000;
    std::uint16_t channels = 2;
};

class PrivateSoundServer {
public:
    explicit PrivateSoundServer(SinkFormat sink);
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    // Empty when the daemon did not start; the reason is then in `failure`.
    const std::string& address() const { return m_address; }
    const std::string& failure() const { return m_failure; }

    // Plays a sound file into the sink and answers once it has been played; false when the
    // player failed.
    bool play(const std::filesystem::path& file) const;

private:
    TempFolder m_folder;
    std::string m_address;
    std::string m_failure;
    std::optional<ScopedVariable> m_variable;
};

// Writes a WAV file of 32-bit float samples: a sine of `frequency` Hz at `amplitude`, the same on
// every channel.
void write_tone(const std::filesystem::path& file, std::uint32_t rate, std::uint16_t channels,
                double seconds, float amplitude, double frequency = 440.0);

}  // namespace talvoria::testing
